// Test fixture of the IPv6 control: an owner that records every IPv6
// callback of a pipe and the IPv6 control's events, in the order they come,
// as short texts ("addr 2001:db8::1 64 -1 -1 0", "ev 6050", ...).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "ipv6/ipv6_ops.h"

namespace ip6test {

// Turns what a pipe reports about IPv6 into lines of text that a test can compare. attach hands
// the static callbacks to the pipe with this as their argument; they cast it back, render their
// values and pass the line to add, and take empties the list for the test. The mutex lets
// callbacks and take run on different threads. The Recorder must neither move nor end while the
// pipe can still call it.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> seen;

  void add(std::string s) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    // Swapping leaves seen empty, so the next take returns only what came after this one.
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }

  static Recorder* of(void* arg) { return static_cast<Recorder*>(arg); }
  // The module's text form of an address (the longest run of zero groups,
  // even one, as "::"), made here: the module's own formatter hands out a
  // small ring of shared buffers, which other threads reuse meanwhile.
  static std::string a6(const u8* a) {
    unsigned g[8];
    for (int i = 0; i < 8; i++) g[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];
    int best = -1, bestlen = 0;
    for (int i = 0; i < 8;) {
      if (g[i]) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && !g[j]) j++;
      // Only a strictly longer run wins, so of two equal runs the first is shortened:
      // 1:0:0:2:0:0:3:4 gives 1::2:0:0:3:4.
      if (j - i > bestlen) best = i, bestlen = j - i;
      i = j;
    }
    char b[48];
    // An IPv4-mapped address (five zero groups, then ffff) comes out as its last four bytes in
    // dotted form, without the prefix.
    if (best == 0 && bestlen == 5 && g[5] == 0xFFFF) {
      snprintf(b, sizeof b, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
      return b;
    }
    std::string out;
    for (int i = 0; i < 8; i++) {
      // A group after the first brings its own leading colon, so the run adds one, and a second
      // only when no group follows. 2001:db8::1 has its run at 2 with length 5: one colon, i moves
      // to 6, the loop steps to 7 and adds :1.
      if (i == best) {
        out += ":";
        if (best + bestlen == 8) out += ":";
        i += bestlen - 1;
        continue;
      }
      snprintf(b, sizeof b, i > 0 ? ":%x" : "%x", g[i]);
      out += b;
    }
    return out;
  }
  static std::string num(u32 v) { return v == 0xFFFFFFFFu ? "-1" : std::to_string(v); }

  static void addrinfo(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u8* a = va_arg(ap, const u8*);
    // Declarators are evaluated left to right, so the values come off the list in the order
    // written; order and types must match what the pipe passes.
    const u32 plen = va_arg(ap, u32), valid = va_arg(ap, u32), pref = va_arg(ap, u32), shared = va_arg(ap, u32);
    va_end(ap);
    of(arg)->add("addr " + a6(a) + " " + num(plen) + " " + num(valid) + " " + num(pref) + " " +
                 num(shared));
  }
  static void prefix(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u32 wan = va_arg(ap, u32);
    const u8* p = va_arg(ap, const u8*);
    const u32 len = va_arg(ap, u32), valid = va_arg(ap, u32), pref = va_arg(ap, u32);
    const u8* ex = va_arg(ap, const u8*);
    const u32 exlen = va_arg(ap, u32);
    va_end(ap);
    std::string s = "prefix " + num(wan) + " " + a6(p) + "/" + num(len) + " " + num(valid) + " " + num(pref);
    s += " " + a6(ex) + "/" + num(exlen);
    of(arg)->add(s);
  }
  // The callback isn't told which registration it serves, so the name is a template argument: one
  // instance per name. Name must point to static storage, as attach's arrays do.
  template <const char* Name>
  static void word(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u32 v = va_arg(ap, u32);
    va_end(ap);
    of(arg)->add(std::string(Name) + " " + num(v));
  }
  static void dns(datapipe*, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    const u32 kind = va_arg(ap, u32);
    const u8* a = va_arg(ap, const u8*);
    const u32 life = va_arg(ap, u32);
    va_end(ap);
    of(arg)->add("dns " + num(kind) + " " + a6(a) + " " + num(life));
  }
  static void begin(datapipe*, void* arg, u32 kind) { of(arg)->add("begin " + num(kind)); }
  static void commit(datapipe*, void* arg, u32 kind) { of(arg)->add("commit " + num(kind)); }
  static void bound(datapipe*, void* arg) { of(arg)->add("bound"); }
  static void unbound(datapipe*, void* arg, u32 code, const char* text) {
    of(arg)->add("unbound " + num(code) + " " + (text ? text : "null"));
  }
  // The notifier gets no event number; the template parameter supplies it, printed in hex.
  template <dp_event E>
  static void event(datapipe*, void* arg) {
    char b[16];
    snprintf(b, sizeof b, "ev %x", E);
    of(arg)->add(b);
  }

  template <dp_event... E>
  void on(datapipe* dp) {
    (dp_register_notifier(dp, E, this, event<E>), ...);
  }

  // Every callback; the events the control raises or acts on.
  void attach(datapipe* dp) {
    static constexpr char kMtu[] = "mtu", kAct6[] = "act6", kAct4[] = "act4", kLearned[] = "learned",
                          kXlat[] = "xlat";
    dp_ip6_set_addrinfo_cb(dp, addrinfo, this);
    dp_ip6_set_prefix_cb(dp, prefix, this);
    dp_ip6_set_mtu_cb(dp, word<kMtu>, this);
    dp_ip6_set_ip6actmode_cb(dp, word<kAct6>, this);
    dp_ip6_set_ip4actmode_cb(dp, word<kAct4>, this);
    dp_ip6_set_addr_learned_cb(dp, word<kLearned>, this);
    dp_ip6_set_ip4_464xlat_detection_wanted_cb(dp, word<kXlat>, this);
    dp_ip6_set_dnsserver_cb(dp, dns, this);
    dp_ip6_set_got_cb(dp, begin, commit, this);
    dp_ip6_set_bound_callbacks(dp, bound, unbound, this);
    on<DP_IPV6_MTU_CHANGED, DP_IPV6_ADDR_CHANGED, DP_IPV6_ADDRCONF_START, DP_IPV6_ADDRCONF_STOP,
       DP_IPV6_LLDAD_START, DP_IPV6_LLDAD_STOP, DP_IPV6_PREFIX_CHANGED, DP_IPV6_CONNECTED, DP_IPV6_DISCONNECTED>(dp);
  }
};

}  // namespace ip6test
