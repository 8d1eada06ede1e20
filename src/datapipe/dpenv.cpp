// The datapipe environment: host services, messages and memory of the
// datapipe code, object caches, the module registry and product texts.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "rules/ipaccess.h"
#include "rules/tez_clfy.h"
#include "support/cratelimit.h"

// Set by dpenv_init and null again after a failed start or dpenv_exit. The helpers in this code
// test it first, so without an environment messages are dropped and allocations return null.
dpenv_table* dpenv = nullptr;

dp_productinfo_t dp_productinfo = {
    "0000000000",  // serial number
    "1",           // hardware version
    "1.0.0",       // software version
    "1.0",         // bootrom version
    "knoltbox",    // model number
};

// The null pointer means "not created yet". dpenv_create_caches fills it in and
// dpenv_destroy_caches clears it, so the same static objects serve one start after another.
dpenv_cache dp_cache_datapipe = {"datapipe", sizeof(datapipe), nullptr};
dpenv_cache dp_cache_mod = {"datapipe_mod", sizeof(dpmod), nullptr};
dpenv_cache dp_cache_notifier = {"datapipe_notifier", sizeof(datapipe_notifier), nullptr};
dpenv_cache dp_cache_flow = {"datapipe_flow", sizeof(datapipe_flow), nullptr};
dpenv_cache dp_cache_enotifier = {"datapipe_enotifier", sizeof(datapipe_enotifier), nullptr};
dpenv_cache dp_cache_pa_session = {"datapipe_pa_session", sizeof(datapipe_pa_session), nullptr};

