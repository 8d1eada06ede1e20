// The /proc view of a DSL interface ("dsliface"), its PPP view ("pppdp")
// and the control file that sets PPP credentials by hand.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/schemas/pppcfg.h"
#include "connection/dsliface.h"
#include "connection/dsliface_connect.h"
#include "platform/errno.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "ppp/pppdp.h"
#include "support/ctimer.h"
#include "support/stringlist.h"
#include "support/tcclass.h"

namespace {

const char* mac_text(const u8* m, char (&buf)[18]) {
  // Six pairs of digits and five colons make 17 characters, and the terminator fills the 18th. The
  // buffer is returned so that the call can stand as a print argument; the next call with the same
  // buffer overwrites the text.
  snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

void show_prefixes(const dslinterface* i, cprocfs_print_fn print, void* ctx) {
  print(ctx, "cur_uprefix               : ");
  // Comparing with the head decides the separator: the first entry gets none and later ones a
  // comma, so two prefixes appear as "x", "y". An empty list leaves just the label and the line
  // end.
  for (const STRINGLIST* s = static_cast<const STRINGLIST*>(i->cur_uprefix); s; s = s->next)
    print(ctx, "%s\"%s\"", s == i->cur_uprefix ? "" : ", ", s->string ? s->string : "");
  print(ctx, "\n");
}

}  // namespace

// The fields are read one after another with no lock taken here, so on a busy interface the lines
// may stem from slightly different moments.
void dsliface_show(void* arg, cprocfs_print_fn print, void* ctx) {
  dslinterface* i = static_cast<dslinterface*>(arg);
  // Read once and used for two lines, so that "attached" and the remark behind the netiface name
  // agree.
  const bool attached = dsliface_test_flag(i, DSLIFACE_F_ATTACHED);
  print(ctx, "Nr                        : %d\n", int(i->number));
  print(ctx, "Name                      : %s\n", i->name);
  print(ctx, "attached                  : %d\n", attached ? 1 : 0);
  print(ctx, "Enabled                   : %d\n", int(i->enabled));
  print(ctx, "Enabled ipv4              : %d\n", int(i->enabled_ipv4));
  print(ctx, "Enabled ipv6              : %d\n", int(i->enabled_ipv6));
  print(ctx, "is_internet               : %d\n", int(i->internet));
  if (i->internet) print(ctx, "iproute_weight            : %u\n", u32(i->iproute_weight));
  print(ctx, "is_lisp                   : %d\n", int(i->is_lisp));
  print(ctx, "sync_group                : %d\n", int(i->sync_group));
  print(ctx, "showtime                  : %d\n", dsliface_test_flag(i, DSLIFACE_F_SHOWTIME) ? 1 : 0);
  print(ctx, "is_vdsl_sync              : %d\n", int(i->is_vdsl_sync));
  print(ctx, "netiface                  : %s (%s)\n", i->netiface_name, attached ? "attached" : "not attached");
  print(ctx, "hlen                      : %zd\n", ssize_t(i->hlen));
  print(ctx, "encaplen                  : %zd\n", ssize_t(i->linkhdrlen));
  print(ctx, "encap                     : %s\n", dslencap2str(i->encap));
  print(ctx, "llctype                   : %s\n", llctype2str(i->llctype));
  print(ctx, "pcapencap                 : %u\n", i->pcapencap);
  print(ctx, "is_mcupstream             : %d\n", int(i->is_mcupstream));
  print(ctx, "uses_dhcp                 : %d\n", int(i->dhcp));
  // The kernel's %pS turns the address into a symbol name, which tells at a glance which receive
  // path is hooked in.
  print(ctx, "receive                   : %pS\n", reinterpret_cast<void*>(i->recv_hook));
  print(ctx, "connected_ipv4            : %d\n", int(dsliface_connected(i, 0)));
  print(ctx, "connected_ipv6            : %d\n", int(dsliface_connected(i, 1)));
  print(ctx, "route_control_automatic   : %d\n", int(i->route_control_automatic));
  print(ctx, "route_enabled_ipv4        : %d\n", int(i->route_enabled_ipv4));
  print(ctx, "route_enabled_ipv6        : %d\n", int(i->route_enabled_ipv6));
  // One buffer serves both class sets because each print is done with it before the next
  // conversion fills it.
  char classes[256];
  print(ctx, "tcclassset_initial        : %s\n", tcclassset_value2str(i->tcclassset_initial, classes, sizeof classes));
  print(ctx, "tcclassset_dynamic        : %s\n", tcclassset_value2str(i->tcclassset_dynamic, classes, sizeof classes));
  print(ctx, "orig_username             : %s\n", i->orig_username ? i->orig_username : "<not set>");
  show_prefixes(i, print, ctx);
  print(ctx, "rediallock_timer          : ");
  ctimer_show_timer(&i->redial_timer, print, ctx);
  // The redial state can change while it is being shown; READ_ONCE makes each value a single load.
  print(ctx, "redial_lock_activated     : %d\n", int(READ_ONCE(i->redial_lock_activated)));
  print(ctx, "redial_delay              : %lu\n", static_cast<unsigned long>(READ_ONCE(i->redial_delay)));
  print(ctx, "redial_nretry             : %lu\n", static_cast<unsigned long>(READ_ONCE(i->redial_nretry)));
  static const char* const kReconnect[4] = {"off", "ipv4", "ipv6", "both"};
  // The value is a mask with bit 0 for IPv4 and bit 1 for IPv6, so 3 shows "both". Masking with 3
  // keeps the index inside the four texts.
  print(ctx, "doreconnect               : %s\n", kReconnect[__atomic_load_n(&i->doreconnect, __ATOMIC_ACQUIRE) & 3]);
  print(ctx, "automatic_reconnect       : %d\n", int(i->automatic_reconnect));
  print(ctx, "reconnectdelaytimer       : ");
  ctimer_show_timer(&i->reconnect_timer, print, ctx);
  print(ctx, "vlan_autodetect           : %d\n", int(i->vlan_autodetect));
  if (i->vlan_autodetect) {
    print(ctx, " start_with_vlan          : %d\n", int(i->vlan_startwithvlan));
    print(ctx, " active_vlan_on_disconnect: %d\n", int(i->active_vlan_on_disconnect));
  }
  char m[18];
  // Differing addresses are both listed, along with the one in use if it has been chosen; equal
  // ones shrink to a single line.
  if (memcmp(i->mac[0], i->mac[1], 6)) {
    print(ctx, "mac1                      : %s\n", mac_text(i->mac[0], m));
    print(ctx, "mac2                      : %s\n", mac_text(i->mac[1], m));
    if (i->own_mac) print(ctx, "selected mac              : %s\n", mac_text(i->own_mac, m));
  } else {
    print(ctx, "mac                       : %s\n", mac_text(i->mac[0], m));
  }
}

namespace {

// The PPP view is written under the PPP lock, where the /proc printer may
// not allocate: it goes into a buffer first.
struct ViewBuf {
  char* text;
  // len counts the characters without the terminator and stays below size.
  size_t size, len;
};
constexpr size_t kPppViewSize = 8192;

// Stands in for the /proc printer and appends to the ViewBuf passed as ctx. Text that no longer
// fits is cut and later calls add nothing, so the view ends early but stays terminated.
int buf_print(void* ctx, const char* fmt, ...) {
  ViewBuf* b = static_cast<ViewBuf*>(ctx);
  // At len == size - 1 there is room for the terminator alone, so the buffer counts as full.
  if (b->len + 1 >= b->size) return 0;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(b->text + b->len, b->size - b->len, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it stored. With len 8180 of 8192 and a text
  // of 20, 8200 lies past the end and len becomes 8191. A negative result leaves len as it was.
  if (n > 0) b->len = b->len + size_t(n) < b->size ? b->len + size_t(n) : b->size - 1;
  return n;
}

}  // namespace

void dsliface_pppdp_show(void* arg, cprocfs_print_fn print, void* ctx) {
  dslinterface* i = static_cast<dslinterface*>(arg);
  if (!i->ppp) return;
  // This allocation may sleep, so it has to happen before PPPDP_show_interface is entered. Without
  // a PPP interface or without memory the view stays empty.
  ViewBuf b{static_cast<char*>(kmalloc(kPppViewSize, GFP_KERNEL)), kPppViewSize, 0};
  if (!b.text) return;
  // Makes the buffer a valid empty string even if nothing gets printed into it.
  b.text[0] = 0;
  PPPDP_show_interface(i->ppp, buf_print, &b);
  // Passed through "%s" so that a percent sign in the view, for example in a user name, is not
  // read as a format.
  print(ctx, "%s", b.text);
  kfree(b.text);
}

void dsliface_control_help(void*, cprocfs_print_fn print, void* ctx) { print(ctx, "auth <username> <password>\n"); }

int dsliface_control(void* arg, int argc, char** argv) {
  dslinterface* i = static_cast<dslinterface*>(arg);
  if (argc <= 0) return 0;
  // Arguments beyond the password are ignored. Credentials can be set only while both the PPP
  // interface and its configuration target exist.
  if (strcmp(argv[0], "auth") || argc < 3 || !i->ppp || !i->ppptarget) return -EBADR;
  // The lengths include the terminator, so the copies below are complete strings.
  const size_t nu = strlen(argv[1]) + 1, np = strlen(argv[2]) + 1;
  char* user = static_cast<char*>(kmalloc(nu, GFP_KERNEL));
  char* pass = static_cast<char*>(kmalloc(np, GFP_KERNEL));
  // Both copies are made before anything is changed, so a shortage of memory leaves the
  // credentials in use untouched. kfree accepts null, so it does not matter which of the two
  // failed.
  if (!user || !pass) {
    kfree(user);
    kfree(pass);
    return -ENOMEM;
  }
  memcpy(user, argv[1], nu);
  memcpy(pass, argv[2], np);
  // The pointers go in by address and may come back changed; whatever they hold afterwards is
  // released here.
  dsliface_swap_credentials(i, &user, &pass);
  kfree(user);
  // strlen needs a real string while kfree takes null, so only the overwriting is guarded.
  if (pass) memset(pass, 0, strlen(pass));
  kfree(pass);
  return 0;
}

void dsliface_register_proc(dslinterface* iface, cprocfs_dir* dir) {
  // Each entry keeps the bare interface pointer as its argument, so the entries must be gone
  // before the interface is freed.
  cprocfs_register_file(dir, "dsliface", dsliface_show, iface);
  cprocfs_register_file(dir, "pppdp", dsliface_pppdp_show, iface);
  cprocfs_register_control(dir, "control", dsliface_control_help, dsliface_control, iface);
}
