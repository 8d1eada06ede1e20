// Classifier rules: the record, its keyword language and printed form,
// normalisation, copies, and the shared MAC and destination tables.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "rules/ipaccess.h"
#include "rules/ipproto.h"
#include "rules/tez_clfy_priv.h"
#include "support/tcclass.h"

// Holds the heads of the two table lists and the counter that gives rules their ids. Below, the
// heads are changed under `tables_lock`, while ids are drawn atomically without it.
tezclfy_glob_t tezclfy_glob;

const dhcp_env tez_clfy_dhcp_env = {"tez_clfy", dpenv_malloc, dpenv_free, dpenv_errmsg};

namespace {

// Null until tez_clfy_set_devops is called. The acquire loads pair with the exchange there, so a
// reader that sees the pointer also sees the filled structure behind it.
std::atomic<const tez_clfy_devops*> devops_now{nullptr};

// Without device operations the answer is -1, the value tez_clfy_alloc starts with, so a rule
// naming a device can be parsed before any are set.
int ifindex_by_name(const char* name) {
  const tez_clfy_devops* ops = devops_now.load(std::memory_order_acquire);
  return ops && ops->ifindex_by_name ? ops->ifindex_by_name(name) : -1;
}

// ---------------------------------------------------------------------------
// Tables. The lists only grow (tables live as long as the module) and
// are walked and appended under one lock; entries have the table's lock.

DEFINE_SPINLOCK(tables_lock);

// Names are kept to 15 characters; a longer name given finds the table
// its cut form made, never a new one at every use.
bool name_is(const char* stored, const char* name) {
  return strncmp(stored, name, TEZ_CLFY_TABNAME_LEN - 1) == 0;
}

void store_name(char* stored, const char* name) {
  strncpy(stored, name, TEZ_CLFY_TABNAME_LEN - 1);
  // strncpy writes no terminator when the name fills all the bytes it may copy.
  stored[TEZ_CLFY_TABNAME_LEN - 1] = '\0';
}

// Makes an empty table with room for four entries of `entry` bytes each, or returns null with
// nothing left allocated. The table is not yet in any list; its `next` is null from the zeroed
// allocation.
template <typename T>
T* table_new(const char* name, size_t entry) {
  T* t = static_cast<T*>(dpenv_malloc0(sizeof(T)));
  if (!t) return nullptr;
  void* a = dpenv_malloc0(4 * entry);
  if (!a) {
    dpenv_free(t);
    return nullptr;
  }
  spin_lock_init(&t->lock);
  store_name(t->name, name);
  t->capacity = 4;
  // The two table types differ in the name of their array: one has `addr`, six bytes per MAC, the
  // other `entry`. The element type must have the size the caller passed as `entry`.
  if constexpr (requires(T x) { x.addr; })
    t->addr = static_cast<u8(*)[6]>(a);
  else
    t->entry = static_cast<tez_clfy_ipaddr*>(a);
  return t;
}

// The table is used after the lock is released. That holds because entries leave the lists only in
// tez_clfy_tables_exit.
template <typename T>
T* table_find(T* head, const char* name) {
  SpinLockBh g(&tables_lock);
  for (T* t = head; t; t = t->next)
    if (name_is(t->name, name)) return t;
  return nullptr;
}

// Returns the named table, making it on first use; null for a null name or when memory runs out.
// The new table is allocated outside the lock, so a second look under the lock decides whether it
// is still needed.
template <typename T>
T* table_find_or_create(T** head, const char* name, size_t entry) {
  if (!name) return nullptr;
  if (T* t = table_find(*head, name)) return t;
  T* fresh = table_new<T>(name, entry);
  if (!fresh) return nullptr;
  spin_lock_bh(&tables_lock);
  T** pp = head;
  // Ends on the table's link or on the null link at the tail, so the same walk finds a table made
  // meanwhile and the place to append.
  for (; *pp; pp = &(*pp)->next)
    if (name_is((*pp)->name, name)) break;
  T* found = *pp;
  if (!found) *pp = fresh;
  spin_unlock_bh(&tables_lock);
  if (found) {
    // Another caller made it between the two looks.
    if constexpr (requires(T x) { x.addr; })
      dpenv_free(fresh->addr);
    else
      dpenv_free(fresh->entry);
    dpenv_free(fresh);
    return found;
  }
  return fresh;
}

// Makes room for one more entry (table lock held; atomic allocation).
template <typename E>
int table_grow(E** array, u32 count, u32* capacity) {
  // Called before the count is raised: with four of four entries used, the array grows to eight.
  // `E` may itself be an array, as for MAC addresses.
  if (count < *capacity) return 0;
  // On failure the old array and capacity stay as they were. On success the old array is freed at
  // once, which is why readers of the entries must hold the table lock.
  E* a = static_cast<E*>(dpenv_malloc0(sizeof(E) * (*capacity + 4)));
  if (!a) return -1;
  memcpy(a, *array, sizeof(E) * count);
  dpenv_free(*array);
  *array = a;
  *capacity += 4;
  return 0;
}

bool covers4(const tez_clfy_ipaddr& e, be32 addr) {
  be32 a, m;
  memcpy(&a, e.addr, 4);
  memcpy(&m, e.addr + 4, 4);
  return e.family == 4 && (u32(addr) & u32(m)) == u32(a);
}

// Whole bytes are compared first, then the bits left over: a length of 20 compares two bytes and
// then the top four bits under 0xF0. A length of 0 matches any address.
bool prefix_equal(const u8* a, const u8* b, u32 plen) {
  if (plen > 128) plen = 128;
  const u32 bytes = plen / 8;
  if (memcmp(a, b, bytes) != 0) return false;
  const u32 bits = plen % 8;
  // Besides being quicker, this return keeps a length of 128 from reading byte 16, one past the
  // address.
  if (!bits) return true;
  const u8 mask = u8(0xFF << (8 - bits));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

bool covers6(const tez_clfy_ipaddr& e, const u8* addr) {
  return e.family == 6 && prefix_equal(e.addr, addr, e.plen);
}

// Adds an entry to the named table, creating the table if needed. An address that an entry already
// covers counts as success and takes no room.
int dsttab_add(const char* name, const tez_clfy_ipaddr& host) {
  ipdsttab* t = tez_clfy_ipdsttab_find_or_create(name);
  if (!t) return -1;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i) {
    const tez_clfy_ipaddr& e = t->entry[i];
    be32 a4;
    memcpy(&a4, host.addr, 4);
    if (host.family == 4 ? covers4(e, a4) : covers6(e, host.addr)) return 0;
  }
  if (table_grow(&t->entry, t->count, &t->capacity) < 0) return -1;
  t->entry[t->count++] = host;
  return 0;
}

// Removes the first entry that covers the address and keeps the order of the rest. Unlike adding,
// it does not create a table: an unknown name gives -1, as does an address no entry covers.
int dsttab_del(const char* name, u8 family, be32 a4, const u8* a6) {
  ipdsttab* t = name ? tez_clfy_ipdsttab_find(name) : nullptr;
  if (!t) return -1;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i) {
    // The family decides which of `a4` and `a6` is read, so a caller may pass null for the IPv6
    // address with family 4.
    if (family == 4 ? !covers4(t->entry[i], a4) : !covers6(t->entry[i], a6)) continue;
    // Closes the gap: with five entries and `i` = 1, three move down. For the last entry the size
    // is 0.
    memmove(&t->entry[i], &t->entry[i + 1], sizeof(t->entry[0]) * (t->count - i - 1));
    t->count--;
    memset(&t->entry[t->count], 0, sizeof(t->entry[0]));
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// u16 lists.

// The values a match admits as an interval; `ne` stands apart.
struct Span {
  // When set, `lo` and `hi` both hold the one value that is not admitted, and the interval reading
  // does not apply.
  bool ne;
  int lo, hi;  // empty when lo > hi
};

// The bounds are int so that they can leave the 16-bit range: "< 0" gives 0..-1 and "> 65535"
// gives 65536..65535, both empty, where a u16 would wrap round to a valid value.
Span span_of(const tez_clfy_u16match& m) {
  switch (m.op) {
    case TEZ_CLFY_OP_NONE: return {false, 0, 65535};
    case TEZ_CLFY_OP_EQ: return {false, m.low, m.low};
    case TEZ_CLFY_OP_NE: return {true, m.low, m.low};
    case TEZ_CLFY_OP_LT: return {false, 0, m.low - 1};
    case TEZ_CLFY_OP_LE: return {false, 0, m.low};
    case TEZ_CLFY_OP_GT: return {false, m.low + 1, 65535};
    case TEZ_CLFY_OP_GE: return {false, m.low, 65535};
    case TEZ_CLFY_OP_RANGE: return {false, m.low, m.high};
    default: return {false, 1, 0};  // matches nothing
  }
}

bool span_empty(const Span& s) { return !s.ne && s.lo > s.hi; }

// Every value `a` admits, `b` admits too.
bool span_within(const Span& a, const Span& b) {
  // A match that admits nothing is within any other, so norm_list drops it as soon as the list
  // holds something else.
  if (span_empty(a)) return true;
  // When `b` shuts out one value, `a` fits if it shuts out the same one or never reaches it: 1-79
  // is within "!= 80", 1-80 is not.
  if (b.ne) return a.ne ? a.lo == b.lo : (b.lo < a.lo || b.lo > a.hi);
  // "!= 80" admits both 0 and 65535, so an interval is accepted as covering a "not equal" only
  // when it is the full range.
  if (a.ne) return b.lo == 0 && b.hi == 65535;
  return b.lo <= a.lo && a.hi <= b.hi;
}

void norm_match(tez_clfy_u16match* m) {
  // Unknown operators stay as they are: they match nothing.
  if (m->op > TEZ_CLFY_OP_RANGE) return;
  ipaccess_norm_port(65535, &m->op, &m->low, &m->high);
}

// Normalises each match and drops those another one left covers.
void norm_list(u16* count, tez_clfy_u16match* list) {
  // All matches are normalised before the first comparison, since the loop below compares each
  // with those after it as well as those before.
  for (u16 i = 0; i < *count; ++i) norm_match(&list[i]);
  u16 n = *count;
  // `i` stays put after a removal because the next match has moved into its place. From 80, 70-90,
  // 85 only 70-90 is left. A removal needs a second match that covers the first, so a list that
  // had entries keeps at least one.
  for (u16 i = 0; i < n;) {
    const Span si = span_of(list[i]);
    bool drop = false;
    for (u16 j = 0; j < n && !drop; ++j) {
      if (j == i) continue;
      const Span sj = span_of(list[j]);
      // Of two that admit the same values the first stays.
      if (span_within(si, sj) && (!span_within(sj, si) || j < i)) drop = true;
    }
    if (drop) {
      memmove(&list[i], &list[i + 1], sizeof list[0] * (n - i - 1));
      --n;
    } else {
      ++i;
    }
  }
  *count = n;
}

// Appends one match by moving the list to a larger array. There is no return value: when memory
// runs out, list, count and flag are unchanged, and callers that care compare the count before and
// after.
void add_u16(tez_clfy* r, u16* count, tez_clfy_u16match** list, u32 flag, u32 op, u16 low, u16 high) {
  auto* a = static_cast<tez_clfy_u16match*>(dpenv_malloc(sizeof(tez_clfy_u16match) * (*count + 1u)));
  if (!a) return;
  if (*count) memcpy(a, *list, sizeof(tez_clfy_u16match) * *count);
  // `high` is kept for a range only; other operators store 0, so equal conditions have equal
  // records.
  a[*count] = {op, low, op == TEZ_CLFY_OP_RANGE ? high : u16(0)};
  dpenv_free(*list);
  *list = a;
  ++*count;
  r->checkflags |= flag;
}

// ---------------------------------------------------------------------------
// Text.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Accepts "", "=" and "==" with blanks around them. An operator such as "<=" or "!=" starts with
// another character and is left for parse_u16match.
const char* skip_assign(const char* p) {
  p = skip_blanks(p);
  for (int i = 0; i < 2 && *p == '='; ++i) ++p;
  return skip_blanks(p);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word up to the next blank (or `stop`), into `out` cut to `size` - 1:
// its full length.
size_t take_word(const char* p, const char** end, char* out, size_t size, const char* stop = "") {
  const char* s = p;
  while (*p && !is_blank(*p) && !strchr(stop, *p)) ++p;
  // The full length is returned even when the copy is cut: "abcdef" into four bytes stores "abc"
  // and returns 6. Callers use it to refuse an empty or an overlong word.
  const size_t n = size_t(p - s);
  if (out) {
    const size_t k = n < size ? n : size - 1;
    memcpy(out, s, k);
    out[k] = '\0';
  }
  *end = p;
  return n;
}

int parse_u16match(const char* p, const char** end, tez_clfy_u16match* m) {
  static constexpr struct {
    const char* text;
    u32 op;
  } ops[] = {{"==", TEZ_CLFY_OP_EQ}, {"!=", TEZ_CLFY_OP_NE}, {"<>", TEZ_CLFY_OP_NE}, {"<=", TEZ_CLFY_OP_LE},
             {">=", TEZ_CLFY_OP_GE}, {"=", TEZ_CLFY_OP_EQ},  {"<", TEZ_CLFY_OP_LT},  {">", TEZ_CLFY_OP_GT}};
  // The first operator that fits wins, so the two-character ones must come before "=", "<" and
  // ">". Otherwise "<=5" would be taken as "<" and fail at "=5".
  for (const auto& o : ops) {
    const size_t n = strlen(o.text);
    if (strncmp(p, o.text, n) != 0) continue;
    if (parse_u16(skip_blanks(p + n), end, &m->low) < 0) return -1;
    m->op = o.op;
    m->high = 0;
    return 0;
  }
  if (parse_u16(p, &p, &m->low) < 0) return -1;
  *end = p;
  // Looks past blanks for a "-", so "80 - 90" is a range. If there is none, `end` remains directly
  // after the number and the blanks are left for the caller.
  const char* q = skip_blanks(p);
  if (*q != '-') {
    m->op = TEZ_CLFY_OP_EQ;
    m->high = 0;
    return 0;
  }
  if (parse_u16(skip_blanks(q + 1), end, &m->high) < 0) return -1;
  m->op = TEZ_CLFY_OP_RANGE;
  return 0;
}

// Reads matches joined by commas, as in "80,443,8000-8080", and appends them to the rule's list,
// so repeating a keyword extends the list. The comma must follow a value directly; a blank there
// ends the list.
int parse_u16list(tez_clfy* r, const char* p, const char** end, u16* count, tez_clfy_u16match** list, u32 flag) {
  p = skip_assign(p);
  for (;;) {
    tez_clfy_u16match m{};
    if (parse_u16match(p, &p, &m) < 0) return -1;
    const u16 before = *count;
    add_u16(r, count, list, flag, m.op, m.low, m.high);
    // An unchanged count is how add_u16 shows that it could not allocate.
    if (*count == before) return -1;
    if (*p != ',') break;
    ++p;
  }
  *end = p;
  return 0;
}

// A value, then "/" and a mask or blanks and a mask: 1 when a mask was read.
template <typename T, typename Parse>
int parse_value_mask(const char* p, const char** end, T* value, T* mask, Parse parse) {
  if (parse(skip_assign(p), &p, value) < 0) return -1;
  *end = p;
  if (*p == '/') {
    if (parse(skip_blanks(p + 1), end, mask) < 0) return -1;
    return 1;
  }
  // Keywords start with a letter, so a digit after blanks can only be a mask. When there is none,
  // 0 is returned and `mask` is not written: callers set their default beforehand.
  const char* q = skip_blanks(p);
  if (q != p && is_digit(*q)) {
    if (parse(q, end, mask) < 0) return -1;
    return 1;
  }
  return 0;
}

int parse_addr(const char* p, const char** end, tez_clfy_ipaddr* a) {
  p = skip_assign(p);
  const char* q;
  be32 v4;
  memset(a, 0, sizeof *a);
  // This first read only decides the family. For IPv4 the text is read again from the start, now
  // with its mask; text that is not four decimal parts is tried as IPv6.
  if (parse_ipaddr(p, &q, &v4) == 0) {
    be32 m;
    if (parse_prefix(p, end, &v4, &m) < 0) return -1;
    // The layout covers4 expects. `plen` stays 0 here, so for family 4 the mask in bytes 4-7
    // counts, not the length.
    memcpy(a->addr, &v4, 4);
    memcpy(a->addr + 4, &m, 4);
    a->family = 4;
    return 0;
  }
  u32 plen = 0;
  if (parse_prefix6(p, end, a->addr, &plen) < 0) return -1;
  // A longer prefix would make every compare read past the address.
  if (plen > 128) return -1;
  a->plen = u8(plen);
  a->family = 6;
  return 0;
}

// Stores the name, cut to its field, and looks up the index once, at parse time. An unknown device
// is no error: the index is then -1 and the name is kept.
int kw_dev(tez_clfy* r, const char* p, const char** end, bool bridge) {
  char* name = bridge ? r->brdevname : r->devname;
  if (take_word(skip_assign(p), end, name, TEZ_CLFY_DEVNAME_LEN) == 0) return -1;
  (bridge ? r->brdevindex : r->devindex) = ifindex_by_name(name);
  r->checkflags |= bridge ? TEZ_CLFY_BRDEV : TEZ_CLFY_DEV;
  return 0;
}

int kw_localmark(tez_clfy* r, const char* p, const char** end) {
  u8 marks[TCCLASS_MAX] = {};
  p = skip_assign(p);
  for (;;) {
    char name[32];
    take_word(p, &p, name, sizeof name, ",");
    // The unsigned remainder keeps the index inside `marks` whatever number the lookup returns,
    // negative ones included.
    marks[unsigned(tcclass_name2value(name)) % TCCLASS_MAX] = 1;
    if (*p != ',') break;
    ++p;
  }
  *end = p;
  return tez_clfy_add_localmark(r, marks);
}

// Naming a table creates it empty if needed, so rules can be read before their tables are filled.
// The rule only borrows the pointer; free_parts leaves the tables alone.
int kw_table(tez_clfy* r, const char* p, const char** end, bool mac) {
  char name[TEZ_CLFY_TEXT_MAX];
  if (take_word(skip_assign(p), end, name, sizeof name) == 0) return -1;
  if (mac) {
    r->ethsrctab = tez_clfy_ethersrctab_find_or_create(name);
    if (!r->ethsrctab) return -1;
    r->checkflags |= TEZ_CLFY_ETHSRCTAB;
  } else {
    r->dsttab = tez_clfy_ipdsttab_find_or_create(name);
    if (!r->dsttab) return -1;
    r->checkflags |= TEZ_CLFY_IPDSTTAB;
  }
  return 0;
}

int kw_dhcp(tez_clfy* r, const char* p, const char** end, bool header) {
  dhcppacketmatch m{};
  const int n = header ? parse_dhcpheadermatch(p, end, &m) : parse_dhcpoptionmatch(p, end, &m);
  if (n < 0) return n;
  char pattern[TEZ_CLFY_TEXT_MAX];
  // The parser gives the pattern as a start and a length, while tez_clfy_add_dhcppacketmatch takes
  // a terminated string.
  memcpy(pattern, m.pattern, size_t(n));
  pattern[n] = '\0';
  p = skip_blanks(*end);
  const char* s = p;
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '.') ++p;
  if (p == s) return -9;
  // Large enough for any table name, because tez_clfy_parse refuses text of TEZ_CLFY_TEXT_MAX
  // characters or more. Only letters and dots make up the name here.
  char tab[TEZ_CLFY_TEXT_MAX];
  memcpy(tab, s, size_t(p - s));
  tab[p - s] = '\0';
  *end = p;
  if (tez_clfy_add_dhcppacketmatch(r, m.option, m.enterprise, m.field, pattern, tab) < 0) return -10;
  return 0;
}

enum class Kw {
  dev, brdev, ethport, localmark, ethproto, ethsrc, ethsrcoui, ethdst, ethdstoui, vlanid, vlanprio,
  ethsrctab, ipversion, ipproto, iptos, ipsaddr, ipdaddr, ipdsttab, iplen, udpsport, udpdport, tcpsport,
  tcpdport, tcpflags, icmptype, dhcpoption, dhcpheader, packetmatch, any,
};

struct Keyword {
  const char* name;
  Kw kw;
};

// Several spellings may share one Kw, such as "udp.source" and "udp.sport". Names are compared
// with case.
constexpr Keyword parsetab[] = {
    {"dev", Kw::dev},
    {"brdev", Kw::brdev},
    {"ethport", Kw::ethport},
    {"localmark", Kw::localmark},
    {"eth.proto", Kw::ethproto},
    {"eth.source", Kw::ethsrc},
    {"eth.sourceoui", Kw::ethsrcoui},
    {"eth.dest", Kw::ethdst},
    {"eth.destoui", Kw::ethdstoui},
    {"vlan.id", Kw::vlanid},
    {"vlan.prio", Kw::vlanprio},
    {"ethsrctab", Kw::ethsrctab},
    {"ip.version", Kw::ipversion},
    {"ip.proto", Kw::ipproto},
    {"ip.protocol", Kw::ipproto},
    {"ip.tos", Kw::iptos},
    {"ip.saddr", Kw::ipsaddr},
    {"ip.source", Kw::ipsaddr},
    {"ip.daddr", Kw::ipdaddr},
    {"ip.dest", Kw::ipdaddr},
    {"ipdsttab", Kw::ipdsttab},
    {"ip.len", Kw::iplen},
    {"udp.source", Kw::udpsport},
    {"udp.sport", Kw::udpsport},
    {"udp.dest", Kw::udpdport},
    {"udp.dport", Kw::udpdport},
    {"tcp.source", Kw::tcpsport},
    {"tcp.sport", Kw::tcpsport},
    {"tcp.dest", Kw::tcpdport},
    {"tcp.dport", Kw::tcpdport},
    {"tcp.flags", Kw::tcpflags},
    {"icmp.type", Kw::icmptype},
    {"dhcpoption", Kw::dhcpoption},
    {"dhcpheader", Kw::dhcpheader},
    {"packetmatch", Kw::packetmatch},
    {"any", Kw::any},
};
// A new row has to change this count as well; a new Kw also needs its case in parse_keyword.
static_assert(sizeof parsetab / sizeof parsetab[0] == 36);

// Reads one keyword's value into the rule and leaves `end` after it. Several cases set their flag
// before the value is known to be good. That does no harm because a negative result makes
// tez_clfy_parse discard the whole rule.
int parse_keyword(tez_clfy* r, Kw kw, const char* p, const char** end) {
  *end = p;
  switch (kw) {
    case Kw::dev: return kw_dev(r, p, end, false);
    case Kw::brdev: return kw_dev(r, p, end, true);
    // The value is read over and dropped: the keyword is accepted but adds no condition.
    case Kw::ethport: take_word(skip_assign(p), end, nullptr, 0); return 0;
    case Kw::localmark: return kw_localmark(r, p, end);
    case Kw::ethproto:
      r->checkflags |= TEZ_CLFY_ETHPROTO;
      return parse_u16(skip_assign(p), end, &r->ethproto);
    case Kw::ethsrc: r->checkflags |= TEZ_CLFY_ETHSRC; return parse_mac(skip_assign(p), end, r->srcmac);
    // Shares the first three bytes of `srcmac` with "eth.source"; the flag tells how much of the
    // address counts.
    case Kw::ethsrcoui: r->checkflags |= TEZ_CLFY_ETHSRCOUI; return parse_oui(skip_assign(p), end, r->srcmac);
    case Kw::ethdst: r->checkflags |= TEZ_CLFY_ETHDST; return parse_mac(skip_assign(p), end, r->dstmac);
    case Kw::ethdstoui: r->checkflags |= TEZ_CLFY_ETHDSTOUI; return parse_oui(skip_assign(p), end, r->dstmac);
    case Kw::vlanid: return parse_u16list(r, p, end, &r->nvlanid, &r->vlanid, TEZ_CLFY_VLANID);
    case Kw::vlanprio: r->checkflags |= TEZ_CLFY_VLANPRIO; return parse_u8(skip_assign(p), end, &r->vlanprio);
    case Kw::ethsrctab: return kw_table(r, p, end, true);
    case Kw::ipversion:
      if (parse_u8(skip_assign(p), end, &r->ipversion) < 0) return -1;
      if (r->ipversion != 4 && r->ipversion != 6) return -1;
      r->checkflags |= TEZ_CLFY_IPVERSION;
      return 0;
    case Kw::ipproto: {
      char word[32];
      // A word cut to the buffer is refused rather than looked up in its shortened form.
      if (take_word(skip_assign(p), end, word, sizeof word, ",") >= sizeof word) return -1;
      if (ipproto_parse(&r->ipproto, word) < 0) return -1;
      r->checkflags |= TEZ_CLFY_IPPROTO;
      return 0;
    }
    case Kw::iptos: {
      // The default when the text gives no mask; it leaves the two lowest bits out of the
      // comparison.
      r->tosmask = 0xfc;
      if (parse_value_mask(p, end, &r->tos, &r->tosmask, parse_u8) < 0) return -1;
      r->checkflags |= TEZ_CLFY_IPTOS;
      return 0;
    }
    case Kw::ipsaddr: r->checkflags |= TEZ_CLFY_IPSADDR; return parse_addr(p, end, &r->saddr);
    case Kw::ipdaddr: r->checkflags |= TEZ_CLFY_IPDADDR; return parse_addr(p, end, &r->daddr);
    case Kw::ipdsttab: return kw_table(r, p, end, false);
    case Kw::iplen:
      r->checkflags |= TEZ_CLFY_IPLEN;
      return parse_u16match(skip_assign(p), end, &r->iplen);
    case Kw::udpsport:
    case Kw::udpdport:
    case Kw::tcpsport:
    case Kw::tcpdport: {
      const bool src = kw == Kw::udpsport || kw == Kw::tcpsport;
      const int rc = src ? parse_u16list(r, p, end, &r->nsport, &r->sport, TEZ_CLFY_SPORT)
                         : parse_u16list(r, p, end, &r->ndport, &r->dport, TEZ_CLFY_DPORT);
      r->checkflags |= TEZ_CLFY_IPPROTO;
      // Both protocols use the same port lists, and the last keyword sets the protocol: "udp.sport
      // 53 tcp.dport 80" ends as protocol 6 with both ports.
      r->ipproto = (kw == Kw::udpsport || kw == Kw::udpdport) ? 17 : 6;
      return rc;
    }
    case Kw::tcpflags: {
      // Without a mask all twelve flag bits are compared. Value and mask are both cut to these
      // bits below.
      u16 mask = 0xfff;
      if (parse_value_mask(p, end, &r->tcpflags, &mask, parse_u16) < 0) return -1;
      r->tcpflags &= 0xfff;
      r->tcpflagsmask = mask & 0xfff;
      r->checkflags |= TEZ_CLFY_TCPFLAGS | TEZ_CLFY_IPPROTO;
      r->ipproto = 6;
      return 0;
    }
    case Kw::icmptype: r->checkflags |= TEZ_CLFY_ICMPTYPE; return parse_u8(skip_assign(p), end, &r->icmptype);
    case Kw::dhcpoption: return kw_dhcp(r, p, end, false);
    case Kw::dhcpheader: return kw_dhcp(r, p, end, true);
    case Kw::packetmatch: {
      char pattern[TEZ_CLFY_TEXT_MAX];
      if (take_word(skip_assign(p), end, pattern, sizeof pattern) == 0) return -1;
      return tez_clfy_add_packetmatch(r, pattern);
    }
    case Kw::any: return 0;
  }
  return -1;
}

// Reads keyword after keyword, each followed by its value, until the text ends. Empty text is a
// rule without conditions.
int parse_text(tez_clfy* r, const char* text) {
  const char* p = skip_blanks(text);
  while (*p) {
    const char* s = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '.') ++p;
    const size_t n = size_t(p - s);
    const Keyword* k = nullptr;
    // The lengths must agree too, or "eth.source" would also fit the start of "eth.sourceoui".
    for (const Keyword& c : parsetab)
      if (strlen(c.name) == n && strncmp(c.name, s, n) == 0) k = &c;
    // This also stops at a stray character: it gives a word of length 0, which no keyword has, so
    // the loop cannot stand still.
    if (!k) return -1;
    if (parse_keyword(r, k->kw, p, &p) < 0) return -1;
    if (is_blank(*p)) p = skip_blanks(p);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Printing.

struct Out {
  char* buf;
  size_t size;
  size_t n = 0;
  __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
    if (n + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int k = vsnprintf(buf + n, size - n, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, so the position is limited to the
    // terminator. With size 10 and `n` at 6, eight characters store three and leave `n` at 9,
    // after which further calls do nothing.
    if (k > 0) n = n + size_t(k) < size ? n + size_t(k) : size - 1;
  }
};

void put_u16match(Out& o, const tez_clfy_u16match& m) {
  switch (m.op) {
    // No condition: the whole range, which reads back as none.
    case TEZ_CLFY_OP_NONE: o.put("0-65535"); break;
    case TEZ_CLFY_OP_EQ: o.put("%hu", m.low); break;
    case TEZ_CLFY_OP_NE: o.put("!= %hu", m.low); break;
    case TEZ_CLFY_OP_LT: o.put("< %hu", m.low); break;
    case TEZ_CLFY_OP_LE: o.put("<= %hu", m.low); break;
    case TEZ_CLFY_OP_GT: o.put("> %hu", m.low); break;
    case TEZ_CLFY_OP_GE: o.put(">= %hu", m.low); break;
    case TEZ_CLFY_OP_RANGE: o.put("%hu-%hu", m.low, m.high); break;
    default: o.put("op? %hu %hu", m.low, m.high); break;
  }
}

void put_list(Out& o, u16 n, const tez_clfy_u16match* l) {
  for (u16 i = 0; i < n; ++i) {
    if (i) o.put(",");
    put_u16match(o, l[i]);
  }
}

void put_addr(Out& o, const char* kw, const tez_clfy_ipaddr& a) {
  if (a.family == 4) {
    be32 v, m;
    memcpy(&v, a.addr, 4);
    memcpy(&m, a.addr + 4, 4);
    o.put(" %s %s", kw, ipaddr2str(v));
    o.put(" %s", ipaddr2str(m));
  } else {
    o.put(" %s %s/%u", kw, ip6addr2str(a.addr), unsigned(a.plen));
  }
}

// A protocol name that reads back as the same number, else "P<n>".
void put_proto(Out& o, u8 proto) {
  // The name is tried through ipproto_parse before it is used. Protocol 4 is "IP" in the table,
  // but "ip" reads as 255, so it is printed as P4. A name with a blank would be split by
  // take_word.
  const char* n = ipproto2str(proto);
  u8 back = 0;
  if (strchr(n, ' ') || ipproto_parse(&back, n) < 0 || back != proto)
    o.put(" ip.proto P%u", unsigned(proto));
  else
    o.put(" ip.proto %s", n);
}

}  // namespace

// ---------------------------------------------------------------------------

const tez_clfy_devops* tez_clfy_set_devops(const tez_clfy_devops* ops) {
  // The caller gets the earlier operations back. Rules already parsed keep the index they were
  // given.
  return devops_now.exchange(ops, std::memory_order_acq_rel);
}

const tez_clfy_devops* tez_clfy_priv::devops() { return devops_now.load(std::memory_order_acquire); }

tez_clfy* tez_clfy_alloc() {
  auto* r = static_cast<tez_clfy*>(dpenv_malloc0(sizeof(tez_clfy)));
  if (!r) return nullptr;
  // Zero is itself a protocol number, so the zeroed record needs 255, which reads "IP", as its
  // neutral value.
  r->ipproto = 255;
  r->devindex = r->brdevindex = -1;
  // Ids only have to differ, so the relaxed order is enough.
  r->id = tezclfy_glob.nextid.fetch_add(1, std::memory_order_relaxed) + 1;
  return r;
}

// Frees what the rule owns and clears those pointers. Counts and `checkflags` stay as they were,
// so the record must be freed or filled again before it is printed or matched.
void tez_clfy_priv::free_parts(tez_clfy* r) {
  dpenv_free(r->localmarks);
  dpenv_free(r->vlanid);
  dpenv_free(r->sport);
  dpenv_free(r->dport);
  if (r->dhcp) {
    dpenv_free(const_cast<char*>(r->dhcp->match.pattern));
    dpenv_free(r->dhcp);
  }
  dpenv_free(r->packetmatch);
  r->localmarks = nullptr;
  r->vlanid = r->sport = r->dport = nullptr;
  r->dhcp = nullptr;
  r->packetmatch = nullptr;
}

void tez_clfy_free(tez_clfy* r) {
  if (!r) return;
  if (r->set && r->action) {
    const tez_clfy_action* a = tez_clfy_priv::action(r->action);
    // The action's own clean-up runs first, while the rule's lists and patterns can still be read.
    if (a && a->free) a->free(r);
  }
  tez_clfy_priv::free_parts(r);
  dpenv_free(r);
}

namespace {

// A null source is success with a null copy; false means that memory ran out, with the field left
// null.
template <typename T>
bool dup(T** field, const T* from, size_t bytes) {
  *field = nullptr;
  if (!from) return true;
  *field = static_cast<T*>(dpenv_malloc(bytes));
  if (!*field) return false;
  memcpy(*field, from, bytes);
  return true;
}

}  // namespace

// Copies a rule with only those conditions whose flag is in `flags`. Lists and patterns are
// duplicated, the MAC and destination tables are shared, and the copy gets its own id and no place
// in the rule tree.
tez_clfy* tez_clfy_checkflag_clone(const tez_clfy* r, u32 flags) {
  auto* c = static_cast<tez_clfy*>(dpenv_malloc(sizeof(tez_clfy)));
  if (!c) return nullptr;
  *c = *r;
  c->next = c->child = nullptr;
  c->checkflags = r->checkflags & flags;
  c->id = tezclfy_glob.nextid.fetch_add(1, std::memory_order_relaxed) + 1;
  // The plain copy above still points at the source's parts. They must be cleared before anything
  // can fail, or freeing the half-made copy would free the parts of `r`.
  c->localmarks = nullptr;
  c->vlanid = c->sport = c->dport = nullptr;
  c->dhcp = nullptr;
  c->packetmatch = nullptr;
  // A dropped condition leaves its list pointer null, so its count must be 0 for code that walks
  // the list by count, such as norm_list.
  if (!(c->checkflags & TEZ_CLFY_VLANID)) c->nvlanid = 0;
  if (!(c->checkflags & TEZ_CLFY_SPORT)) c->nsport = 0;
  if (!(c->checkflags & TEZ_CLFY_DPORT)) c->ndport = 0;
  bool ok = true;
  if (c->checkflags & TEZ_CLFY_LOCALMARK) ok = ok && dup(&c->localmarks, r->localmarks, TCCLASS_MAX);
  if (c->nvlanid) ok = ok && dup(&c->vlanid, r->vlanid, sizeof(tez_clfy_u16match) * r->nvlanid);
  if (c->nsport) ok = ok && dup(&c->sport, r->sport, sizeof(tez_clfy_u16match) * r->nsport);
  if (c->ndport) ok = ok && dup(&c->dport, r->dport, sizeof(tez_clfy_u16match) * r->ndport);
  if (ok && (c->checkflags & TEZ_CLFY_PACKETMATCH) && r->packetmatch) {
    c->packetmatch = dpenv_strdup(r->packetmatch);
    ok = c->packetmatch != nullptr;
  }
  if (ok && (c->checkflags & TEZ_CLFY_DHCP) && r->dhcp) {
    ok = dup(&c->dhcp, r->dhcp, sizeof *r->dhcp);
    if (ok) {
      // Until this line the copied record holds the source's pattern pointer. If the duplication
      // fails the pointer is null, so freeing the copy does not touch the source.
      c->dhcp->match.pattern = dpenv_strdup(r->dhcp->match.pattern ? r->dhcp->match.pattern : "");
      ok = c->dhcp->match.pattern != nullptr;
    }
  }
  if (!ok) {
    c->set = nullptr;  // no action is told of a copy that never was
    tez_clfy_free(c);
    return nullptr;
  }
  return c;
}

tez_clfy* tez_clfy_clone(const tez_clfy* r) { return tez_clfy_checkflag_clone(r, ~0u); }

// Brings a rule into its normal form after parsing: addresses cut to their masks, redundant
// matches dropped and the Ethernet type derived from the address family.
void tez_clfy_optim(tez_clfy* r) {
  for (tez_clfy_ipaddr* a : {&r->saddr, &r->daddr}) {
    const u32 flag = a == &r->saddr ? TEZ_CLFY_IPSADDR : TEZ_CLFY_IPDADDR;
    if (!(r->checkflags & flag) || a->family != 4) continue;
    u32 v, m;
    memcpy(&v, a->addr, 4);
    memcpy(&m, a->addr + 4, 4);
    // A zero mask admits every address, so the condition is removed. Its family then no longer
    // decides the Ethernet type below.
    if (m == 0) {
      r->checkflags &= ~flag;
      continue;
    }
    v &= m;
    memcpy(a->addr, &v, 4);
  }
  norm_list(&r->nvlanid, r->vlanid);
  norm_list(&r->nsport, r->sport);
  norm_list(&r->ndport, r->dport);
  norm_match(&r->iplen);
  if (r->checkflags & TEZ_CLFY_IPCHECKS) {
    const bool s = r->checkflags & TEZ_CLFY_IPSADDR, d = r->checkflags & TEZ_CLFY_IPDADDR;
    // The type follows the address family and replaces one given with "eth.proto". If the two
    // addresses differ in family, IPv4 (0x0800) is tested first and wins over IPv6 (0x86DD).
    if ((s && r->saddr.family == 4) || (d && r->daddr.family == 4)) {
      r->ethproto = 0x0800;
      r->checkflags |= TEZ_CLFY_ETHPROTO;
    } else if ((s && r->saddr.family == 6) || (d && r->daddr.family == 6)) {
      r->ethproto = 0x86DD;
      r->checkflags |= TEZ_CLFY_ETHPROTO;
    }
  }
}

// This and the next two calls report no failure: without memory the rule stays as it was, flag
// included.
void tez_clfy_add_ip_sport(tez_clfy* r, u32 op, u16 low, u16 high) {
  add_u16(r, &r->nsport, &r->sport, TEZ_CLFY_SPORT, op, low, high);
}
void tez_clfy_add_ip_dport(tez_clfy* r, u32 op, u16 low, u16 high) {
  add_u16(r, &r->ndport, &r->dport, TEZ_CLFY_DPORT, op, low, high);
}
void tez_clfy_add_vlanid(tez_clfy* r, u32 op, u16 low, u16 high) {
  add_u16(r, &r->nvlanid, &r->vlanid, TEZ_CLFY_VLANID, op, low, high);
}

// `marks` must have TCCLASS_MAX bytes. A second call replaces the earlier set rather than adding
// to it.
int tez_clfy_add_localmark(tez_clfy* r, const u8* marks) {
  if (!r->localmarks) {
    r->localmarks = static_cast<u8*>(dpenv_malloc(TCCLASS_MAX));
    if (!r->localmarks) return -1;
  }
  memcpy(r->localmarks, marks, TCCLASS_MAX);
  r->checkflags |= TEZ_CLFY_LOCALMARK;
  return 0;
}

// Ties a DHCP pattern to a MAC table and makes the rule one for UDP port 67. All that can fail is
// done before the rule's old DHCP match is released, so -1 leaves that match in place. A table
// created on the way stays.
int tez_clfy_add_dhcppacketmatch(tez_clfy* r, int code, u32 enterprise, int field, const char* pattern,
                                 const char* tabname) {
  if (code < 0 || code > 255 || field < 0 || field > 255 || !tabname) return -1;
  ethersrctab* tab = tez_clfy_ethersrctab_find_or_create(tabname);
  if (!tab) return -1;
  auto* d = static_cast<tez_clfy_dhcpmatch*>(dpenv_malloc0(sizeof(tez_clfy_dhcpmatch)));
  if (!d) return -1;
  char* copy = dpenv_strdup(pattern ? pattern : "");
  if (!copy) {
    dpenv_free(d);
    return -1;
  }
  const u16 before = r->ndport;
  // A repeated call adds port 67 again; tez_clfy_optim drops the duplicate.
  add_u16(r, &r->ndport, &r->dport, TEZ_CLFY_DPORT, TEZ_CLFY_OP_EQ, 67, 0);
  if (r->ndport == before) {
    dpenv_free(copy);
    dpenv_free(d);
    return -1;
  }
  d->match.option = u8(code);
  d->match.field = u8(field);
  d->match.enterprise = enterprise;
  d->match.pattern = copy;
  d->tab = tab;
  if (r->dhcp) {
    dpenv_free(const_cast<char*>(r->dhcp->match.pattern));
    dpenv_free(r->dhcp);
  }
  r->dhcp = d;
  r->checkflags |= TEZ_CLFY_DHCP | TEZ_CLFY_IPPROTO;
  r->ipproto = 17;
  return 0;
}

int tez_clfy_add_packetmatch(tez_clfy* r, const char* pattern) {
  char* copy = dpenv_strdup(pattern ? pattern : "");
  if (!copy) return -1;
  // The old pattern goes only after the copy exists, so a failure keeps it, and the caller may
  // even pass the rule's own pattern.
  dpenv_free(r->packetmatch);
  r->packetmatch = copy;
  r->checkflags |= TEZ_CLFY_PACKETMATCH;
  return 0;
}

// `out` is null on every failure where it was given. On success the caller owns the rule and frees
// it with tez_clfy_free.
int tez_clfy_parse(const char* text, tez_clfy** out) {
  if (out) *out = nullptr;
  if (!text || !out || strnlen(text, TEZ_CLFY_TEXT_MAX) >= TEZ_CLFY_TEXT_MAX) return -1;
  tez_clfy* r = tez_clfy_alloc();
  if (!r) return -1;
  char copy[TEZ_CLFY_TEXT_MAX];
  strcpy(copy, text);
  if (parse_text(r, copy) < 0) {
    tez_clfy_free(r);
    return -1;
  }
  tez_clfy_optim(r);
  *out = r;
  return 0;
}

// Writes the rule as keyword text, cut to `size` and always terminated. With a depth of 0 or more
// it adds the tree form: depth 2 starts with "  2:" and six blanks, and the class value ends the
// line. A negative depth gives the conditions and the action name only.
char* tez_clfy_as_string(int depth, const tez_clfy* r, char* buf, size_t size) {
  if (!buf || !size) return buf;
  buf[0] = '\0';
  if (!r) return buf;
  Out o{buf, size};
  if (depth >= 0) o.put("%3d:%*s", depth, 3 * depth, "");
  const u32 f = r->checkflags;
  if (f & TEZ_CLFY_DEV) o.put(" dev %s", r->devname);
  if (f & TEZ_CLFY_BRDEV) o.put(" brdev %s", r->brdevname);
  if (f & TEZ_CLFY_LOCALMARK) {
    char names[TCCLASS_MAX * 16];
    o.put(" localmark %s", tcclassset_value2str(r->localmarks, names, sizeof names));
  }
  if (f & TEZ_CLFY_ETHPROTO) o.put(" eth.proto 0x%04hx", r->ethproto);
  if ((f & TEZ_CLFY_ETHSRCTAB) && r->ethsrctab) {
    ethersrctab* t = r->ethsrctab;
    o.put(" ethsrctab %s", t->name);
    // The entries may move or change at any time, so they are read under the table's lock. The
    // name is fixed once the table exists.
    SpinLockBh g(&t->lock);
    for (u32 i = 0; i < t->count; ++i) o.put(" %s", ethaddr2str(t->addr[i]));
  }
  if (f & TEZ_CLFY_ETHSRC)
    o.put(" eth.source %s", ethaddr2str(r->srcmac));
  else if (f & TEZ_CLFY_ETHSRCOUI)
    o.put(" eth.sourceoui %02x:%02x:%02x", r->srcmac[0], r->srcmac[1], r->srcmac[2]);
  if (f & TEZ_CLFY_ETHDST)
    o.put(" eth.dest %s", ethaddr2str(r->dstmac));
  else if (f & TEZ_CLFY_ETHDSTOUI)
    o.put(" eth.destoui %02x:%02x:%02x", r->dstmac[0], r->dstmac[1], r->dstmac[2]);
  if (f & TEZ_CLFY_VLANID) {
    o.put(" vlan.id ");
    put_list(o, r->nvlanid, r->vlanid);
  }
  if (f & TEZ_CLFY_VLANPRIO) o.put(" vlan.prio %u", unsigned(r->vlanprio));
  if (f & TEZ_CLFY_IPVERSION) o.put(" ip.version %u", unsigned(r->ipversion));
  if (f & TEZ_CLFY_IPPROTO) put_proto(o, r->ipproto);
  if (f & TEZ_CLFY_IPTOS) o.put(" ip.tos 0x%x/0x%x", unsigned(r->tos), unsigned(r->tosmask));
  if (f & TEZ_CLFY_IPLEN) {
    o.put(" ip.len ");
    put_u16match(o, r->iplen);
  }
  if (f & TEZ_CLFY_IPSADDR) put_addr(o, "ip.saddr", r->saddr);
  if (f & TEZ_CLFY_IPDADDR) put_addr(o, "ip.daddr", r->daddr);
  if ((f & TEZ_CLFY_IPDSTTAB) && r->dsttab) {
    ipdsttab* t = r->dsttab;
    o.put(" ipdsttab %s", t->name);
    SpinLockBh g(&t->lock);
    for (u32 i = 0; i < t->count; ++i) {
      be32 a;
      memcpy(&a, t->entry[i].addr, 4);
      o.put(" %s", t->entry[i].family == 4 ? ipaddr2str(a) : ip6addr2str(t->entry[i].addr));
    }
  }
  // Ports are stored once for both protocols, so the keyword's prefix has to come from the
  // protocol number.
  const char* l4 = r->ipproto == 6 ? " tcp" : r->ipproto == 17 ? " udp" : " ";
  if (f & TEZ_CLFY_SPORT) {
    o.put("%s.sport ", l4);
    put_list(o, r->nsport, r->sport);
  }
  if (f & TEZ_CLFY_DPORT) {
    o.put("%s.dport ", l4);
    put_list(o, r->ndport, r->dport);
  }
  if (f & TEZ_CLFY_TCPFLAGS) o.put(" tcp.flags 0x%03hx/0x%03hx", r->tcpflags, r->tcpflagsmask);
  if ((f & TEZ_CLFY_DHCP) && r->dhcp) {
    const dhcppacketmatch& m = r->dhcp->match;
    const char* tab = r->dhcp->tab ? r->dhcp->tab->name : "";
    // These two options are printed with an enterprise number and a field. An option of 0 marks a
    // header match, where `field` names the header field.
    if (m.option == 124 || m.option == 125)
      o.put(" dhcpoption %d/0x%x/%d %s %s", m.option, m.enterprise, m.field, m.pattern, tab);
    else if (m.option)
      o.put(" dhcpoption %d %s %s", m.option, m.pattern, tab);
    else
      o.put(" dhcpheader %s %s %s", dhcp_hfield2str(m.field), m.pattern, tab);
  }
  // A pattern that starts with '=' is written after an explicit "==", so
  // reading the text back does not take its first characters for the
  // assignment.
  if ((f & TEZ_CLFY_PACKETMATCH) && r->packetmatch)
    o.put(r->packetmatch[0] == '=' ? " packetmatch == %s" : " packetmatch %s", r->packetmatch);
  if (f & TEZ_CLFY_ICMPTYPE) o.put(" icmp.type %u", unsigned(r->icmptype));
  if (r->set) {
    if (const char* name = tez_clfy_action_name(r->action)) o.put(" (%s)", name);
  }
  if (depth >= 0) o.put(" => %hu", r->classvalue);
  return buf;
}

// Must agree with span_of operator by operator, since norm_list removes matches on the strength of
// those intervals. A range whose low end is above its high end matches nothing.
int tez_clfy_u16match_ok(const tez_clfy_u16match* m, u16 v) {
  switch (m->op) {
    case TEZ_CLFY_OP_NONE: return 1;
    case TEZ_CLFY_OP_EQ: return v == m->low;
    case TEZ_CLFY_OP_NE: return v != m->low;
    case TEZ_CLFY_OP_LT: return v < m->low;
    case TEZ_CLFY_OP_LE: return v <= m->low;
    case TEZ_CLFY_OP_GT: return v > m->low;
    case TEZ_CLFY_OP_GE: return v >= m->low;
    case TEZ_CLFY_OP_RANGE: return v >= m->low && v <= m->high;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Tables.

ethersrctab* _tez_clfy_ethersrctab_create(const char* name) {
  // This table is not entered in the shared list, so finding by name does not see it and its maker
  // frees it with _tez_clfy_ethersrctab_free.
  return table_new<ethersrctab>(name ? name : "", 6);
}

// An address already present is success without a second entry, so deletion need only remove the
// first one it finds.
int _tez_clfy_ethersrctab_add(ethersrctab* t, const u8* mac) {
  if (!t || !mac) return -1;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i)
    if (memcmp(t->addr[i], mac, 6) == 0) return 0;
  if (table_grow(&t->addr, t->count, &t->capacity) < 0) return -1;
  memcpy(t->addr[t->count++], mac, 6);
  return 0;
}

int _tez_clfy_ethersrctab_del(ethersrctab* t, const u8* mac) {
  if (!t || !mac) return -1;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i) {
    if (memcmp(t->addr[i], mac, 6) != 0) continue;
    memmove(t->addr[i], t->addr[i + 1], 6 * (t->count - i - 1));
    t->count--;
    memset(t->addr[t->count], 0, 6);
    return 0;
  }
  return -1;
}

// Only for a table that no list and no rule points to any more; the shared ones are released in
// tez_clfy_tables_exit.
void _tez_clfy_ethersrctab_free(ethersrctab* t) {
  if (!t) return;
  dpenv_free(t->addr);
  dpenv_free(t);
}

int tez_clfy_ethersrctab_is_in(ethersrctab* t, const u8* mac) {
  if (!t || !mac) return 0;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i)
    if (memcmp(t->addr[i], mac, 6) == 0) return 1;
  return 0;
}

ethersrctab* tez_clfy_ethersrctab_find(const char* name) {
  return name ? table_find(tezclfy_glob.ethersrctabs, name) : nullptr;
}

ethersrctab* tez_clfy_ethersrctab_find_or_create(const char* name) {
  return table_find_or_create(&tezclfy_glob.ethersrctabs, name, 6);
}

ipdsttab* tez_clfy_ipdsttab_find(const char* name) {
  return name ? table_find(tezclfy_glob.ipdsttabs, name) : nullptr;
}

ipdsttab* tez_clfy_ipdsttab_find_or_create(const char* name) {
  return table_find_or_create(&tezclfy_glob.ipdsttabs, name, sizeof(tez_clfy_ipaddr));
}

int tez_clfy_ipdsttab_add4(const char* name, be32 addr) {
  tez_clfy_ipaddr e{};
  const be32 all = cpu_to_be32(0xFFFFFFFFu);
  memcpy(e.addr, &addr, 4);
  // A mask of all ones turns the masked comparison in covers4 into an exact one.
  memcpy(e.addr + 4, &all, 4);
  e.plen = 32;
  e.family = 4;
  return dsttab_add(name, e);
}

int tez_clfy_ipdsttab_add6(const char* name, const u8 addr[16]) {
  if (!addr) return -1;
  tez_clfy_ipaddr e{};
  memcpy(e.addr, addr, 16);
  e.plen = 128;
  e.family = 6;
  return dsttab_add(name, e);
}

int tez_clfy_ipdsttab_del4(const char* name, be32 addr) { return dsttab_del(name, 4, addr, nullptr); }

int tez_clfy_ipdsttab_del6(const char* name, const u8 addr[16]) {
  // The IPv4 argument is a filler: with family 6 it is not read.
  return addr ? dsttab_del(name, 6, be32{}, addr) : -1;
}

// Empties the table but keeps it and its array, so rules that point to it stay valid and simply
// find nothing. An unknown name gives -1 and creates no table.
int tez_clfy_ipdsttab_reset(const char* name) {
  ipdsttab* t = name ? tez_clfy_ipdsttab_find(name) : nullptr;
  if (!t) return -1;
  SpinLockBh g(&t->lock);
  memset(t->entry, 0, sizeof(t->entry[0]) * t->capacity);
  t->count = 0;
  return 0;
}

// One table may hold both families. covers4 passes over IPv6 entries, as covers6 does over IPv4
// ones.
int tez_clfy_ipdsttab_is_in(ipdsttab* t, be32 addr) {
  if (!t) return 0;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i)
    if (covers4(t->entry[i], addr)) return 1;
  return 0;
}

int tez_clfy_ip6dsttab_is_in(ipdsttab* t, const u8 addr[16]) {
  if (!t || !addr) return 0;
  SpinLockBh g(&t->lock);
  for (u32 i = 0; i < t->count; ++i)
    if (covers6(t->entry[i], addr)) return 1;
  return 0;
}

// Takes both lists off their heads under the lock and frees them afterwards. Rules keep bare
// pointers to these tables, so none may be used for matching or printing after this call.
void tez_clfy_tables_exit() {
  spin_lock_bh(&tables_lock);
  ethersrctab* e = tezclfy_glob.ethersrctabs;
  ipdsttab* d = tezclfy_glob.ipdsttabs;
  tezclfy_glob.ethersrctabs = nullptr;
  tezclfy_glob.ipdsttabs = nullptr;
  spin_unlock_bh(&tables_lock);
  while (e) {
    // The link is read before the table that holds it is freed.
    ethersrctab* n = e->next;
    _tez_clfy_ethersrctab_free(e);
    e = n;
  }
  while (d) {
    ipdsttab* n = d->next;
    dpenv_free(d->entry);
    dpenv_free(d);
    d = n;
  }
}
