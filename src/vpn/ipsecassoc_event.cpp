// The association layer's event records to the VPN daemon: class 'I' on
// minor 0 of the kvpnd device, a command buffer of at most 1004 bytes that
// starts with the event number and the association's name. The IPsec
// modules send some of them from their timers and packet paths, so records
// are allocated atomically and the queue is the device's interrupt-safe one.
#include <cstdio>
#include <cstring>

#include "core/kvpnd.h"
#include "platform/slab.h"
#include "support/kmodcmd.h"
#include "vpn/cmdbuf.h"
#include "vpn/ipsecassoc.h"

namespace {

bool mapped4(const u8* a) {
  static const u8 kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, kPrefix, 12) == 0;
}

// An endpoint: type 3 for the mapped form, else type 6.
void put_endpoint(cmdbuf_writer* w, const u8* ep) {
  if (mapped4(ep))
    cmdbuf_put_ipv4(w, ep + 12);
  else
    cmdbuf_put_ipv6(w, ep);
}

void put_ipv4(cmdbuf_writer* w, be32 addr) {
  u8 b[4];
  memcpy(b, &addr, 4);
  cmdbuf_put_ipv4(w, b);
}

}  // namespace

bool ipsecassoc_event_begin(ipsecassoc_event* e, u32 event, const char* name) {
  e->rec = static_cast<u8*>(kzalloc(KMODCMD_WRITEBUF, GFP_ATOMIC));
  if (!e->rec) return false;
  e->rec[KMODCMD_OFF_CODE] = 'I';
  e->w = cmdbuf_writer{e->rec + KMODCMD_HDRLEN, CMDBUF_EVENT_ROOM, 0};
  cmdbuf_put_u32(&e->w, event);
  char cut[IPSECASSOC_NAMELEN] = {};
  if (name) memcpy(cut, name, strnlen(name, IPSECASSOC_NAMELEN - 1));
  cmdbuf_put_string(&e->w, cut);
  return true;
}

void ipsecassoc_event_send(ipsecassoc_event* e) {
  put_be32(e->rec + KMODCMD_OFF_LENGTH, e->w.used);
  kvpndcmd_send(reinterpret_cast<const kmodcmd_record*>(e->rec));
  kfree(e->rec);
  e->rec = nullptr;
}

void ipsecassoc_send_event(u32 event, const char* name) {
  ipsecassoc_event e;
  if (ipsecassoc_event_begin(&e, event, name)) ipsecassoc_event_send(&e);
}

void ipsecassoc_send_event_last_sa(const char* name, u32 reason) {
  ipsecassoc_event e;
  if (!ipsecassoc_event_begin(&e, IPSECASSOC_EV_LAST_SA, name)) return;
  cmdbuf_put_u32(&e.w, reason);
  ipsecassoc_event_send(&e);
}

void ipsecassoc_send_event_failed(const char* name, u32 code, const char* text) {
  ipsecassoc_event e;
  if (!ipsecassoc_event_begin(&e, IPSECASSOC_EV_FAILED, name)) return;
  char t[24] = "";
  if (text) snprintf(t, sizeof t, "IKE-Error 0x%x", code);
  cmdbuf_put_u32(&e.w, code);
  cmdbuf_put_string(&e.w, t);
  ipsecassoc_event_send(&e);
}

void ipsecassoc_send_event_sa_added(const ipsecassoc* a, u32 nat, u32 in_spi, u32 out_spi) {
  ipsecassoc_event e;
  if (!ipsecassoc_event_begin(&e, IPSECASSOC_EV_SA_ADDED, a->name)) return;
  put_endpoint(&e.w, a->local_endpoint);
  put_ipv4(&e.w, a->local_inner4);
  put_endpoint(&e.w, a->remote_endpoint);
  put_ipv4(&e.w, a->remote_inner4);
  cmdbuf_put_u32b(&e.w, in_spi);
  cmdbuf_put_u32b(&e.w, out_spi);
  cmdbuf_put_u32(&e.w, nat ? 1 : 0);
  ipsecassoc_event_send(&e);
}

void ipsecassoc_send_event_sa_deleted(const ipsecassoc* a, u32 in_spi, u32 out_spi) {
  ipsecassoc_event e;
  if (!ipsecassoc_event_begin(&e, IPSECASSOC_EV_SA_DELETED, a->name)) return;
  put_endpoint(&e.w, a->remote_endpoint);
  cmdbuf_put_u32b(&e.w, in_spi);
  cmdbuf_put_u32b(&e.w, out_spi);
  ipsecassoc_event_send(&e);
}

void ipsecassoc_send_event_cfgmode(const char* name, const cmdbuf_inaddr* first, const cmdbuf_inaddr* second) {
  ipsecassoc_event e;
  if (!ipsecassoc_event_begin(&e, IPSECASSOC_EV_CFGMODE, name)) return;
  if (first) cmdbuf_put_inaddr(&e.w, first);
  if (second) cmdbuf_put_inaddr(&e.w, second);
  ipsecassoc_event_send(&e);
}
