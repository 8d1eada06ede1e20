// The IKE API client. Requests are built fresh in a buffer of their own,
// handed to the user's send function and released; replies are decoded
// whole before the callback of their code runs, so a malformed reply
// changes nothing.
#include "vpn/ikeapi.h"

#include <cstdio>
#include <cstring>

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"

namespace {

// Below 0 until the first registration asks for a handle; debug() prints nothing while it is.
int debug_handle = -1;

// Takes the place of a null callback table, so c->cbs can be followed without a check and only its
// entries need one.
const ikeapi_callbacks no_callbacks = {};

void debug(const char* fmt, u32 code) {
  if (debug_handle >= 0) debugmsg(debug_handle, fmt, code);
}

// 63 characters pass and 64 are refused. strnlen stops at 64, so a longer name is not read to its
// end; a null name does not count as too long.
bool name_too_long(const char* name) { return name && strnlen(name, 64) >= 64; }

// Builds a request with `fill` behind the function code and sends it: 0,
// 7 (not handed over) or 4 (no buffer; nothing sent).
template <class Fill>
u32 send_new(ikeapi_client* c, u32 func, Fill&& fill) {
  // GFP_ATOMIC keeps the allocation from sleeping. When it fails the send function is not called.
  auto* b = static_cast<cmdbuf*>(kmalloc(sizeof(cmdbuf), GFP_ATOMIC));
  if (!b) {
    errmsg("malloc(%zu) failed", sizeof(cmdbuf));
    return IKEAPI_ERR_NOMEM;
  }
  cmdbuf_writer w = cmdbuf_start(b);
  cmdbuf_put_u32(&w, func);
  fill(&w);
  cmdbuf_finish(b, &w);
  debug("ikeapi: request %u", func);
  // The buffer is freed as soon as send returns, so the send function must be done with it or have
  // copied it by then. Only a negative return counts as a failure.
  const u32 r = c->send(c->sendctx, b) < 0 ? IKEAPI_ERR_SEND : IKEAPI_OK;
  kfree(b);
  return r;
}

// A request that needs the server; `name` (when checked) is the
// connection's and refused from 64 characters on, before the server.
template <class Fill>
u32 request(ikeapi_client* c, u32 func, const char* checked_name, Fill&& fill) {
  if (name_too_long(checked_name)) return IKEAPI_ERR_NAMETOOLONG;
  // This is where requests stop until the server has announced itself; registering and
  // unregistering call send_new directly and so pass it by.
  if (ikeapi_checkserver(c)) return IKEAPI_ERR_NOTALIVE;
  return send_new(c, func, fill);
}

// A missing identity still writes its two elements, type 0 and an empty block, so the elements
// behind it keep their positions.
void put_identity(cmdbuf_writer* w, const ikeapi_identity* id) {
  cmdbuf_put_u32(w, id ? id->type : 0);
  cmdbuf_put_block(w, id ? id->data : nullptr, id ? id->len : 0);
}

// The name and a result: the answers to the daemon's queries.
u32 name_and_result(ikeapi_client* c, u32 func, const char* name, u32 result) {
  // The null in place of a checked name switches off the length check for these answers.
  return request(c, func, nullptr, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_u32(w, result);
  });
}

// `checked` decides whether a name of 64 characters or more is refused or handed on to the writer.
u32 name_only(ikeapi_client* c, u32 func, const char* name, bool checked) {
  return request(c, func, checked ? name : nullptr, [&](cmdbuf_writer* w) { cmdbuf_put_string(w, name); });
}

// The SA record and key records of reply code 1.
struct sa_records {
  // Owns the copied records. The destructor frees them on every way out of sa_created, the failing
  // ones included; slots that stayed empty hold null, which kfree accepts.
  ikeapi_block sa{};
  ikeapi_block keys[IKEAPI_NKEYS]{};
  ~sa_records() {
    kfree(sa.data);
    for (ikeapi_block& k : keys) kfree(k.data);
  }
};

