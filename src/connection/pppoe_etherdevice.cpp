/*
 * Keeps a small table that leads from a device's type name to its driver's operations. Drivers
 * register at start-up; later a caller passes an untyped device pointer, whose magic and type name
 * are checked before the operations are returned. The device object therefore has to be prepared
 * with pppoe_etherdevice_init first.
 */
#include "connection/pppoe_etherdevice.h"

#include <cstring>

#include "support/xxxmsg.h"

namespace {

// A slot is free when ops is null; the name alone says nothing.
struct etherdriver_slot {
  char type[PPPOE_ETHERDEVICE_TYPELEN];
  const pppoe_etherdriver* ops;
};
// Registration happens in start-up and unload only, one at a time.
etherdriver_slot pppoe_etherdriver_table[PPPOE_ETHERDRIVER_MAX];

etherdriver_slot* find(const char* type) {
  for (auto& s : pppoe_etherdriver_table)
    if (s.ops && !strncmp(s.type, type, sizeof s.type)) return &s;
  return nullptr;
}

}  // namespace

void pppoe_etherdevice_init(pppoe_etherdevice* dev, const char* type) {
  dev->magic[0] = cpu_to_be32(PPPOE_ETHERDEVICE_MAGIC0);
  dev->magic[1] = cpu_to_be32(PPPOE_ETHERDEVICE_MAGIC1);
  memset(dev->type, 0, sizeof dev->type);
  strncpy(dev->type, type, sizeof dev->type - 1);
}

int pppoe_etherdevice_register_etherdriver(const char* type, const pppoe_etherdriver* ops) {
  // A second registration under the same name succeeds but leaves the first driver's operations in
  // place.
  if (find(type)) return 0;
  for (auto& s : pppoe_etherdriver_table)
    if (!s.ops) {
      memset(s.type, 0, sizeof s.type);
      strncpy(s.type, type, sizeof s.type - 1);
      s.ops = ops;
      return 0;
    }
  errmsg("%s: table overflow, can't register '%s'", __func__, type);
  return -1;
}

int pppoe_etherdevice_unregister_etherdriver(const char* type) {
  etherdriver_slot* s = find(type);
  if (!s) return -1;
  s->ops = nullptr;
  s->type[0] = 0;
  return 0;
}

const pppoe_etherdriver* pppoe_etherdevice_get_etherdriver(const void* dev) {
  const auto* d = static_cast<const pppoe_etherdevice*>(dev);
  if (be32_to_cpu(d->magic[0]) != PPPOE_ETHERDEVICE_MAGIC0 || be32_to_cpu(d->magic[1]) != PPPOE_ETHERDEVICE_MAGIC1) {
    errmsg("%s: magic of etherdevice is not %llu", __func__,
           (unsigned long long)PPPOE_ETHERDEVICE_MAGIC0 << 32 | PPPOE_ETHERDEVICE_MAGIC1);
    return nullptr;
  }
  char type[PPPOE_ETHERDEVICE_TYPELEN];
  // Works on a copy that is ended by force, since the name in a foreign object may lack its
  // closing zero.
  memcpy(type, d->type, sizeof type);
  type[sizeof type - 1] = 0;
  const etherdriver_slot* s = find(type);
  if (!s) {
    errmsg("%s: no pppoe etherdriver for '%s'", __func__, type);
    return nullptr;
  }
  return s->ops;
}
