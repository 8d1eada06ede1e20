// "kvpnd": the VPN daemon's command-queue device (one minor). Written
// records go to the IKE client ('A') and the VPN associations ('I'); read
// records are the associations' events, the IKE requests and the Internet
// MTU report ('M'); the ioctls hand over the VPN configuration, DNS
// servers, endpoints, the WireGuard MTU, the kill switch and the IPsec
// bridges.
#pragma once

#include "platform/chardev.h"
#include "platform/types.h"
#include "support/kmodcmd.h"

#define KVPND_IOC_CONFIG 0x800C4101u
#define KVPND_IOC_DISABLE_ALL 0x80044102u
#define KVPND_IOC_ENABLE_ALL 0x80044103u
#define KVPND_IOC_DNS4 0x80044104u
#define KVPND_IOC_DNS6 0x80144105u
#define KVPND_IOC_ENDPOINT 0x841C4106u
#define KVPND_IOC_WG_MTU 0x80044107u
#define KVPND_IOC_GET_MTUS 0x80044108u
#define KVPND_IOC_KILLSWITCH 0x800C4109u
#define KVPND_IOC_IPSECBRIDGES 0x80044135u

#define KVPND_ENDPOINT_LEN 1052
#define KVPND_MTU_PAYLOAD 6

struct vpnglobal;
struct vpnconnection;
struct client_access_rule;

int kvpnd_init();
void kvpnd_exit();
int kvpnd_open(inode* i, file* f);
int kvpnd_command(kmodcmddev* dev, unsigned minor, kmodcmd_record* rec);
int kvpnd_ioctl(kmodcmddev* dev, unsigned minor, unsigned cmd, target_ulong arg);
int kvpnd_release(kmodcmddev* dev, unsigned minor, inode* i, file* f);

// Queue on minor 0 (lost while nobody has it open): 0 or -1.
int kvpndcmd_send(const kmodcmd_record* rec);
int kvpndcmd_send_cmdbuf(u8 code, const kmodcmd_cmdbuf* buf);
// The 'M' record: tag 9 the IPv4 MTU, tag 9 the IPv6 MTU.
void kvpndcmd_report_mtus(u16 mtu4, u16 mtu6);

// The stored configuration (null: not given).
const vpnglobal* kvpnd_vpnglobal();
const vpnconnection* kvpnd_connections();
const client_access_rule* kvpnd_access_rules();
