// The module ipcheckoutput: the IPv4 validity checks (ipcheckinput.cpp) on
// packets the host side sends.
#include "datapipe/ipcheck.h"

namespace {

void ipcheckoutput_snd_packet(dpmod* mod, sk_buff* skb) {
  const u32 reason = ipcheck_packet(mod, skb);
  // Zero means the packet passed; any other value is the drop reason, handed on unchanged. Exactly
  // one branch runs, so skb is passed on once.
  if (reason)
    dpmod_snd_packet_drop(mod, skb, reason);
  else
    dpmod_snd_packet(mod, skb);
}

// Only the send-side packet slot is filled: fragments and received packets get no handler here.
dp_module_struct ipcheckoutput_module = {
    .name = "ipcheckoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .flush = nullptr,
    .snd_packet = ipcheckoutput_snd_packet,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

// The struct has internal linkage; other source files reach it through this pointer.
dp_module_struct* ipcheckoutput_module_desc = &ipcheckoutput_module;