// A record copied from its element into a zeroed block of its declared
// size (capped): the checks see only the bytes copied. -1 malformed or no
// memory.
int copy_record(cmdbuf_reader* r, u32 min, bool key, ikeapi_block* out) {
  u32 declared, len;
  const u8* at;
  if (cmdbuf_get_u32(r, CMDBUF_T_U32, &declared) || cmdbuf_get_block(r, &at, &len)) return -1;
  // The declared size sets the allocation and the block's real length limits the copy. If 100
  // bytes are declared and 60 present, with the cap above both, the result is a 100-byte block
  // with 60 bytes filled, accepted only when min is at most 60.
  const u32 size = declared < IKEAPI_SAREC_MAX ? declared : IKEAPI_SAREC_MAX;
  const u32 copied = len < size ? len : size;
  if (copied < min) return -1;
  // The fixed fields read here reach up to at[7], so the minimum passed for key records must cover
  // at least 8 bytes.
  if (key) {
    // The key material at its offset, inside what was copied.
    const u32 off = get_be16(at), klen = get_be16(at + 6);
    // An offset of 8 with 16 key bytes needs 24 copied bytes. The byte at[5] is checked here
    // because sa_created uses it as an array index without looking again.
    if (u64(off) + klen > copied || at[5] >= IKEAPI_NKEYS) return -1;
  }
  // Zeroed memory matters for the part between copied and size, which the sender declared but did
  // not supply.
  u8* p = static_cast<u8*>(kzalloc(size, GFP_ATOMIC));
  if (!p) {
    errmsg("malloc(%zu) failed", size_t(size));
    return -1;
  }
  memcpy(p, at, copied);
  *out = {p, size};
  return 0;
}

// Reads the name, the SA record, a count and that many key records, and calls back only after all
// of them decoded. Any failure returns -1 and leaves the freeing to sa_records.
int sa_created(ikeapi_client* c, cmdbuf_reader* r) {
  char name[64];
  sa_records rec;
  u32 count;
  if (cmdbuf_get_string64(r, name) || copy_record(r, IKEAPI_SAREC_MIN, false, &rec.sa) ||
      cmdbuf_get_u32(r, CMDBUF_T_U32, &count))
    return -1;
  // A count that is 0 or negative as a signed number means no record; a
  // large one runs out of elements.
  for (s32 i = 0; i < s32(count); i++) {
    ikeapi_block k;
    // On failure k was not written and owns nothing, so returning here leaks nothing.
    if (copy_record(r, IKEAPI_KEYREC_MIN, true, &k)) return -1;
    ikeapi_block& slot = rec.keys[k.data[5]];
    // A second key record with the same index replaces the first, which must be freed before its
    // pointer is lost.
    kfree(slot.data);
    slot = k;
  }
  // The records are freed when this function returns, so the callback must copy whatever it wants
  // to keep.
  if (c->cbs->sa_created) c->cbs->sa_created(c->cbctx, name, &rec.sa, rec.keys);
  return 0;
}

// One flat record serves all the codes; which fields count depends on the code, and the rest stay
// zero from the caller's initialisation. Nothing here frees the pointers, so they are borrowed for
// the length of the callback.
struct reply_args {
  char name[64];
  u32 a, b;
  cmdbuf_inaddr addr, addr2;
  ikeapi_identity id;
  const char* s1;
  const char* s2;
  const char* s3;
  const u8* blk;
  u32 blklen;
};

int get_identity(cmdbuf_reader* r, ikeapi_identity* id) {
  return cmdbuf_get_u32(r, CMDBUF_T_U32, &id->type) || cmdbuf_get_block(r, &id->data, &id->len) ? -1 : 0;
}

