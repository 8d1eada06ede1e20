// The /proc view of a pipe: the files of its pseudo-module "datapipe"
// (chains, modules, drop counters, DNS servers, the trace control file)
// and the registration of module files in each instance's directory.
#include <strings.h>

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "platform/procfs.h"


// Passes mod as the callback argument, which pipe_of later casts back, so show functions must
// expect a dpmod. Gives -1 when there is no module or it has no directory, otherwise the result of
// cprocfs_register_file.
int dpmod_register_procfs(dpmod* mod, const char* name, cprocfs_show_fn show) {
  if (!mod || !mod->procdir) return -1;
  return cprocfs_register_file(mod->procdir, name, show, mod);
}

int dpmod_register_procfs_control(dpmod* mod, const char* name, cprocfs_show_fn help, cprocfs_write_fn control) {
  if (!mod || !mod->procdir) return -1;
  return cprocfs_register_control(mod->procdir, name, help, control, mod);
}

// Drops the whole directory instead of single files, then clears procdir. That makes a second call
// a no-op and lets later registrations return -1 rather than use a deleted directory.
void dpmod_unregister_all_procfs(dpmod* mod) {
  if (!mod || !mod->procdir) return;
  cprocfs_delete_dir(mod->procdir);
  mod->procdir = nullptr;
}

namespace {

datapipe* pipe_of(void* arg) { return static_cast<dpmod*>(arg)->dp; }

// One line of a chain view: a label, then the entries, wrapped into
// continuation lines.
struct chain_line {
  char buf[256];
  // Characters in buf without the terminator. add keeps it at 255 or less, so at least one byte
  // remains for the next snprintf.
  size_t len;
  // Has to be set before the first add, which may wrap and call start(cont).
  const char* cont;