namespace {

// The null at the end stops the walks over this list. A cache that is not listed here is not
// created at start, and allocating from it would fail.
dpenv_cache* const dp_caches[] = {
    &dp_cache_datapipe, &dp_cache_mod,        &dp_cache_notifier,   &dp_cache_flow,
    &dp_cache_enotifier, &dp_cache_pa_session, nullptr,
};

constexpr size_t DP_MSGBUF = 512;

enum class Print { err, debug, info };

// Picks the host's print function, or null while there is no environment. The host may also leave
// a function unset, so callers must test the result.
void (*printer(Print which))(const char*) {
  if (!dpenv) return nullptr;
  switch (which) {
    case Print::err:
      return dpenv->errprint;
    case Print::debug:
      return dpenv->debugprint;
    case Print::info:
      return dpenv->infoprint;
  }
  return nullptr;
}

// One message line: prefix and text in a 512-byte buffer (cut to fit),
// handed to the print function. Without a buffer the message is dropped.
__attribute__((format(printf, 3, 0))) void dp_vmessage(Print which, const char* prefix, const char* fmt,
                                                       va_list ap) {
  // Looked up before the buffer is allocated, so a message nobody can print costs no memory.
  void (*print)(const char*) = printer(which);
  if (!print) return;
  // GFP_ATOMIC allocates without sleeping, so messages can also come from code that must not
  // sleep.
  char* buf = static_cast<char*>(kmalloc(DP_MSGBUF, GFP_ATOMIC));
  if (!buf) return;
  size_t n = strlen(prefix);
  // A prefix of 512 characters or more is cut to 511, which leaves vsnprintf one byte for the
  // terminator and no text.
  if (n >= DP_MSGBUF) n = DP_MSGBUF - 1;
  memcpy(buf, prefix, n);
  buf[n] = 0;
  // The prefix uses up part of the line: "ERROR: " takes 7 bytes, leaving 505, that is 504
  // characters of text and the terminator.
  vsnprintf(buf + n, DP_MSGBUF - n, fmt, ap);
  // The buffer is freed right after this call, so a print function that wants to keep the text
  // must copy it.
  print(buf);
  kfree(buf);
}

const char* modname(const dpmod* mod) { return mod->desc && mod->desc->name ? mod->desc->name : "?"; }
const char* pipename(const dpmod* mod) { return mod->dp && mod->dp->name ? mod->dp->name : "?"; }

// "<tag>: <pipe>: <module>: " or "<tag>: " without an instance.
void modprefix(char* buf, size_t size, const char* tag, const dpmod* mod) {
  // The tag brings its own colon and blank: "ERROR: " with pipe "patapipe" and module
  // "ipfraginput" gives "ERROR: patapipe: ipfraginput: ".
  if (mod)
    snprintf(buf, size, "%s%s: %s: ", tag, pipename(mod), modname(mod));
  else
    snprintf(buf, size, "%s", tag);
}

// Objects get no initial values from the cache, and dpenv_cache_alloc does not clear them either,
// so whoever allocates one has to set its fields.
void empty_ctor(void*) {}

void setproduct(char* field, const char* text) {
  // Null empties the field. strncpy writes no terminator when the text fills the space, so the
  // last byte is set by hand: with a 32-byte field, a text of 40 characters keeps its first 31.
  if (!text) text = "";
  strncpy(field, text, DP_PRODUCTINFO_LEN - 1);
  field[DP_PRODUCTINFO_LEN - 1] = 0;
}

// Drops the class references of the registered descriptors before `upto`
// (all with null), in registry order: a class's exit runs at its last one.
void put_classes(dp_module_struct* upto) {
  for (dp_module_struct* d = dpenv->modules; d && d != upto; d = d->next) {
    dp_modclass* c = d->modclass;
    if (!c) continue;
    // Mirrors the increment in dpenv_init, one per descriptor. For a class shared by four modules
    // the count goes 4, 3, 2, 1, 0 and exit runs at the fourth.
    if (atomic_dec_return(&c->refcnt) == 0 && c->exit) c->exit();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages.

void dpenv_errmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dp_vmessage(Print::err, "ERROR: ", fmt, ap);
  va_end(ap);
}

// The number of suppressed messages is reported just before the next one that the limit lets
// through, so the reader learns of the gap at that point.
void dpenv_errmsg_limited(struct cmsglimit* limit, const char* fmt, ...) {
  u32 suppressed = 0;
  if (!cmsglimit_allow(limit, &suppressed)) return;
  if (suppressed) dpenv_errmsg("%u similar messages suppressed", suppressed);
  va_list ap;
  va_start(ap, fmt);
  // The arguments are now a va_list, which cannot be passed on to dpenv_errmsg, so its call is
  // repeated here.
  dp_vmessage(Print::err, "ERROR: ", fmt, ap);
  va_end(ap);
}

void dpenv_infomsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dp_vmessage(Print::info, "", fmt, ap);
  va_end(ap);
}

void dpenv_notice(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dp_vmessage(Print::info, "", fmt, ap);
  va_end(ap);
}

namespace {

// A module's line: its prefix (tag, pipe and module), then the text.
__attribute__((format(printf, 4, 0))) void dpmod_vmessage(Print kind, const char* tag, dpmod* mod, const char* fmt, va_list ap) {
  char prefix[DP_MSGBUF];
  modprefix(prefix, sizeof prefix, tag, mod);
  dp_vmessage(kind, prefix, fmt, ap);
}

}  // namespace

void dpmod_errmsg(dpmod* mod, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dpmod_vmessage(Print::err, "ERROR: ", mod, fmt, ap);
  va_end(ap);
}

void dpmod_debugmsg(dpmod* mod, const char* fmt, ...) {
  // The level is stored in the module, so without a module there is nothing to check and the
  // message is dropped. dpmod_errmsg, in contrast, accepts null and leaves out the names.
  if (!mod || !mod->debug) return;
  va_list ap;
  va_start(ap, fmt);
  dpmod_vmessage(Print::debug, "DEBUG: ", mod, fmt, ap);
  va_end(ap);
}

void dpmod_trace(dpmod* mod, const char* fmt, ...) {
  // Traces use the same print function as debug messages but have a level of their own, so either
  // can be on without the other.
  if (!mod || !mod->trace) return;
  va_list ap;
  va_start(ap, fmt);
  dpmod_vmessage(Print::debug, "TRACE: ", mod, fmt, ap);
  va_end(ap);
}

void dpmod_notice(dpmod* mod, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dpmod_vmessage(Print::info, "", mod, fmt, ap);
  va_end(ap);
}

void dpmod_infomsg(dpmod* mod, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dpmod_vmessage(Print::info, "", mod, fmt, ap);
  va_end(ap);
}

void dpmod_bugmsg(dpmod* mod, const char* fmt, ...) {
  // Formatted on the stack: a broken invariant must be reported even when
  // memory is gone.
  char buf[DP_MSGBUF];
  modprefix(buf, sizeof buf, "BUG: ", mod);
  // modprefix ends its text inside the buffer, so n is at most 511 and vsnprintf has at least one
  // byte left.
  size_t n = strlen(buf);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  va_end(ap);
  // Goes straight to printk and not through errprint, so it also works before dpenv_init and after
  // dpenv_exit.
  printk(KERN_CRIT "%s\n", buf);
  warn_slowpath(__FILE__, __LINE__, "%s\n", buf);
  // The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
  // format.
  panic("%s", buf);
}

void dp_debugmsg(datapipe* dp, const char* fmt, ...) {
  if (!dp || !dp->debug) return;
  char prefix[DP_MSGBUF];
  snprintf(prefix, sizeof prefix, "DEBUG: %s: ", dp->name ? dp->name : "?");
  va_list ap;
  va_start(ap, fmt);
  dp_vmessage(Print::debug, prefix, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------
// Memory.

void* dpenv_malloc(size_t size) { return dpenv && dpenv->malloc ? dpenv->malloc(size) : nullptr; }

void* dpenv_malloc0(size_t size) {
  void* p = dpenv_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

// A null text gives null without an allocation; the copied length includes the terminator.
char* dpenv_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(dpenv_malloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

// Needs the environment that supplied the memory: once dpenv is null the call does nothing, so
// blocks must be given back before dpenv_exit.
void dpenv_free(void* p) {
  if (p && dpenv && dpenv->free) dpenv->free(p);
}

void* dpmod_malloc(dpmod* mod, size_t size) {
  void* p = dpenv_malloc(size);
  if (!p) dpmod_errmsg(mod, "malloc(%d) failed", int(size));
  return p;
}

void* dpmod_malloc0(dpmod* mod, size_t size) {
  void* p = dpmod_malloc(mod, size);
  if (p) memset(p, 0, size);
  return p;
}

char* dpmod_strdup(dpmod* mod, const char* text) {
  char* p = dpenv_strdup(text);
  // A null text ends up here too, reported as "strdup((null)) failed".
  if (!p) dpmod_errmsg(mod, "strdup(%s) failed", text ? text : "(null)");
  return p;
}

void dpmod_free(dpmod*, void* p) { dpenv_free(p); }

// ---------------------------------------------------------------------------
// Object caches.

int dpenv_create_caches(dpenv_cache* const* table) {
  // Goes on after a failure and returns -1 at the end, so some caches may exist then and the
  // caller has to destroy them. Caches that already exist are skipped.
  int rc = 0;
  for (; table && *table; ++table) {
    dpenv_cache* c = *table;
    if (c->cache) continue;
    c->cache = kmem_cache_create(c->name, c->size, 0, 0, empty_ctor);
    if (!c->cache) rc = -1;
  }
  return rc;
}

void dpenv_destroy_caches(dpenv_cache* const* table) {
  for (; table && *table; ++table) {
    dpenv_cache* c = *table;
    if (!c->cache) continue;
    kmem_cache_destroy(c->cache);
    // Cleared so that the next start creates the cache again and a second destroy passes over it.
    c->cache = nullptr;
  }
}

void* dpenv_cache_alloc(dpenv_cache* cache) {
  // A cache that was never created is treated like exhausted memory: null, with an error message.
  void* p = cache && cache->cache ? kmem_cache_alloc(cache->cache, GFP_ATOMIC) : nullptr;
  if (!p)
    dpenv_errmsg("dpenv_cache_alloc(%s,%lu) failed", cache ? cache->name : "(null)",
                 cache ? static_cast<unsigned long>(cache->size) : 0ul);
  return p;
}

void dpenv_cache_free(dpenv_cache* cache, void* obj) {
  if (obj && cache && cache->cache) kmem_cache_free(cache->cache, obj);
}

// ---------------------------------------------------------------------------
// Registry, start and end.

int dpenv_register_module(dp_module_struct* desc) {
  if (!dpenv || !desc) return -1;
  // Walks the addresses of the next pointers, so appending to an empty list needs no special case.
  // New descriptors go to the end, which makes the registration order the order in which classes
  // start.
  dp_module_struct** link = &dpenv->modules;
  for (; *link; link = &(*link)->next)
    if (*link == desc) return 0;
  // Descriptors outlive the environment and may still hold the link from an earlier start.
  desc->next = nullptr;
  *link = desc;
  return 0;
}

int dpenv_init(dpenv_table* table) {
  if (!table) return -1;
  // Set before anything else, because the registration, the error messages and the memory
  // functions below go through it.
  dpenv = table;
  spin_lock_init(&table->lock);
  table->modules = nullptr;
  table->datapipes = nullptr;

  if (dpenv_create_caches(dp_caches) < 0) {
    // Nothing is registered; the caches that were made go again, since no
    // exit follows a failed start.
    dpenv_destroy_caches(dp_caches);
    dpenv = nullptr;
    return -1;
  }
  // The result is only remembered here; it is judged after the classes have started, so both kinds
  // of failure share the cleanup at the end.
  bool access_up = ipaccess_init() >= 0;

  for (auto* word : dp_registry_table) dpenv_register_module(*word);

  dp_module_struct* failed = nullptr;
  for (dp_module_struct* d = dpenv->modules; d; d = d->next) {
    dp_modclass* c = d->modclass;
    if (!c) continue;
    // Only the first reference starts the class: with two modules sharing one, init runs at count
    // 1 and the second module just raises it to 2.
    if (atomic_inc_return(&c->refcnt) == 1 && c->init && c->init() < 0) {
      dpenv_errmsg("dpenv_init: init_class for \"%s\" failed", d->name);
      atomic_dec(&c->refcnt);  // its init failed: no exit for it
      // Marks where put_classes must stop: this descriptor and those after it hold no reference.
      // It stays null when only ipaccess_init failed, and then all references are dropped.
      failed = d;
      break;
    }
  }
  if (!failed && access_up) return 0;

  // A failed start gets no exit: what did start stops again here, so that
  // no class, rule-engine cache or framework cache outlives it.
  put_classes(failed);
  if (access_up) ipaccess_exit();
  dpenv_destroy_caches(dp_caches);
  // Comes last, since put_classes still reads the module list through it.
  dpenv = nullptr;
  return -1;
}

// Takes things down from user to used: pipes first, then filters and tables, then classes, the
// rule engine and the caches. Without an environment it returns 0 at once.
int dpenv_exit() {
  if (!dpenv) return 0;
  // Takes the list head each round and so relies on dp_destroy unlinking the pipe. A refusal ends
  // the loop, which would otherwise try the same pipe forever.
  while (dpenv->datapipes) {
    if (dp_destroy(dpenv->datapipes) < 0) break;
  }
  // The sets have to go before ipaccess_exit below shuts down the rule engine they belong to.
  if (dpenv->global_input_filter) ipaccess_destroy_set(dpenv->global_input_filter);
  dpenv->global_input_filter = nullptr;
  if (dpenv->global_output_filter) ipaccess_destroy_set(dpenv->global_output_filter);
  dpenv->global_output_filter = nullptr;
  // The classifier's shared address tables, now that no pipe's rules use them.
  tez_clfy_tables_exit();
  put_classes(nullptr);
  ipaccess_exit();
  dpenv_destroy_caches(dp_caches);
  dpenv = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Product texts.

void dpenv_set_serial_number(const char* text) { setproduct(dp_productinfo.serial_number, text); }
void dpenv_set_hardware_version(const char* text) { setproduct(dp_productinfo.hardware_version, text); }
void dpenv_set_software_version(const char* text) { setproduct(dp_productinfo.software_version, text); }
void dpenv_set_bootrom_version(const char* text) { setproduct(dp_productinfo.bootrom_version, text); }
void dpenv_set_modelnumber(const char* text) { setproduct(dp_productinfo.modelnumber, text); }

// ---------------------------------------------------------------------------
// Global filters, walks.

void dpenv_set_global_input_filter(ipaccessset* set) {
  // Without an environment the set is not taken over and stays with the caller. Otherwise the
  // environment owns it and destroys it when it is replaced or at dpenv_exit; null just removes
  // the old one.
  if (!dpenv) return;
  if (dpenv->global_input_filter) ipaccess_destroy_set(dpenv->global_input_filter);
  dpenv->global_input_filter = set;
}

void dpenv_set_global_output_filter(ipaccessset* set) {
  if (!dpenv) return;
  if (dpenv->global_output_filter) ipaccess_destroy_set(dpenv->global_output_filter);
  dpenv->global_output_filter = set;
}

// The set still belongs to the environment, so the pointer is good only until the filter is
// replaced or the environment ends.
ipaccessset* dpenv_get_global_input_filter() { return dpenv ? dpenv->global_input_filter : nullptr; }
ipaccessset* dpenv_get_global_output_filter() { return dpenv ? dpenv->global_output_filter : nullptr; }

void dpenv_set_fw_logfunction(void (*func)(const char* text)) {
  if (dpenv) dpenv->fw_logfunction = func;
}

int dpenv_walk_datapipes(int (*func)(datapipe* dp, void* a, void* b, void* c), void* a, void* b, void* c) {
  if (!dpenv || !func) return 0;
  for (datapipe* dp = dpenv->datapipes; dp;) {
    // Read before the call, so func may destroy the pipe it is given, but not the one after it.
    datapipe* next = dp->next;
    int rc = func(dp, a, b, c);
    // Any value other than 0 stops the walk and becomes its result, so a callback can use it to
    // say "found" or to report an error.
    if (rc) return rc;
    dp = next;
  }
  return 0;
}

int dpenv_poll() { return 0; }