// Decodes the elements of reply codes 0 and 2..15 into `a`: 0 or -1.
int decode(u32 code, cmdbuf_reader* r, reply_args* a) {
  char* n = a->name;
  // Each || chain runs left to right and stops at the first failure, so the order of the calls is
  // the order of the elements in the reply. It differs between codes: code 2 carries its number
  // before the name, code 6 after it.
  switch (code) {
    case 0:
      return cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a) || cmdbuf_get_u32(r, CMDBUF_T_U32, &a->b) ||
                     cmdbuf_get_string64(r, n)
                 ? -1
                 : 0;
    case 2:
      return cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a) || cmdbuf_get_string64(r, n) ? -1 : 0;
    case 3:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a) ||
                     cmdbuf_get_u32(r, CMDBUF_T_U32, &a->b)
                 ? -1
                 : 0;
    case 4:
      return cmdbuf_get_inaddr(r, &a->addr) || get_identity(r, &a->id) || cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a)
                 ? -1
                 : 0;
    case 5:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_inaddr(r, &a->addr) ? -1 : 0;
    case 6:
    case 8:
    case 12:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a) ? -1 : 0;
    case 7:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_string(r, &a->s1) ? -1 : 0;
    case 9:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_inaddr(r, &a->addr) || cmdbuf_get_string(r, &a->s1) ||
                     cmdbuf_get_string(r, &a->s2) || cmdbuf_get_string(r, &a->s3)
                 ? -1
                 : 0;
    case 10:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_inaddr(r, &a->addr) || cmdbuf_get_inaddr(r, &a->addr2) ? -1
                                                                                                              : 0;
    case 11:
    case 13:
      return cmdbuf_get_string64(r, n);
    case 14:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_inaddr(r, &a->addr) || get_identity(r, &a->id) ||
                     cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a) || cmdbuf_get_block(r, &a->blk, &a->blklen)
                 ? -1
                 : 0;
    case 15:
      return cmdbuf_get_string64(r, n) || cmdbuf_get_inaddr(r, &a->addr) || get_identity(r, &a->id) ||
                     cmdbuf_get_u32(r, CMDBUF_T_U32, &a->a)
                 ? -1
                 : 0;
  }
  // Reached for a code without a case above, so an unlisted code counts as malformed.
  return -1;
}

// Runs the callback of a decoded reply, or sends the automatic answer of a
// query nobody takes.
void dispatch(ikeapi_client* c, u32 code, const reply_args& a) {
  // Six queries, codes 4, 7, 9, 11, 14 and 15, are answered with IKEAPI_ERR_NOCALLBACK when their
  // callback is missing; the other replies are then dropped. These answers go through request(),
  // so they are sent only while the server is marked alive, and their result is ignored.
  const ikeapi_callbacks* cb = c->cbs;
  void* x = c->cbctx;
  const char* n = a.name;
  switch (code) {
    case 0:
      // The argument order is the callback's, not the reply's: code 0 arrives as number, number,
      // name, and the name is passed between the two.
      if (cb->complete) cb->complete(x, a.a, n, a.b);
      break;
    case 2:
      if (cb->sa_create_failed) cb->sa_create_failed(x, n, a.a);
      break;
    case 3:
      if (cb->sa_deleted) cb->sa_deleted(x, n, a.a, a.b);
      break;
    case 4:
      if (cb->user_query) cb->user_query(x, &a.addr, &a.id, a.a);
      else ikeapi_user_query_reply(c, &a.id, "", IKEAPI_ERR_NOCALLBACK);
      break;
    case 5:
      if (cb->user_changed) cb->user_changed(x, n, &a.addr);
      break;
    case 6:
      if (cb->reply6) cb->reply6(x, n, a.a);
      break;
    case 7:
      if (cb->xauth_query) cb->xauth_query(x, n, a.s1);
      else ikeapi_xauth_query_reply(c, n, IKEAPI_ERR_NOCALLBACK);
      break;
    case 8:
      if (cb->xauth_complete) cb->xauth_complete(x, n, a.a);
      break;
    case 9:
      if (cb->user_xauth_query) cb->user_xauth_query(x, n, &a.addr, a.s1, a.s2, a.s3);
      else ikeapi_user_xauth_query_reply(c, n, IKEAPI_ERR_NOCALLBACK);
      break;
    case 10:
      if (cb->cfgmode_callback) cb->cfgmode_callback(x, n, &a.addr, &a.addr2);
      break;
    case 11:
      if (cb->cfgmode_query) cb->cfgmode_query(x, n);
      else ikeapi_cfgmode_query_reply(c, n, IKEAPI_ERR_NOCALLBACK);
      break;
    case 12:
      if (cb->cfgmode_complete) cb->cfgmode_complete(x, n, a.a);
      break;
    case 13:
      if (cb->dpd_got_ack) cb->dpd_got_ack(x, n);
      break;
    case 14:
      if (cb->certuser_check) cb->certuser_check(x, n, &a.addr, &a.id, a.a, a.blk, a.blklen);
      else ikeapi_certuser_check_reply(c, n, IKEAPI_ERR_NOCALLBACK);
      break;
    case 15:
      if (cb->certuser_query) cb->certuser_query(x, n, &a.addr, &a.id, a.a);
      else ikeapi_certuser_query_reply(c, n, IKEAPI_ERR_NOCALLBACK);
      break;
  }
}

}  // namespace

