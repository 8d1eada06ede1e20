// What the IPv6 control's files share: its section, and the forms of every
// call that leaves its state (owner callbacks, events, calls into other
// modules), queued inside the section and run in order as it is left.
//
// Lock order: the control's section (dp->ip6ctl.section) is entered holding
// any module lock and takes none itself; what it queues runs after it is
// left, so no module lock is ever taken under it.
#pragma once

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpsection.h"

namespace ip6ctl {

enum : u32 {
  kModeOff = 0, kModeTunnel = 1, kModeNative = 2, kModeSixxs = 3, kModeDorvan = 4, kModeCable = 5,
  kModeAutomatic = 6, kMode6rd = 7, kMode6to4static = 8, kModePelk = 9, kModeCableAutomatic = 10,
  kModeStatic = 11, kModeNativeHost = 12, kMode13 = 13, kModeLisp = 14, kModeLte = 15, kModeIpClient = 16,
  kModeStaticWg = 17,
};
enum : u32 {
  kIp4Normal = 0, kIp4Static = 1, kIp4DsLite = 2, kIp4DsLiteOnly = 3, kIp4Off = 4, kIp4Lisp = 5,
  kIp4Automatic = 6, kIp4MapT = 7, kIp4MapE = 8, kIp4Lw4o6 = 9, kIp4SoftwireOnly = 10, kIp4Xlat = 11,
};
// Sources of reports to the sinks (ip6ctl_module).
enum : u32 { kSrcRa = 0, kSrcDhcpv6 = 1, kSrc6to4 = 2, kSrcLisp = 3, kSrcExtern = 4 };

inline ip6ctl_state& st(datapipe* dp) { return dp->ip6ctl; }

struct Section : dp_section_guard {
  explicit Section(datapipe* dp) : dp_section_guard(&dp->ip6ctl.section, dp) {}
};

template <typename A>
void later(datapipe* dp, void (*run)(datapipe*, const A&), const A& args) {
  dp_section_defer(&dp->ip6ctl.section, run, args);
}

// The mode the handlers switch on: tunnel while use tunnel is set, then 6rd
// while use 6rd is set, else the configured one.
inline u32 effective_mode(const ip6ctl_state& s) {
  return s.use_tunnel ? u32(kModeTunnel) : s.use_6rd ? u32(kMode6rd) : s.ip6mode;
}

inline bool all_zero(const u8* a, u32 n = 16) {
  for (u32 i = 0; i < n; ++i)
    if (a[i]) return false;
  return true;
}
// The first 64 bits of `prefix`, then the low 64 bits of `ifid`.
inline void join64(u8* out, const u8* prefix, const u8* ifid) {
  u8 tmp[16];
  memcpy(tmp, prefix, 8);
  memcpy(tmp + 8, ifid + 8, 8);
  memcpy(out, tmp, 16);
}
// A length as the bits it covers: beyond 128 it counts as 128.
inline u32 bits_of(u32 len) { return len > 128 ? 128 : len; }

// --- queued calls (all under the section) ---------------------------------
void event(datapipe* dp, dp_event ev);
void chain_connected(datapipe* dp);     // the IPv6 chain
void chain_disconnected(datapipe* dp);  // the IPv6 chain
void set_actmode(datapipe* dp, u32 mode);
void set_ip4actmode(datapipe* dp, u32 mode);
void set_addr_learned(datapipe* dp, u32 value);
void mtu_cb(datapipe* dp, u32 mtu);
// Address callback with (addr, 64, valid, preferred, prefix-shared bit now).
void addrinfo_cb(datapipe* dp, const u8* addr, u32 valid, u32 preferred);
// Prefix callback with the pipe's delegated and excluded prefix now.
void prefix_cb(datapipe* dp, u32 wanflag, u32 valid, u32 preferred, bool with_exclude);
void bound_cb(datapipe* dp);
void unbound_cb(datapipe* dp, u32 code, const char* text);
void got_begin_cb(datapipe* dp, u32 kind);
void got_commit_cb(datapipe* dp, u32 kind);
void dnsserver_cb(datapipe* dp, u32 kind, const u8* server, u32 lifetime);
void ipv6_error(datapipe* dp, int kind, u32 code, const char* text);
// The pipe's global (and remote) address and delegated prefix: stored now,
// their events queued.
void set_gua(datapipe* dp, const u8* addr, const u8* remote);
void set_pd_prefix(datapipe* dp, const u8* prefix, u32 len);
void clear_exclude(datapipe* dp);
// The IPv4 PCP server choice, handed to the IPv4 PCP proxy.
void choose_pcp44(datapipe* dp);
void pcp66_server(datapipe* dp);

}  // namespace ip6ctl
