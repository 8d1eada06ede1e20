/*
 * Turns the daemon's IPv6 ioctl records into calls on the interface layer. Each row of the table
 * at the end ties a command number to its record length and to the handler that decodes it. A
 * handler first resolves the big-endian interface number in the record's first word, then reads
 * the other fields at fixed offsets and passes them on. The answer becomes an errno value, and one
 * command also copies its record back to the daemon. The handlers keep no state of their own.
 */
#include "core/knolt_ioctl_ip6.h"

#include "connection/dslinterface_ops.h"
#include "platform/errno.h"
#include "platform/uaccess.h"

namespace {

int iface_u32(const u8* rec, dslinterface** i) { return knolt_check_iface(get_be32(rec), i); }

// The interface layer's answers: any refusal (most often: no datapipe yet)
// is -EINVAL to the daemon.
int refused(int answer) { return answer ? -EINVAL : 0; }

// A u32 interface number and a u32 value, or a 16-byte address.
template <int (*set)(dslinterface*, u32)>
int value_row(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(set(iface, get_be32(rec + 4)));
}
// The setter is a template argument, so each use is a function of its own with the plain handler
// signature the table needs. The setter gets a pointer into the record.
template <int (*set)(dslinterface*, const u8*)>
int address_row(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(set(iface, rec + 4));
}

// A fixed text field of the record, terminated at its last byte.
const char* text_at(u8* rec, u32 off, u32 len) {
  // This writes into the record, so a 64-byte field holds at most 63 characters. For offset 4 and
  // length 64 it clears byte 67 and leaves the next field at 68 alone.
  rec[off + len - 1] = 0;
  return reinterpret_cast<const char*>(rec + off);
}

int set_linklocal(target_ulong, u8* rec) {
  dslinterface* iface;
  // The number is read as signed here: 0xFFFFFFFF arrives as -1 and is refused with -ESRCH.
  if (int e = knolt_check_iface_signed(s32(get_be32(rec)), &iface)) return e;
  dslinterface_set_linklocal(iface, rec + 4);
  return 0;
}

// 4 bytes of interface number and two 16-byte addresses. The table row and the copy back share
// this length.
constexpr u32 kIp6infoLen = 36;

int get_ip6info(target_ulong arg, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  dslinterface_get_ip6info(iface, rec + 4, rec + 20);
  // copy_to_user returns the number of bytes it could not copy, so anything but 0 is a fault.
  return copy_to_user(to_uptr(u32(arg)), rec, kIp6infoLen) ? -EFAULT : 0;
}

// The set's size word must cover exactly its head and its rules, and fit
// the room the record leaves for it: the tracking copies that many bytes.
bool set_size_ok(const u8* set) {
  const u32 size = get_be32(set);
  const u32 count = get_be16(set + 44);
  // With 144 rules the size is 56 + 28 * 144 = 4088 and fits; 145 rules need 4116, past 4096. The
  // largest 16-bit count gives 1835036, so the sum cannot wrap in 32 bits.
  return size >= KNOLT_IP6FW_SET_HEAD && size <= KNOLT_IP6FW_SET_MAX &&
         size == KNOLT_IP6FW_SET_HEAD + KNOLT_IP6FW_RULE_LEN * count;
}

int ip6fw_rule_set(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  const u8* set = rec + KNOLT_IP6FW_SET_AT;
  if (!set_size_ok(set)) return -EINVAL;
  const char* name = text_at(rec, 4, 64);
  if (dslinterface_set_ipv6_firewall_rule(iface, name, rec + 68, reinterpret_cast<const ip6_forwardrule*>(set)) < 0)
    return -ENOMEM;
  return 0;
}

// Shares the layout of the set command but reads only the number and the name, so the size word
// may hold anything.
int ip6fw_rule_del(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  dslinterface_del_ipv6_firewall_rule(iface, text_at(rec, 4, 64));
  return 0;
}

// One address set is replaced over several calls: 0 marks the present addresses, 1 adds one, 2
// drops those still marked. With 2001:db8::1 present, marking, adding fd00::9 and committing
// leaves fd00::9 alone.
int ip6_name(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  const char* name = text_at(rec, 4, 64);
  switch (get_be32(rec + 68)) {
    case 0:
      dslinterface_ip6_name_change_begin(iface, name);
      return 0;
    case 1:
      return dslinterface_ip6_name_add_ip6_addr(iface, name, rec + 72) ? -ENOMEM : 0;
    case 2:
      dslinterface_ip6_name_change_commit(iface, name);
      return 0;
    default:
      return -EINVAL;
  }
}

// Reading and converting back keeps the address in network byte order on either kind of host.
be32 ip_at(const u8* p) { return cpu_to_be32(get_be32(p)); }

int set_6rd(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(dslinterface_set_6rd_params(iface, ip_at(rec + 4), rec + 8, get_be32(rec + 24), get_be32(rec + 28)));
}

int set_6to4static(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(
      dslinterface_set_6to4static_params(iface, ip_at(rec + 4), rec + 8, rec + 24, rec + 40, get_be32(rec + 56)));
}

bool all_zero(const u8* p, u32 n) {
  for (u32 k = 0; k < n; k++)
    if (p[k]) return false;
  return true;
}

// Static DS-Lite: the AFTR's address when one is given, else its name
// (even an empty one).
int set_4to6static(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  const u8* addr = rec + 4;
  // Exactly one of address and name is passed and the other is null. The name field runs from byte
  // 20 to the record's end at 148.
  if (!all_zero(addr, 16)) return refused(dslinterface_set_4to6static_params(iface, addr, nullptr));
  return refused(dslinterface_set_4to6static_params(iface, nullptr, text_at(rec, 20, 128)));
}

int set_ip6static(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(dslinterface_set_ip6_static_params(iface, rec + 4, get_be32(rec + 20), get_be32(rec + 24), rec + 28,
                                                    get_be32(rec + 44), rec + 48, rec + 64, rec + 80));
}

int set_dhcpv6c_params(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(dslinterface_set_dhcpv6c_params(iface, get_be32(rec + 4), get_be32(rec + 8), get_be32(rec + 12)));
}

// Length and lifetime 0: the prefix is to come from DNS, which needs
// nothing set here.
int set_464xlat_prefix(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  const u32 len = get_be32(rec + 20), lifetime = get_be32(rec + 24);
  if (!len && !lifetime) return refused(dslinterface_no_464xlat_prefix_via_dns(iface));
  return refused(dslinterface_set_464xlat_prefix(iface, rec + 4, len, lifetime));
}

// Only the first 24 of the record's 96 bytes are read; prefix and length sit where set_ip6static
// has them.
int set_ip6static_prefix(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int e = iface_u32(rec, &iface)) return e;
  return refused(dslinterface_set_ip6_static_prefix(iface, rec + 4, get_be32(rec + 20)));
}