// Checks the arguments, builds the client and announces it to the server; a client is returned
// only if send accepted the announcement. On failure the result is null and the reason is in *err,
// when the caller gave one.
ikeapi_client* ikeapi_generic_register(const char* name, const ikeapi_callbacks* cbs, void* cbctx,
                                       ikeapi_sendfunc send, void* sendctx, int* err) {
  int dummy;
  // With a local to point at, every path below can write *err without a check.
  if (!err) err = &dummy;
  if (debug_handle < 0) debug_gethandle_kept("ikeapi", &debug_handle);
  if (!name || !send) {
    *err = IKEAPI_ERR_ARGUMENT;
    return nullptr;
  }
  // The limit includes the NUL, so the longest accepted name has IKEAPI_CLIENTNAME_MAX - 1
  // characters.
  if (strnlen(name, IKEAPI_CLIENTNAME_MAX) >= IKEAPI_CLIENTNAME_MAX) {
    *err = IKEAPI_ERR_NAMETOOLONG;
    return nullptr;
  }
  auto* c = static_cast<ikeapi_client*>(kzalloc(sizeof(ikeapi_client), GFP_ATOMIC));
  if (!c) {
    errmsg("malloc(%zu) failed", sizeof(ikeapi_client));
    *err = IKEAPI_ERR_NOMEM;
    return nullptr;
  }
  // The client keeps its own copy of the name, so the caller's string may go away after the call.
  c->name = kstrdup(name, GFP_ATOMIC);
  if (!c->name) {
    errmsg("malloc(%zu) failed", strlen(name) + 1);
    kfree(c);
    *err = IKEAPI_ERR_NOMEM;
    return nullptr;
  }
  // The callback table is kept by pointer, not copied, so it has to outlive the client; the same
  // holds for whatever cbctx and sendctx point to if the functions use it.
  c->cbs = cbs ? cbs : &no_callbacks;
  c->cbctx = cbctx;
  c->send = send;
  c->sendctx = sendctx;
  // Set only when both user callbacks are there; one alone gives 0.
  const u32 users = c->cbs->user_query && c->cbs->user_changed ? 1 : 0;
  // Goes through send_new because request() would refuse it: server_alive is still 0 in the zeroed
  // record.
  const u32 r = send_new(c, IKEAPI_REGISTER, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_u32(w, users);
  });
  if (r != IKEAPI_OK) {
    kfree(c->name);
    kfree(c);
    *err = int(r);
    return nullptr;
  }
  *err = 0;
  return c;
}

int ikeapi_generic_unregister(ikeapi_client* c) {
  if (!c) return -1;
  // Sent without asking whether the server is alive. There is no lock or reference count on the
  // client, so no reply or request may still be using it when it is freed below.
  const u32 r = send_new(c, IKEAPI_UNREGISTER, [](cmdbuf_writer*) {});
  // Released whatever the answer: the only caller forgets the handle.
  kfree(c->name);
  kfree(c);
  return r == IKEAPI_OK ? 0 : -1;
}

// Decodes one reply and runs its callback before returning. 0 means the reply was well formed,
// even if nobody took it; -1 means a null client, a malformed reply or an unknown code.
int ikeapi_handle_reply(ikeapi_client* c, const void* buf, u32 len) {
  cmdbuf_reader r;
  u32 code;
  if (!c || !cmdbuf_reader_init(&r, buf, len) || cmdbuf_get_u32(&r, CMDBUF_T_U32, &code)) return -1;
  debug("ikeapi: reply %u", code);
  if (code == IKEAPI_REPLY_SERVER_DIED || code == IKEAPI_REPLY_SERVER_ALIVE) {
    const int alive = code == IKEAPI_REPLY_SERVER_ALIVE;
    const int was = c->server_alive;
    // Stored before the callback runs, so a server_alive callback can send requests at once. Pairs
    // with the READ_ONCE in ikeapi_serverisdead, which takes no lock.
    WRITE_ONCE(c->server_alive, alive);
    // Only a change is reported: a second alive notice in a row finds was equal to alive and calls
    // nothing.
    if (was != alive) {
      auto fn = alive ? c->cbs->server_alive : c->cbs->server_died;
      if (fn) fn(c->cbctx);
    }
    return 0;
  }
  if (code > 15) return -1;
  // Code 1 has its own path because its records are allocated copies that must be freed, which
  // reply_args does not do.
  if (code == 1) return sa_created(c, &r);
  reply_args a{};
  if (decode(code, &r, &a)) return -1;
  dispatch(c, code, a);
  return 0;
}

