// The IKE API client: requests to the user-space IKE daemon and the
// decoding of its replies into calls of the user's callback table. Both
// directions are command buffers in 'A' records of the kvpnd device.
//
// The client keeps no lock of its own: replies arrive serialised by the
// core mutex (the kvpnd write handler), requests come from any context and
// read the alive flag and the send function unlocked; every buffer is
// allocated atomically and the send function is callable from any context.
#pragma once

#include "platform/types.h"
#include "vpn/cmdbuf.h"

// Results of the requests, and of the answers to the daemon's queries.
#define IKEAPI_OK 0
#define IKEAPI_ERR_NOTALIVE 2
#define IKEAPI_ERR_NAMETOOLONG 3
#define IKEAPI_ERR_NOMEM 4
#define IKEAPI_ERR_SEND 7
#define IKEAPI_ERR_ARGUMENT 100
#define IKEAPI_ERR_NOCALLBACK 106

// Function codes of the requests.
enum ikeapi_func : u32 {
  IKEAPI_ADD = 0,
  IKEAPI_SETPARAMS = 1,
  IKEAPI_DELETE = 2,
  IKEAPI_CREATE_SA = 3,
  IKEAPI_DELETE_SA = 4,
  IKEAPI_USER_QUERY_REPLY = 6,
  IKEAPI_SET_XAUTH = 7,
  IKEAPI_XAUTH_QUERY_REPLY = 8,
  IKEAPI_USER_XAUTH_QUERY_REPLY = 9,
  IKEAPI_SET_CFGMODE = 10,
  IKEAPI_CFGMODE_QUERY_REPLY = 11,
  IKEAPI_DPD_TRIGGER_CHECK = 12,
  IKEAPI_CERTUSER_CHECK_REPLY = 13,
  IKEAPI_CERTUSER_QUERY_REPLY = 14,
  IKEAPI_NAT_T_PORTCHANGED = 15,
  IKEAPI_RENAME = 16,
  IKEAPI_REGISTER = 1000,
  IKEAPI_UNREGISTER = 1001,
};

// Reply codes of the daemon beyond 0..15.
#define IKEAPI_REPLY_SERVER_DIED 128
#define IKEAPI_REPLY_SERVER_ALIVE 129

// An IKE identity: its type and bytes (null and 0 for none).
struct ikeapi_identity {
  u32 type;
  const u8* data;
  u32 len;
};

// An SA record or key record as sa_created gets it: a zeroed block of the
// declared size (at most IKEAPI_SAREC_MAX), the element's bytes copied in.
struct ikeapi_block {
  u8* data;
  u32 len;
};
#define IKEAPI_SAREC_MAX 1024u
#define IKEAPI_SAREC_MIN 98u
#define IKEAPI_KEYREC_MIN 26u
// Slots of the key records (byte 5 of each record).
#define IKEAPI_KEY_AH_IN 0
#define IKEAPI_KEY_AH_OUT 1
#define IKEAPI_KEY_ESP_IN 2
#define IKEAPI_KEY_ESP_OUT 3
#define IKEAPI_NKEYS 4

// The user's table; any slot may be empty. Names are NUL-terminated texts
// of at most 63 characters; texts "in place" and blocks point into the
// reply and are valid for the call only.
struct ikeapi_callbacks {
  const char* version;
  void (*complete)(void* ctx, u32 func, const char* name, u32 result);
  void (*sa_created)(void* ctx, const char* name, const ikeapi_block* sa, const ikeapi_block keys[IKEAPI_NKEYS]);
  void (*sa_create_failed)(void* ctx, const char* name, u32 error);
  void (*sa_deleted)(void* ctx, const char* name, u32 said, u32 dirbits);
  void (*server_died)(void* ctx);
  void (*server_alive)(void* ctx);
  void (*xauth_query)(void* ctx, const char* name, const char* text);
  void (*xauth_complete)(void* ctx, const char* name, u32 value);
  void (*user_query)(void* ctx, const cmdbuf_inaddr* addr, const ikeapi_identity* id, u32 value);
  void (*user_changed)(void* ctx, const char* name, const cmdbuf_inaddr* addr);
  void (*reply6)(void* ctx, const char* name, u32 value);
  void (*user_xauth_query)(void* ctx, const char* name, const cmdbuf_inaddr* addr, const char* first,
                           const char* second, const char* third);
  void (*certuser_check)(void* ctx, const char* name, const cmdbuf_inaddr* addr, const ikeapi_identity* id,
                         u32 value, const u8* data, u32 len);
  void (*certuser_query)(void* ctx, const char* name, const cmdbuf_inaddr* addr, const ikeapi_identity* id,
                         u32 value);
  void (*cfgmode_callback)(void* ctx, const char* name, const cmdbuf_inaddr* a, const cmdbuf_inaddr* b);
  void (*cfgmode_query)(void* ctx, const char* name);
  void (*cfgmode_complete)(void* ctx, const char* name, u32 value);
  void (*dpd_got_ack)(void* ctx, const char* name);
};

