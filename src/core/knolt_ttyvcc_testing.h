// Test support of the tty slot: the dial of the serial channel with a
// two-line chat script ("ATD", then "CONNECT" from the modem), and the
// channel brought up once it has its number.
#pragma once

#include <gtest/gtest.h>

#include "connection/ttychannel.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_frames_testing.h"
#include "ppp/pppchannel.h"
#include "ppp/ppplib.h"

namespace knolt_ttyvcc_testing {

inline int g_channel = -1;
inline int connected(void* low, void*) { return g_channel = PPPLIB_channel_alloc(low, -1, nullptr); }
inline void failed(void*, void*, int, const char*) {}
inline void closed(void*, int) {}

// The channel engine dials for interface `i`; ATD goes out on the line.
inline void dial(dslinterface* i) {
  g_channel = -1;
  static const char script[] = "'' ATD\0CONNECT\0";
  ASSERT_EQ(ttychannel_set_chatscript(script, script + sizeof script - 1), 0);
  ASSERT_NE(ttychannel_engine.connect("", "", reinterpret_cast<uintptr_t>(i), nullptr, connected, failed, closed),
            nullptr);
}
// After CONNECT: LCP starts on the channel.
inline void channel_up() {
  ASSERT_GE(g_channel, 0);
  PPPLIB_channel_up_outgoing(g_channel, [](int, int) {}, [](int, int, const char*) {},
                             [](int, int, u32, u16, const char*) {}, [](int, int) {}, nullptr);
}
}  // namespace knolt_ttyvcc_testing