u32 ikeapi_add_ex(ikeapi_client* c, const char* name, const cmdbuf_inaddr* local, const ikeapi_identity* localid,
                  const cmdbuf_inaddr* remote, const char* remotehost, const ikeapi_identity* remoteid,
                  u32 p1mode, const char* p1proposal, u32 keytype, const char* key, u32 flags,
                  const ikeapi_identity* p2localid, const ikeapi_identity* p2remoteid, const char* p2proposal,
                  const cmdbuf_inaddr* keepalive) {
  // The order of the puts is the message format. The keepalive element is left out entirely when
  // the pointer is null or the family is not 2, so it has to stay last.
  return request(c, IKEAPI_ADD, name, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_inaddr(w, local);
    put_identity(w, localid);
    cmdbuf_put_inaddr(w, remote);
    cmdbuf_put_string(w, remotehost);
    put_identity(w, remoteid);
    cmdbuf_put_u32(w, p1mode);
    cmdbuf_put_string(w, p1proposal);
    cmdbuf_put_u32(w, keytype);
    cmdbuf_put_string(w, key);
    cmdbuf_put_u32(w, flags);
    put_identity(w, p2localid);
    put_identity(w, p2remoteid);
    cmdbuf_put_string(w, p2proposal);
    // The keepalive address is IPv4 only.
    if (keepalive && keepalive->family == 2) cmdbuf_put_ipv4(w, keepalive->addr);
  });
}

u32 ikeapi_setparams(ikeapi_client* c, u32 a, const char* text, u32 b) {
  return request(c, IKEAPI_SETPARAMS, nullptr, [&](cmdbuf_writer* w) {
    cmdbuf_put_u32(w, a);
    cmdbuf_put_string(w, text);
    cmdbuf_put_u32(w, b);
  });
}

u32 ikeapi_delete(ikeapi_client* c, const char* name) { return name_only(c, IKEAPI_DELETE, name, true); }

u32 ikeapi_create_sa(ikeapi_client* c, const char* name) { return name_only(c, IKEAPI_CREATE_SA, name, true); }

u32 ikeapi_delete_sa(ikeapi_client* c, const char* name, u32 said, u32 dirbits, const char* reason) {
  return request(c, IKEAPI_DELETE_SA, name, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_u32(w, said);
    cmdbuf_put_u32(w, dirbits);
    // A null reason leaves the element out rather than sending an empty one, which works only
    // because it comes last.
    if (reason) cmdbuf_put_string(w, reason);
  });
}

u32 ikeapi_user_query_reply(ikeapi_client* c, const ikeapi_identity* id, const char* text, u32 result) {
  return request(c, IKEAPI_USER_QUERY_REPLY, nullptr, [&](cmdbuf_writer* w) {
    put_identity(w, id);
    cmdbuf_put_string(w, text);
    cmdbuf_put_u32(w, result);
  });
}

u32 ikeapi_set_xauth(ikeapi_client* c, const char* name, const char* user, const char* password) {
  return request(c, IKEAPI_SET_XAUTH, nullptr, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_string(w, user);
    cmdbuf_put_string(w, password);
  });
}

u32 ikeapi_xauth_query_reply(ikeapi_client* c, const char* name, u32 result) {
  return name_and_result(c, IKEAPI_XAUTH_QUERY_REPLY, name, result);
}

u32 ikeapi_user_xauth_query_reply(ikeapi_client* c, const char* name, u32 result) {
  return name_and_result(c, IKEAPI_USER_XAUTH_QUERY_REPLY, name, result);
}