// Hands a request to the daemon: negative when it cannot be handed over.
typedef int (*ikeapi_sendfunc)(void* ctx, const cmdbuf* buf);

#define IKEAPI_CLIENTNAME_MAX 32  // a name must be shorter

struct ikeapi_client {
  char* name;
  const ikeapi_callbacks* cbs;
  void* cbctx;
  ikeapi_sendfunc send;
  void* sendctx;
  int server_alive;
};

// Null on failure, with *err (when given) 3 (name too long), 4 (no memory),
// 7 (the register request could not be handed over) or 100 (no name or no
// send function).
ikeapi_client* ikeapi_generic_register(const char* name, const ikeapi_callbacks* cbs, void* cbctx,
                                       ikeapi_sendfunc send, void* sendctx, int* err);
// 0, or -1 when the unregister request could not be handed over or built;
// the record is released either way (the caller forgets the handle).
int ikeapi_generic_unregister(ikeapi_client* c);
// A reply of the daemon (length word, read position, elements; `len` bytes
// readable): 0, or -1 for a malformed one or an unknown reply code, in
// which case no callback ran.
int ikeapi_handle_reply(ikeapi_client* c, const void* buf, u32 len);

// Requests: 0 sent, 2 server not alive, 3 name too long, 4 no memory for
// the buffer, 7 send failed, 100 argument missing. Nothing is sent unless
// the result is 0 or 7.
u32 ikeapi_add_ex(ikeapi_client* c, const char* name, const cmdbuf_inaddr* local, const ikeapi_identity* localid,
                  const cmdbuf_inaddr* remote, const char* remotehost, const ikeapi_identity* remoteid,
                  u32 p1mode, const char* p1proposal, u32 keytype, const char* key, u32 flags,
                  const ikeapi_identity* p2localid, const ikeapi_identity* p2remoteid, const char* p2proposal,
                  const cmdbuf_inaddr* keepalive);
u32 ikeapi_setparams(ikeapi_client* c, u32 a, const char* text, u32 b);
u32 ikeapi_delete(ikeapi_client* c, const char* name);
u32 ikeapi_create_sa(ikeapi_client* c, const char* name);
// `reason` null: no reason element.
u32 ikeapi_delete_sa(ikeapi_client* c, const char* name, u32 said, u32 dirbits, const char* reason);
u32 ikeapi_user_query_reply(ikeapi_client* c, const ikeapi_identity* id, const char* text, u32 result);
u32 ikeapi_set_xauth(ikeapi_client* c, const char* name, const char* user, const char* password);
u32 ikeapi_xauth_query_reply(ikeapi_client* c, const char* name, u32 result);
u32 ikeapi_user_xauth_query_reply(ikeapi_client* c, const char* name, u32 result);
u32 ikeapi_set_cfgmode(ikeapi_client* c, const char* name, const cmdbuf_inaddr* client, const cmdbuf_inaddr* dns1,
                       const cmdbuf_inaddr* dns2);
u32 ikeapi_cfgmode_query_reply(ikeapi_client* c, const char* name, u32 result);
u32 ikeapi_dpd_trigger_check(ikeapi_client* c, const char* name);
u32 ikeapi_certuser_check_reply(ikeapi_client* c, const char* name, u32 result);
u32 ikeapi_certuser_query_reply(ikeapi_client* c, const char* name, u32 result);
u32 ikeapi_nat_t_portchanged(ikeapi_client* c, const char* name, const cmdbuf_inaddr* peer, u16 port);
u32 ikeapi_rename(ikeapi_client* c, const char* oldname, const char* newname);

// 1 when the server is not alive; 0 alive, else 2; a prepared buffer to
// the send function (0 or 7).
int ikeapi_serverisdead(const ikeapi_client* c);
u32 ikeapi_checkserver(const ikeapi_client* c);
u32 ikeapi_send_request(ikeapi_client* c, const cmdbuf* buf);

// Texts, each in a static buffer of its own (one result valid at a time).
const char* ikeerror2str(u32 code);
const char* ikeapierr2str(int code);
const char* ikeapifunc2str(int func);
const char* ipsec_delete_reason2str(u32 reason);
const char* ikenegstate(u32 state);
