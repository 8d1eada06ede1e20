// Stand-ins of the IPv6 firewall's forward targets until its forward rules
// are built: named targets with their addresses and a private copy of their
// rule set are kept; nothing is matched against them.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"
#include "rules/ipproto.h"

#include <cstring>

namespace {
struct fw_addr {
  fw_addr* next;
  u8 addr[16];
  u32 stale;
};
struct fw_target {
  fw_target* next;
  char* name;
  fw_addr* addrs;
  u32 nrules;
  ip6_forwardrule* rules;
};
struct ct_state {
  fw_target* targets;
};
void free_target(fw_target* t) {
  while (fw_addr* a = t->addrs) {
    t->addrs = a->next;
    dpenv_free(a);
  }
  dpenv_free(t->rules);
  dpenv_free(t->name);
  dpenv_free(t);
}
void ct_release(void* p) {
  auto* st = static_cast<ct_state*>(p);
  while (fw_target* t = st->targets) {
    st->targets = t->next;
    free_target(t);
  }
}
const dp_standin_owner ct_owner = {"ip6_ct", sizeof(ct_state), ct_release};
ct_state* need(datapipe* dp, const char* op) {
  if (!dp_standin_has(dp, nullptr, op, "ip6_ct")) return nullptr;
  return dp_standin_state<ct_state>(dp, &ct_owner);
}
fw_target** find(ct_state* st, const char* name) {
  fw_target** link = &st->targets;
  while (*link && strcmp((*link)->name, name)) link = &(*link)->next;
  return link;
}
fw_target* find_or_add(ct_state* st, const char* name) {
  fw_target** link = find(st, name);
  if (*link) return *link;
  auto* t = static_cast<fw_target*>(dpenv_malloc0(sizeof(fw_target)));
  if (!t) return nullptr;
  if (dp_standin_setstr(&t->name, name, 255) < 0) {
    dpenv_free(t);
    return nullptr;
  }
  *link = t;
  return t;
}
}  // namespace

namespace {
int add_addr(ct_state* st, const char* name, const u8* addr) {
  fw_target* t = find_or_add(st, name);
  if (!t) return -1;
  for (fw_addr* a = t->addrs; a; a = a->next)
    if (!memcmp(a->addr, addr, 16)) {
      a->stale = 0;
      return 0;
    }
  auto* a = static_cast<fw_addr*>(dpenv_malloc0(sizeof(fw_addr)));
  if (!a) return -1;
  memcpy(a->addr, addr, 16);
  a->next = t->addrs;
  t->addrs = a;
  return 0;
}
}  // namespace

int dp_ip6_ct_forward_add_addr(datapipe* dp, const char* name, const u8* addr) {
  dp_standin_log(__func__, dp, "%s %s", DP_STANDIN_TXT(name), DP_STANDIN_IP6(addr));
  ct_state* st = need(dp, __func__);
  if (!st || !name || !addr) return -1;
  return add_addr(st, name, addr);
}

int dp_ip6_ct_forward_change_begin(datapipe* dp, const char* name) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(name));
  ct_state* st = need(dp, __func__);
  if (!st || !name) return -1;
  if (fw_target* t = *find(st, name))
    for (fw_addr* a = t->addrs; a; a = a->next) a->stale = 1;
  return 0;
}

int dp_ip6_ct_forward_change_commit(datapipe* dp, const char* name) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(name));
  ct_state* st = need(dp, __func__);
  if (!st || !name) return -1;
  fw_target* t = *find(st, name);
  for (fw_addr** link = t ? &t->addrs : nullptr; link && *link;) {
    fw_addr* a = *link;
    if (a->stale) {
      *link = a->next;
      dpenv_free(a);
    } else {
      link = &a->next;
    }
  }
  return 0;
}

int dp_ip6_ct_forward_remove(datapipe* dp, const char* name) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(name));
  ct_state* st = need(dp, __func__);
  if (!st || !name) return -1;
  fw_target** link = find(st, name);
  if (!*link) return -1;
  fw_target* t = *link;
  *link = t->next;
  free_target(t);
  return 0;
}

int dp_ip6_ct_forward_set_ruleset(datapipe* dp, const char* name, const u8* addr, const ip6_forwardrule* set) {
  dp_standin_log(__func__, dp, "%s %s %u", DP_STANDIN_TXT(name), DP_STANDIN_IP6(addr), ip6_forwardrule_count(set));
  ct_state* st = need(dp, __func__);
  if (!st || !name || !addr || !set) return -1;
  fw_target* t = find_or_add(st, name);
  if (!t || add_addr(st, name, addr) < 0) {
    dpenv_errmsg("%s: ip6_ct: %s: add %s failed", dp->name ? dp->name : "datapipe", name, DP_STANDIN_IP6(addr));
    return -1;
  }
  // The tracking keeps its own copy of the whole set.
  if (dp_standin_setmem(reinterpret_cast<void**>(&t->rules), set, ip6_forwardrule_len(set)) < 0) {
    dpenv_errmsg("alloc ip6_forwardrule failed");
    return -1;
  }
  t->nrules = ip6_forwardrule_count(set);
  return 0;
}

int dp_ip6_ct_forward_count(datapipe* dp, const char* name, u32* nrules) {
  auto* st = dp_standin_find<ct_state>(dp, &ct_owner);
  fw_target* t = st && name ? *find(st, name) : nullptr;
  if (!t) return -1;
  int n = 0;
  for (fw_addr* a = t->addrs; a; a = a->next) n++;
  if (nrules) *nrules = t->nrules;
  return n;
}