// The length must equal the size encoded in the command's number in the header, so change both
// together.
#define ROW(c, len, flags, fn) {c, #c, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, len, flags, 0, {}, fn}

}  // namespace

const knolt_cmd knolt_ip6_cmds[] = {
    ROW(KNOLT_IOC_SET_LINKLOCAL, 20, 0, set_linklocal),
    ROW(KNOLT_IOC_GET_IP6INFO, kIp6infoLen, 0, get_ip6info),
    ROW(KNOLT_IOC_IP6FW_RULE_SET, KNOLT_IP6FW_REC_LEN, KNOLT_CMD_KMALLOC, ip6fw_rule_set),
    ROW(KNOLT_IOC_IP6FW_RULE_DEL, KNOLT_IP6FW_REC_LEN, KNOLT_CMD_KMALLOC, ip6fw_rule_del),
    ROW(KNOLT_IOC_IP6_NAME, 88, 0, ip6_name),
    ROW(KNOLT_IOC_SET_6RD, 32, 0, set_6rd),
    ROW(KNOLT_IOC_SET_6TO4STATIC, 60, 0, set_6to4static),
    ROW(KNOLT_IOC_SET_4TO6STATIC, 148, KNOLT_CMD_KMALLOC, set_4to6static),
    ROW(KNOLT_IOC_SET_4TO6_GW_PCPSERVER, 8, 0, value_row<dslinterface_set_4to6_use_gw_as_pcpserver>),
    ROW(KNOLT_IOC_SET_IP6STATIC, 96, 0, set_ip6static),
    ROW(KNOLT_IOC_SET_AFTR, 24, 0, address_row<dslinterface_set_aftr>),
    ROW(KNOLT_IOC_SET_DHCPV6C_PARAMS, 16, 0, set_dhcpv6c_params),
    ROW(KNOLT_IOC_SET_464XLAT_PREFIX, 28, 0, set_464xlat_prefix),
    ROW(KNOLT_IOC_SET_IP6STATIC_PREFIX, 96, 0, set_ip6static_prefix),
    ROW(KNOLT_IOC_SET_IFID, 20, 0, address_row<dslinterface_set_ifid_for_unnumbered>),
    ROW(KNOLT_IOC_REQUEST_SOFTWIRE, 8, 0, value_row<dslinterface_set_dhcpv6c_request_softwire>),
    ROW(KNOLT_IOC_REQUEST_AFTRFQDN, 8, 0, value_row<dslinterface_set_dhcpv6c_request_aftrfqdn>),
};
const unsigned knolt_ip6_ncmds = sizeof knolt_ip6_cmds / sizeof knolt_ip6_cmds[0];
