#include "core/knolt_ipsecbridge.h"

#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "core/knolt_rows.h"
#include "platform/spinlock.h"

ipsecbridge_entry ipsecbridge_entries[KNOLT_IPSECBRIDGE_MAX];
DEFINE_MUTEX(ipsecbridge_lock);

namespace {

int debug_ipsecbridge;

// The bounded copy the entries' name fields take.
void copy_name(char* to, size_t size, const char* from) {
  strncpy(to, from, size - 1);
  to[size - 1] = 0;
}

ipsecbridge_entry* find_locked(const char* name) {
  for (ipsecbridge_entry& e : ipsecbridge_entries)
    if (e.devname[0] && strncmp(e.assocname, name, KNOLT_IPSECBRIDGE_ASSOCNAME) == 0) return &e;
  return nullptr;
}

}  // namespace

ipsecbridge_entry* ipsecbridge_find_by_assocname(const char* name) { return name ? find_locked(name) : nullptr; }

void ipsecbridge_configure(const ipsecbridgeconfig* list) {
  MutexGuard g(&ipsecbridge_lock);
  for (const ipsecbridgeconfig* c = list; c; c = c->next) {
    if (!c->enabled || !c->netinterface || !c->vpnconnectionname) continue;
    if (find_locked(c->vpnconnectionname)) continue;
    ipsecbridge_entry* e = nullptr;
    for (ipsecbridge_entry& x : ipsecbridge_entries)
      if (!x.devname[0]) {
        e = &x;
        break;
      }
    if (!e) continue;
    *e = {};
    copy_name(e->devname, sizeof e->devname, c->netinterface);
    copy_name(e->assocname, sizeof e->assocname, c->vpnconnectionname);
    // An empty name would leave the entry looking unused.
    if (!e->devname[0]) continue;
    const bool first = c->dns1 != be32{};
    e->dns[0] = first ? c->dns1 : c->dns2;
    e->dns[1] = first ? c->dns2 : be32{};
    e->network = be32(u32(c->prefix) & u32(c->netmask));
    e->netmask = c->netmask;
  }
}

void ipsecbridge_unsetup() {
  MutexGuard g(&ipsecbridge_lock);
  for (ipsecbridge_entry& e : ipsecbridge_entries) e = {};
}

// debug hook: "ipsecbridge"
void knolt_ipsecbridge_set_debug(int value) { WRITE_ONCE(debug_ipsecbridge, value); }

void knolt_ipsecbridge_assocs_deleted() {
  MutexGuard g(&ipsecbridge_lock);
  for (ipsecbridge_entry& e : ipsecbridge_entries) WRITE_ONCE(e.assoc, nullptr);
}
