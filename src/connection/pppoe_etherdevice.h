// PPPoE ether devices and the registry of their drivers: an object the PPPoE
// client may use as its device starts with an 8-byte magic and its type
// name, and the driver registered under that name gives its operations.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

#define PPPOE_ETHERDEVICE_MAGIC0 0x50506F50u
#define PPPOE_ETHERDEVICE_MAGIC1 0x45454854u
#define PPPOE_ETHERDEVICE_TYPELEN 24
#define PPPOE_ETHERDRIVER_MAX 4

struct pppoe_etherdevice {
  be32 magic[2];
  char type[PPPOE_ETHERDEVICE_TYPELEN];
};

// Every slot may be empty.
struct pppoe_etherdriver {
  void (*get_mac_addr)(void* dev, u8 mac[6]);
  int (*send_frame)(void* dev, sk_buff* skb);
  int (*autodetect_vlan_enabled)(void* dev, int* tagging);
  void (*activate_vlan_tagging)(void* dev, int try_index);
  void (*deactivate_vlan_tagging)(void* dev, int try_index);
  int (*get_ppp_max_payload)(void* dev);
  int (*get_lastsids_enabled)(void* dev);
  int (*add_or_update_client_session)(void* dev, const u8* hostuniq, u32 len, u16 session, const u8* peer,
                                      const u8* own);
  int (*remove_client_session)(void* dev, const u8* hostuniq, u32 len, u16 session, const u8* peer);
  int (*server_enabled)(void* dev);
  int (*add_or_update_server_session)(void* dev, ...);
  int (*remove_server_session)(void* dev, ...);
};

void pppoe_etherdevice_init(pppoe_etherdevice* dev, const char* type);
// 0 (also when the name is there already); -1 when all four are taken.
int pppoe_etherdevice_register_etherdriver(const char* type, const pppoe_etherdriver* ops);
// 0, -1 when unknown.
int pppoe_etherdevice_unregister_etherdriver(const char* type);
// The operations for the device's type, or null (logged) for an object that
// is no ether device or whose type nobody registered.
const pppoe_etherdriver* pppoe_etherdevice_get_etherdriver(const void* dev);
