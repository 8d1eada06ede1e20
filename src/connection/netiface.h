// LAN routing records and their pipes, and the helpers that turn a
// connection's datapipe parameters and rule texts into a pipe's settings.
#pragma once

#include "connection/dsliface.h"
#include "platform/procfs.h"

struct DPCFG_config;
struct STRINGLIST;

int knolt_create_netifaces(const ifaceconfig* ifaces, const servercfg* srvcfg);
// The routing record of that name, or null.
netiface* netiface_find(const char* name);
datapipe* dproute_create_datapipe(const char* name, be32 addr, void (*snd)(void*, sk_buff*),
                                  void (*snd_drop)(void*, sk_buff*, u32), void* snd_ctx, void (*rcv)(void*, sk_buff*),
                                  void (*rcv_drop)(void*, sk_buff*, u32), void* rcv_ctx);
void dslinterface_remove_from_route_datapipe(dslinterface* iface);
void netiface_routeversion_changed(datapipe* dp, void* rec);
void netiface_show(void* rec, cprocfs_print_fn print, void* ctx);
void netiface_napi_control_help(void* rec, cprocfs_print_fn print, void* ctx);
int netiface_napi_control(void* rec, int argc, char** argv);

int set_dp_parameters(datapipe* dp, const DPCFG_config* cfg, u32 nofirewall);
int set_dp_parameters_ip6mode(datapipe* dp, const DPCFG_config* cfg, u32 nofirewall, u32 ipv6_on);
int setup_dns(datapipe* dp, const be32* dns1, const be32* dns2);
// A firewall set from a policy text (permit when none) and rule texts.
ipaccessset* create_ipaccessset(const char* name, const char* policy, const STRINGLIST* rules, u32 level,
                                u32 direction);