u32 ikeapi_set_cfgmode(ikeapi_client* c, const char* name, const cmdbuf_inaddr* client, const cmdbuf_inaddr* dns1,
                       const cmdbuf_inaddr* dns2) {
  return request(c, IKEAPI_SET_CFGMODE, nullptr, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_inaddr(w, client);
    cmdbuf_put_inaddr(w, dns1);
    cmdbuf_put_inaddr(w, dns2);
  });
}

u32 ikeapi_cfgmode_query_reply(ikeapi_client* c, const char* name, u32 result) {
  return name_and_result(c, IKEAPI_CFGMODE_QUERY_REPLY, name, result);
}

u32 ikeapi_dpd_trigger_check(ikeapi_client* c, const char* name) {
  return name_only(c, IKEAPI_DPD_TRIGGER_CHECK, name, false);
}

u32 ikeapi_certuser_check_reply(ikeapi_client* c, const char* name, u32 result) {
  return name_and_result(c, IKEAPI_CERTUSER_CHECK_REPLY, name, result);
}

u32 ikeapi_certuser_query_reply(ikeapi_client* c, const char* name, u32 result) {
  return name_and_result(c, IKEAPI_CERTUSER_QUERY_REPLY, name, result);
}

u32 ikeapi_nat_t_portchanged(ikeapi_client* c, const char* name, const cmdbuf_inaddr* peer, u16 port) {
  // Tested before request(), so a null peer gives the argument error even when the server is dead.
  if (!peer) return IKEAPI_ERR_ARGUMENT;
  return request(c, IKEAPI_NAT_T_PORTCHANGED, nullptr, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, name);
    cmdbuf_put_inaddr(w, peer);
    cmdbuf_put_port(w, port);
  });
}

u32 ikeapi_rename(ikeapi_client* c, const char* oldname, const char* newname) {
  return request(c, IKEAPI_RENAME, nullptr, [&](cmdbuf_writer* w) {
    cmdbuf_put_string(w, oldname);
    cmdbuf_put_string(w, newname);
  });
}

// Also 1 between registering and the first alive notice, since the client record starts zeroed.
int ikeapi_serverisdead(const ikeapi_client* c) { return READ_ONCE(c->server_alive) ? 0 : 1; }

u32 ikeapi_checkserver(const ikeapi_client* c) { return ikeapi_serverisdead(c) ? IKEAPI_ERR_NOTALIVE : IKEAPI_OK; }

u32 ikeapi_send_request(ikeapi_client* c, const cmdbuf* buf) {
  // Sends a buffer the caller has built and finished. Unlike request() it checks neither the
  // server nor a name, and the buffer stays the caller's to free.
  return c->send(c->sendctx, buf) < 0 ? IKEAPI_ERR_SEND : IKEAPI_OK;
}

const char* ikeerror2str(u32 code) {
  // The text lives in one static buffer per function, so the next call overwrites it and two
  // results cannot be used in the same print. A code of 24 gives "IKE-Error 0x18".
  static char buf[32];
  snprintf(buf, sizeof buf, "IKE-Error 0x%x", code);
  return buf;
}

const char* ikeapierr2str(int code) {
  // The longest text, with -2147483648, takes 24 characters and a NUL, which fits in 32.
  static char buf[32];
  snprintf(buf, sizeof buf, "IKEAPI-Error %d", code);
  return buf;
}

const char* ikeapifunc2str(int func) {
  static char buf[32];
  snprintf(buf, sizeof buf, "IKEAPI-Func %d", func);
  return buf;
}

const char* ipsec_delete_reason2str(u32 reason) {
  static constexpr const char* texts[] = {
      "",           "Lifetime expired",   "Transfer volume expired", "IKE server",  "Decapsulation error",
      "IP address change", "IKE server is back", "Datapipe flush",   "Manual disconnect",
      "Dead Peer Detection", "Outdated SA",  "Add SA failure",  "SA loss"};
  // The table is indexed by the reason code, so its order must not change: 9 gives "Dead Peer
  // Detection". Codes from 13 on get an empty string, not null.
  return reason < sizeof texts / sizeof texts[0] ? texts[reason] : "";
}

const char* ikenegstate(u32 state) {
  static constexpr const char* texts[] = {"not active", "waiting", "in progress", "ready"};
  // The 4 is the table's length written out and has to grow with it.
  return state < 4 ? texts[state] : "unknown state";
}