  // Nothing is clamped here: snprintf returns the untruncated length, so a label must be shorter
  // than buf. Those in show_chain have 14 characters.
  void start(const char* label) {
    len = size_t(snprintf(buf, sizeof buf, "%s", label));
  }
  void add(const char* fmt, const char* name, cprocfs_print_fn print, void* pctx) {
    int n = snprintf(buf + len, sizeof buf - len, fmt, name);
    // snprintf reports the length it wanted, not what it stored. With len 70 and a 200-character
    // entry the sum is 270, so len becomes 255, the place of the terminator.
    if (n > 0) len = len + size_t(n) < sizeof buf ? len + size_t(n) : sizeof buf - 1;
    // Tested after appending, so an entry is not split across lines but a line can run past 76: at
    // len 72 a six-character entry gives 78, the line is flushed, and the next entry follows the
    // continuation label.
    if (len >= 76) {
      print(pctx, "%s\n", buf);
      start(cont);
    }
  }
};

enum class slot { snd_packet, snd_frag, snd_fragquery, rcv_packet, rcv_frag, rcv_fragquery };

bool has_slot(const dpmod* m, slot s) {
  switch (s) {
    case slot::snd_packet: return m->snd_packet != nullptr;
    case slot::snd_frag: return m->snd_frag != nullptr;
    case slot::snd_fragquery: return m->snd_fragquery != nullptr;
    case slot::rcv_packet: return m->rcv_packet != nullptr;
    case slot::rcv_frag: return m->rcv_frag != nullptr;
    case slot::rcv_fragquery: return m->rcv_fragquery != nullptr;
  }
  // Reached only for a value outside the enumerators; leaving out a default lets the compiler warn
  // when a new slot has no case.
  return false;
}

// Prints one row per slot and walks the chain anew for each, backward for the receive rows. Take
// modules A, F1, B, F2, C, where F1 and F2 carry the boundary flag and all have snd_frag: that row
// reads A(DEAD) F1 B F2 C(DEAD).
void show_chain(dpmodchain* chain, cprocfs_print_fn print, void* pctx) {
  struct row {
    const char* label;
    const char* cont;
    slot s;
    bool backward;
    bool frag;
  };
  static constexpr row rows[] = {
      {"snd_packet   :", "snd_packet   >", slot::snd_packet, false, false},
      {"snd_frag     :", "snd_frag     >", slot::snd_frag, false, true},
      {"snd_fragquery:", "snd_fragquery>", slot::snd_fragquery, false, true},
      {"rcv_packet   :", "rcv_packet   >", slot::rcv_packet, true, false},
      {"rcv_frag     :", "rcv_frag     >", slot::rcv_frag, true, true},
      {"rcv_fragquery:", "rcv_fragquery>", slot::rcv_fragquery, true, true},
  };
  for (const row& r : rows) {
    chain_line line;
    line.cont = r.cont;
    line.start(r.label);
    bool inside = false;
    for (dpmod* m = r.backward ? chain->tail : chain->head; m; m = r.backward ? m->prev : m->next) {
      const char* name = m->desc->name;
      const bool boundary = (m->desc->flags & DP_MODFLAG_FRAGBOUNDARY) != 0;
      // This row names every module, with parentheses around those lacking the handler, so it
      // shows the full chain order; the other rows leave such modules out.
      if (r.s == slot::rcv_packet) {
        line.add(has_slot(m, r.s) ? " %s" : " (%s)", name, print, pctx);
        continue;
      }
      // Toggled before the slot test below, since a boundary module counts even when it lacks this
      // handler; skipping it would invert the state for the rest of the walk.
      if (r.frag && boundary) inside = !inside;
      if (!has_slot(m, r.s)) continue;
      // A closing boundary has just set `inside` to false, so `boundary` is checked on its own to
      // keep that module from being marked dead.
      if (!r.frag || boundary || inside)
        line.add(" %s", name, print, pctx);
      else
        line.add(" %s(DEAD)", name, print, pctx);
    }
    print(pctx, "%s\n", line.buf);
  }
}

void procfs_show_ctlchain(void* arg, cprocfs_print_fn print, void* pctx) {
  show_chain(&pipe_of(arg)->ctrlchain, print, pctx);
}
void procfs_show_ipv4chain(void* arg, cprocfs_print_fn print, void* pctx) {
  show_chain(&pipe_of(arg)->ipv4chain, print, pctx);
}
void procfs_show_ipv6chain(void* arg, cprocfs_print_fn print, void* pctx) {
  show_chain(&pipe_of(arg)->ipv6chain, print, pctx);
}

void procfs_show_modules(void* arg, cprocfs_print_fn print, void* pctx) {
  datapipe* dp = pipe_of(arg);
  for (dpmodchain* c : {&dp->ctrlchain, &dp->ipv4chain, &dp->ipv6chain})
    for (dpmod* m = c->head; m; m = m->next) print(pctx, "%s\n", m->desc->name);
}

void procfs_show_dropcounter(void* arg, cprocfs_print_fn print, void* pctx) {
  datapipe* dp = pipe_of(arg);
  for (unsigned long code = 0; code < DP_DROP_COUNTERS; ++code) {
    const unsigned long snd = dp->dropcounter[code][0];
    const unsigned long rcv = dp->dropcounter[code][1];
    // A code is listed as soon as one direction has counted; the other then shows 0.
    if (!snd && !rcv) continue;
    char text[48];
    if (code == 0)
      snprintf(text, sizeof text, "reason %lu", code);
    else
      snprintf(text, sizeof text, "%s", dropreason2str(code));
    // Receive comes first here although index 1 holds it and index 0 holds send. Names over 40
    // characters push the figures to the right, as %-40s only pads.
    print(pctx, "%-40s rcv/snd %10lu %10lu\n", text, rcv, snd);
  }
}

// Serves as the test for a set IPv6 address or prefix: one with all 16 bytes zero counts as unset.
bool nonzero16(const u8* a) {
  for (int i = 0; i < 16; ++i)
    if (a[i]) return true;
  return false;
}

void procfs_show_dns(void* arg, cprocfs_print_fn print, void* pctx) {
  datapipe* dp = pipe_of(arg);
  be32 a{}, b{};
  dp_get_ipv4_dnsservers(dp, &a, &b);
  if (a != be32{}) print(pctx, "DNS Server v4       : %s\n", ipaddr2str(a));
  // A second server equal to the first would only repeat the line. Without a first one, b is still
  // shown on its own.
  if (b != be32{} && b != a) print(pctx, "DNS Server v4       : %s\n", ipaddr2str(b));
  for (const auto& s : dp->ipv6.ra_dns)
    if (nonzero16(s)) print(pctx, "DNS Server v6 (RA)  : %s\n", ip6addr2str(s));
  for (const auto& s : dp->ipv6.dhcp_dns)
    if (nonzero16(s)) print(pctx, "DNS Server v6 (DHCP): %s\n", ip6addr2str(s));
}

const char* connstatus2str(u32 s) {
  static const char* const names[] = {"disconnected", "connecting", "connected", "suspended", "resuming"};
  // s is unsigned, so a negative status converted to u32 becomes large and yields "unknown"
  // instead of indexing before the array.
  return s < 5 ? names[s] : "unknown";
}

void show_ipv6_block(datapipe* dp, cprocfs_print_fn print, void* pctx) {
  // Label and value go out in two print calls, so each value can bring its own format. The label
  // is padded to 20 characters but not cut, so a longer one shifts its value.
  auto line = [&](const char* label, const char* fmt, auto... v) {
    print(pctx, "%-20s: ", label);
    print(pctx, fmt, v...);
  };
  auto addr6 = [&](const char* label, const u8* a) { line(label, "%s\n", ip6addr2str(a)); };
  const u32 mode = dp->ip6ctl.ip6mode, act = dp->ip6ctl.ip6actmode;
  if (act != mode) line("IPv6 Actmode", "%s\n", ip6ctl_mode2str(act));
  print(pctx, "%-20s: %s%s\n", "IPv6 Mode", ip6ctl_mode2str(mode),
        dp_ip6_get_static_prefix_set(dp) ? " (static ipv6_pd)" : "");
  if (mode == 0) return;
  const dp_ipv6_state& v = dp->ipv6;
  line("IPv6 State", "%s\n", connstatus2str(dp->ipv6chain.connstatus));
  line("IPv6 rx drop", "%s\n", dp->ipv6chain.drop_rx ? "yes" : "no");
  line("IPv6 tx reject", "%s\n", dp->ipv6chain.reject_tx ? "yes" : "no");
  // A zero MTU is skipped for these four sources, while the used MTU and the MSS are printed even
  // when zero.
  if (v.l0mtu) line("IPv6 MTU (L0)", "%hu\n", v.l0mtu);
  if (v.ppp_mtu) line("IPv6 MTU (PPP)", "%hu\n", v.ppp_mtu);
  if (v.ra_mtu) line("IPv6 MTU (RA)", "%hu\n", v.ra_mtu);
  if (v.pipe_mtu) line("IPv6 MTU (PIPE)", "%hu\n", v.pipe_mtu);
  line("IPv6 MTU (used)", "%hu\n", v.mtu);
  line("IPv6 MSS", "%hu\n", v.mss);
  if (nonzero16(v.linklocal)) addr6("IPv6 linklocal", v.linklocal);
  if (nonzero16(v.remote_linklocal)) addr6("IPv6 linkremote", v.remote_linklocal);
  line("IPv6 use global ra for ndisc", "%s\n", v.use_global_ra_for_ndisc ? "yes" : "no");
  if (v.ra_gua_valid) addr6("IPv6 global ra", v.ra_gua);
  if (nonzero16(v.gua))
    print(pctx, "%-20s: %s (%s prefix)\n", "IPv6 global", ip6addr2str(v.gua),
          dp_ip6opt(dp, DP_IP6OPT_PD_SHARED) ? "shared" : "own");
  if (nonzero16(v.remote)) addr6("IPv6 remote", v.remote);
  // Either a nonzero prefix or a nonzero length is enough here, whereas the exclude prefix below
  // needs both.
  if (nonzero16(v.pd_prefix) || v.pd_prefixlen)
    print(pctx, "%-20s: %s/%d\n", "IPv6 prefix", ip6addr2str(v.pd_prefix), int(v.pd_prefixlen));
  if (nonzero16(v.exclude_prefix) && v.exclude_prefixlen)
    print(pctx, "%-20s: %s/%d\n", "IPv6 exclude prefix", ip6addr2str(v.exclude_prefix), int(v.exclude_prefixlen));
  if (nonzero16(v.aftr)) addr6("IPv6 AFTR Addr", v.aftr);
  line("IPv6 hoplimit", "%u\n", unsigned(READ_ONCE(dp->ipv6_hoplimit)));
  print(pctx, "%-20s:", "IPv6 ra flags");
  // The two flags are looked at only once an RA has been received; an RA with neither leaves
  // nothing after the colon.
  if (!dp_ip6opt(dp, DP_IP6OPT_RA_RECEIVED)) {
    print(pctx, " none");
  } else {
    if (dp_ip6opt(dp, DP_IP6OPT_RA_M)) print(pctx, " managed");
    if (dp_ip6opt(dp, DP_IP6OPT_RA_O)) print(pctx, " other");
  }
  print(pctx, "\n");
  print(pctx, "%-20s: %scomplete\n", "IPv6 DAD", dp_ip6opt(dp, DP_IP6OPT_DAD_DONE) ? "" : "in");
  print(pctx, "%-20s:", "IPv6 DHCP");
  switch (dp->ipv6_dhcpc_mode) {
    case 0: print(pctx, " statefull"); break;
    case 1: print(pctx, " stateless"); break;
    case 2: print(pctx, " automatic"); break;
    default: print(pctx, " unknown (%d)", int(dp->ipv6_dhcpc_mode)); break;
  }
  print(pctx, "\n");
  print(pctx, "%-20s: %sset\n", "IPv6 badguy func", dp->is_badguy6.func ? "" : "NOT ");
  // No 464XLAT prefix is learned before the softwires keep them.
  line("# 464XLAT Prefixes", "%u\n", 0u);
}

void procfs_show_global(void* arg, cprocfs_print_fn print, void* pctx) {
  datapipe* dp = pipe_of(arg);
  auto line = [&](const char* label, const char* fmt, auto... v) {
    print(pctx, "%-20s: ", label);
    print(pctx, fmt, v...);
  };
  auto addr = [&](const char* label, be32 a) { line(label, "%s\n", ipaddr2str(a)); };
  if (dp->name) line("Name", "%s\n", dp->name);
  line("Port", "%d\n", dp->port);
  line("Ifacenr", "%d\n", dp->ifacenr);
  switch (dp->pkttype) {
    case DP_PKTTYPE_ETHER: line("Pkttype", "ether\n"); break;
    case DP_PKTTYPE_RAWIP: line("Pkttype", "ip\n"); break;
    case DP_PKTTYPE_PPPOE: line("Pkttype", "pppoe\n"); break;
    default: line("Pkttype", "illegal %d\n", int(dp->pkttype)); break;
  }
  if (dp->pkttype == DP_PKTTYPE_ETHER || dp->pkttype == DP_PKTTYPE_PPPOE)
    line("MAC address", "%s\n", ethaddr2str(dp->macaddr));
  line("Encaplen", "%d\n", int(dp->encaplen));
  switch (dp->security) {
    case DP_SEC_QUIET: line("Security", "quiet\n"); break;
    case DP_SEC_HOST: line("Security", "host\n"); break;
    case DP_SEC_FIREWALL: line("Security", "firewall\n"); break;
    default: line("Security", "illegal %d\n", int(dp->security)); break;
  }
  line("Lispgroup", "%d\n", dp->lispgroup);
  line("IsErouter", "%d\n", int(dp->is_erouter));
  line("FakePacm", "%d\n", int(dp->emta_fake_pacm));
  line("PA Sessions", "%d\n", atomic_read(&dp->pa_sessions[0]));
  line("RTP active", "%d\n", int(dp->rtpstate));
  line("Route Version", "%u\n", unsigned(dp->route_version));
  print(pctx, "\n");

  const u32 mode = dp->ipv6.ip4mode;
  line("IPv4 Mode", "%s\n", ip4ctl_mode2str(mode));
  // Mode 4 suppresses the whole IPv4 block, including its closing blank line; the IPv6 block and
  // the box details follow regardless.
  if (mode != 4) {
    if (dp->ipv6.ip4actmode != mode) line("IPv4 Actmode", "%s\n", ip4ctl_mode2str(dp->ipv6.ip4actmode));
    line("IPv4 State", "%s\n", connstatus2str(dp->ipv4chain.connstatus));
    line("IP rx drop", "%s\n", dp->ipv4chain.drop_rx ? "yes" : "no");
    line("IP tx reject", "%s\n", dp->ipv4chain.reject_tx ? "yes" : "no");
    line("IP rcv MTU (mtu)", "%hu\n", dp->rcv4.mtu);
    if (dp->rcv4.wantmtu) line("IP rcv MTU (want)", "%hu\n", dp->rcv4.wantmtu);
    line("IP rcv MTU (use)", "%hu\n", dp->rcv4.usemtu);
    line("IP rcv MSS", "%hu\n", dp->rcv4.mss);
    line("IP snd MTU (mtu)", "%hu\n", dp->snd4.mtu);
    if (dp->snd4.wantmtu) line("IP snd MTU (want)", "%hu\n", dp->snd4.wantmtu);
    if (dp->l0mtu) line("IP snd MTU (l0)", "%hu\n", dp->l0mtu);
    if (dp->ipv6.dslite_mtu) line("IP snd MTU (ds-lite)", "%hu\n", dp->ipv6.dslite_mtu);
    line("IP snd MTU (used)", "%hu\n", dp->snd4.usemtu);
    line("IP snd MSS", "%hu\n", dp->snd4.mss);
    addr("IP rcv", dp->rcv4.ipaddr);
    addr("IP snd", dp->snd4.ipaddr);
    // Falls back to the send address when masqaddr is zero, so this line alone does not tell
    // whether a masquerade address is set.
    addr("IP masq", dp->masqaddr != be32{} ? dp->masqaddr : dp->snd4.ipaddr);
    addr("IP lastsnd", dp->last_snd_ipaddr);
    addr("IP internal", dp->internal_ipaddr);
    addr("IPSEC snd", ipsec_get_snd_addr(dp));
    addr("IPSEC rcv", ipsec_get_rcv_addr(dp));
    addr("IP gateway", dp->gateway);
    // A zero network hides netmask, prefix length and broadcast too, even if those hold values.
    if (dp->network != be32{}) {
      addr("IP netmask", dp->netmask);
      line("IP prefixlen", "%d\n", int(dp->prefixlen));
      addr("IP broadcast", dp->broadcast);
      addr("IP netaddress", dp->network);
    }
    print(pctx, "%-20s: %sset\n", "IP badguy func", dp->is_badguy4.func ? "" : "NOT ");
    print(pctx, "\n");
  }

  show_ipv6_block(dp, print, pctx);

  print(pctx, "\nDHCP add device vendor options: %s\n", dp->add_device_vendor_options ? "yes" : "no");
  if (dp->box_oui) print(pctx, "%-20s: %s\n", "OUI", dp->box_oui);
  if (dp->box_serial) print(pctx, "%-20s: %s\n", "SERIAL", dp->box_serial);
  if (dp->box_productclass) print(pctx, "%-20s: %s\n", "PRODUCTCLASS", dp->box_productclass);
}

void procfs_kskbtrace_controlhelp(void*, cprocfs_print_fn print, void* pctx) {
  print(pctx, "you can abbreviate the commands:\n");
  print(pctx, "   activate <module> ... - create and activate skb_taps\n");
  print(pctx, "   add <module> ...      - create skb_taps\n");
  print(pctx, "   remove <module> ...   - remove skb_taps\n");
}

// True for a nonempty prefix of `command` in any letter case: ACT matches activate, while
// activated (9 letters against 8) does not. The empty word is refused because comparing zero
// characters would match everything.
bool abbreviates(const char* word, const char* command) {
  const size_t n = strlen(word);
  return n > 0 && n <= strlen(command) && strncasecmp(word, command, n) == 0;
}

// The first word selects the command, each further word is one module name. Commands are tried in
// order, so a lone "a" means activate and add needs at least "ad". An unknown word changes
// nothing, and the result is still 0.
int procfs_kskbtrace_control(void* arg, int argc, char** argv) {
  datapipe* dp = pipe_of(arg);
  if (argc < 1) return 0;
  if (abbreviates(argv[0], "activate")) {
    for (int i = 1; i < argc; ++i) dp_module_tracepoints_activate(dp, argv[i]);
  } else if (abbreviates(argv[0], "add")) {
    for (int i = 1; i < argc; ++i) dp_module_tracepoints_enable(dp, argv[i], 1);
  } else if (abbreviates(argv[0], "remove")) {
    for (int i = 1; i < argc; ++i) dp_module_tracepoints_enable(dp, argv[i], 0);
  }
  return 0;
}

}  // namespace

// Needs dp->pseudomod with its procdir in place, as the helpers return -1 without it. ORing the
// results lets the remaining files be registered after one fails; those already made stay, and the
// caller gets -1 if any failed.
int dp_register_procfs_files(datapipe* dp) {
  dpmod* mod = dp->pseudomod;
  if (!mod) return -1;
  int rc = 0;
  rc |= dpmod_register_procfs(mod, "ctlchain", procfs_show_ctlchain);
  rc |= dpmod_register_procfs(mod, "ipv4chain", procfs_show_ipv4chain);
  rc |= dpmod_register_procfs(mod, "ipv6chain", procfs_show_ipv6chain);
  rc |= dpmod_register_procfs(mod, "global", procfs_show_global);
  rc |= dpmod_register_procfs(mod, "dropcounter", procfs_show_dropcounter);
  rc |= dpmod_register_procfs(mod, "dns", procfs_show_dns);
  rc |= dpmod_register_procfs(mod, "modules", procfs_show_modules);
  rc |= dpmod_register_procfs_control(mod, "kskbtrace", procfs_kskbtrace_controlhelp, procfs_kskbtrace_control);
  return rc ? -1 : 0;
}
