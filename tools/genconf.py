#!/usr/bin/python3
"""Configuration schema generator.

Reads the schema description files (src/config/schemas/*.schema), checks
them and writes, per schema, a header with the native structs, enumerations
and accessor declarations and a source file with the schema tables, the
descriptor variables and the accessors; plus one umbrella header and one
source file of compile-time layout checks.

The native structs are laid out so that on the target (32-bit pointers,
big-endian, natural alignment) they coincide with the records user space
hands over; elsewhere the copy engine translates member by member.

Usage: genconf.py [--out DIR] [--check] FILE.schema...
Exit status 1 with "file:line: error: ..." lines when the input is wrong.
"""

import os
import re
import sys

# Member types: code, target width (None: size comes from elsewhere),
# target alignment, native C++ type (None: special).
MEMBER_TYPES = {
    "NEXT": (1, 4, 4, None),
    "MAGIC": (2, 4, 4, "s32"),
    "STRUCT": (3, None, None, None),
    "UNION": (4, None, None, None),
    "ENUM": (5, 4, 4, "s32"),
    "TIME": (6, 4, 4, "u32"),
    "TIMEOFFSET": (7, 4, 4, "s32"),
    "BOOL": (8, 4, 4, "s32"),
    "CHAR": (9, 1, 1, "char"),
    "SHORT": (10, 2, 2, "s16"),
    "INT": (11, 4, 4, "s32"),
    "LONG": (12, 4, 4, "s32"),
    "BYTE": (13, 1, 1, "u8"),
    "USHORT": (14, 2, 2, "u16"),
    "UINT": (15, 4, 4, "u32"),
    "ULONG": (16, 4, 4, "u32"),
    "FLOAT": (17, 4, 4, "float"),
    "DOUBLE": (18, 8, 8, "double"),
    "IPADDR": (19, 4, 4, "be32"),
    "IPADDRLIST": (20, 4, 4, "IPADDRLIST*"),
    "MACADDR": (21, 6, 1, "u8[6]"),
    "STRING": (22, 4, 4, "char*"),
    "PWSTRING": (23, 4, 4, "char*"),
    "STRINGLIST": (24, 4, 4, "STRINGLIST*"),
    "POINTER": (25, 4, 4, "void*"),
    "MACADDRLIST": (26, 4, 4, "MACADDRLIST*"),
    "MEMBLOCK": (27, 4, 4, "MEMBLOCK*"),
    "IP6ADDR": (28, 16, 1, "u8[16]"),
    "IP6ADDRLIST": (29, 4, 4, "IP6ADDRLIST*"),
    "INADDR": (30, 20, 4, "INADDR"),
    "INADDRLIST": (31, 4, 4, "INADDRLIST*"),
    "STATE": (32, 4, 4, "s32"),
    "EVENT": (33, 4, 4, "u32"),
    "IP6PREFIX": (34, 20, 4, "IP6PREFIX"),
    "IP6PREFIXLIST": (35, 4, 4, "IP6PREFIXLIST*"),
    "LONGLONG": (36, 8, 8, "s64"),
    "ULONGLONG": (37, 8, 8, "u64"),
    "ZSTATE": (38, 4, 4, "s32"),
    "ZEVENT": (39, 4, 4, "u32"),
    "INT8": (40, 1, 1, "s8"),
    "INT16": (41, 2, 2, "s16"),
    "INT32": (42, 4, 4, "s32"),
    "INT64": (43, 8, 8, "s64"),
    "UINT8": (44, 1, 1, "u8"),
    "UINT16": (45, 2, 2, "u16"),
    "UINT32": (46, 4, 4, "u32"),
    "UINT64": (47, 8, 8, "u64"),
}

MT_CONST = {
    "NEXT": "MT_next", "MAGIC": "MT_magic", "STRUCT": "MT_struct", "UNION": "MT_union",
    "ENUM": "MT_enum", "TIME": "MT_time", "TIMEOFFSET": "MT_timeoffset", "BOOL": "MT_bool",
    "CHAR": "MT_char", "SHORT": "MT_short", "INT": "MT_int", "LONG": "MT_long",
    "BYTE": "MT_byte", "USHORT": "MT_ushort", "UINT": "MT_uint", "ULONG": "MT_ulong",
    "FLOAT": "MT_float", "DOUBLE": "MT_double", "IPADDR": "MT_ipaddr",
    "IPADDRLIST": "MT_ipaddrlist", "MACADDR": "MT_macaddr", "STRING": "MT_string",
    "PWSTRING": "MT_pwstring", "STRINGLIST": "MT_stringlist", "POINTER": "MT_pointer",
    "MACADDRLIST": "MT_macaddrlist", "MEMBLOCK": "MT_memblock", "IP6ADDR": "MT_ip6addr",
    "IP6ADDRLIST": "MT_ip6addrlist", "INADDR": "MT_inaddr", "INADDRLIST": "MT_inaddrlist",
    "STATE": "MT_state", "EVENT": "MT_event", "IP6PREFIX": "MT_ip6prefix",
    "IP6PREFIXLIST": "MT_ip6prefixlist", "LONGLONG": "MT_longlong",
    "ULONGLONG": "MT_ulonglong", "ZSTATE": "MT_zstate", "ZEVENT": "MT_zevent",
    "INT8": "MT_int8_t", "INT16": "MT_int16_t", "INT32": "MT_int32_t", "INT64": "MT_int64_t",
    "UINT8": "MT_uint8_t", "UINT16": "MT_uint16_t", "UINT32": "MT_uint32_t",
    "UINT64": "MT_uint64_t",
}

# Members that own memory of their own, and the release of each.
LIST_FREE = {
    "IPADDRLIST": "ipaddrlist_free", "STRINGLIST": "stringlist_free",
    "MACADDRLIST": "macaddrlist_free", "MEMBLOCK": "memblock_free",
    "IP6ADDRLIST": "ip6addrlist_free", "INADDRLIST": "inaddrlist_free",
    "IP6PREFIXLIST": "ip6prefixlist_free",
}
TEXT_TYPES = ("STRING", "PWSTRING")

STRUCT_TYPES = {"STRUCT": "ST_struct", "UNION": "ST_union", "TOPSECTION": "ST_topsection",
                "OLDSECTION": "ST_oldsection", "REGISTERY": "ST_registery"}
SECTION_TYPES = ("TOPSECTION", "OLDSECTION", "REGISTERY")

# Flag sets that occur: 0/1 for union variants, 2, 3, 6, 10, 11 for the rest.
FLAG_OWNED, FLAG_COMMON, FLAG_KEY, FLAG_NOFREE = 1, 2, 4, 8
COMMON_FLAGS = (2, 3, 6, 10, 11)
VARIANT_FLAGS = (0, 1)

CXX_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch
char char8_t char16_t char32_t class compl concept const consteval constexpr constinit
const_cast continue co_await co_return co_yield decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int
long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename
union unsigned using virtual void volatile wchar_t while xor xor_eq""".split())

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class SchemaError(Exception):
    pass


class Errors:
    def __init__(self):
        self.items = []

    def add(self, where, text):
        self.items.append("%s: error: %s" % (where, text))


class Member:
    def __init__(self, where, offset, name, mtype, size, flags, tname, variant):
        self.where = where
        self.offset = offset
        self.name = name
        self.mtype = mtype
        self.size = size
        self.flags = flags
        self.tname = tname
        self.variant = variant
        self.target = None  # resolved Record (STRUCT, UNION members)
        self.enum = None  # resolved Enum (ENUM members)

    @property
    def cname(self):
        return self.name + "_" if self.name in CXX_KEYWORDS else self.name

    @property
    def owned(self):
        return bool(self.flags & FLAG_OWNED)

    @property
    def common(self):
        return bool(self.flags & FLAG_COMMON)


class Record:
    def __init__(self, where, schema, name, stype, size, attrs):
        self.where = where
        self.schema = schema
        self.name = name
        self.stype = stype
        self.size = size  # None: known by name only
        self.attrs = attrs
        self.members = []
        self.index = 0
        self.align = 1
        self.sectionoffset = 0

    @property
    def name_only(self):
        return self.size is None

    @property
    def is_union(self):
        return self.stype == "UNION"

    def member(self, name):
        for m in self.members:
            if m.name == name:
                return m
        return None

    @property
    def cident(self):
        return "%s_%s" % (self.schema.name, self.name)

    @property
    def ctype(self):
        return self.name if not self.name_only else "void"


class Enum:
    def __init__(self, where, schema, name):
        self.where = where
        self.schema = schema
        self.name = name
        self.values = []  # (name, value, where)


class Schema:
    def __init__(self, where, name, nrecords, nsections):
        self.where = where
        self.name = name
        self.nrecords = nrecords
        self.nsections = nsections
        self.includes = []  # names
        self.include_where = where
        self.records = []
        self.enums = []
        self.path = None

    @property
    def fname(self):
        return self.name.lower()


def parse_int(text, where, errors, what):
    try:
        return int(text, 0)
    except ValueError:
        errors.add(where, "%s '%s' is not a number" % (what, text))
        return None


def parse_file(path, errors):
    schema = None
    record = None
    enum = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for lineno, raw in enumerate(lines, 1):
        where = "%s:%d" % (path, lineno)
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        indented = line[0] in " \t"
        words = line.split()
        if not indented:
            record = enum = None
            kw = words[0]
            if kw == "schema":
                if schema is not None:
                    errors.add(where, "a second schema line in one file")
                    continue
                if len(words) != 4 or not words[2].startswith("records=") or \
                        not words[3].startswith("sections="):
                    errors.add(where, "expected 'schema NAME records=N sections=N'")
                    return None
                nrec = parse_int(words[2][8:], where, errors, "record count")
                nsec = parse_int(words[3][9:], where, errors, "section count")
                schema = Schema(where, words[1], nrec, nsec)
                schema.path = path
            elif schema is None:
                errors.add(where, "the file must begin with a schema line")
                return None
            elif kw == "include":
                schema.includes.extend(words[1:])
                schema.include_where = where
            elif kw == "record":
                if len(words) < 3:
                    errors.add(where, "expected 'record NAME KIND [SIZE] [link=..] [key=..] [magic=..]'")
                    continue
                name, stype = words[1], words[2]
                if stype not in STRUCT_TYPES:
                    errors.add(where, "record %s: unknown kind %s" % (name, stype))
                    continue
                rest = words[3:]
                size = None
                if rest and "=" not in rest[0]:
                    size = parse_int(rest[0], where, errors, "record size")
                    rest = rest[1:]
                attrs = {}
                for a in rest:
                    k, _, v = a.partition("=")
                    if k not in ("link", "key", "magic") or not v:
                        errors.add(where, "record %s: unknown attribute '%s'" % (name, a))
                        continue
                    attrs[k] = v
                if size is None and attrs:
                    errors.add(where, "record %s: a record known by name only has no %s" %
                               (name, ", ".join(sorted(attrs))))
                record = Record(where, schema, name, stype, size, attrs)
                schema.records.append(record)
            elif kw == "enum":
                if len(words) != 2:
                    errors.add(where, "expected 'enum NAME'")
                    continue
                enum = Enum(where, schema, words[1])
                schema.enums.append(enum)
            else:
                errors.add(where, "unknown line '%s'" % kw)
            continue
        # indented: a member or an enumeration value
        if enum is not None:
            m = re.match(r"^\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(-?\w+)\s*$", line)
            if not m:
                errors.add(where, "expected 'NAME = VALUE' in enum %s" % enum.name)
                continue
            v = parse_int(m.group(2), where, errors, "enum value")
            if v is not None:
                enum.values.append((m.group(1), v, where))
            continue
        if record is None:
            errors.add(where, "an indented line outside a record or enum")
            continue
        if record.name_only:
            errors.add(where, "record %s has no size but members" % record.name)
            continue
        variant = None
        if words and words[-1].startswith("variant="):
            variant = parse_int(words[-1][8:], where, errors, "variant value")
            words = words[:-1]
        if len(words) not in (5, 6):
            errors.add(where, "expected 'OFFSET NAME TYPE SIZE FLAGS [TYPENAME] [variant=N]'")
            continue
        off = parse_int(words[0], where, errors, "offset")
        size = parse_int(words[3], where, errors, "size")
        flags = parse_int(words[4], where, errors, "flags")
        if None in (off, size, flags):
            continue
        tname = words[5] if len(words) == 6 else None
        m = Member(where, off, words[1], words[2], size, flags, tname, variant)
        m.record = record
        record.members.append(m)
    if schema is None:
        errors.add(path, "no schema line")
    return schema


def lookup_record(schema, name, schemas, seen=None):
    """The record type `name` as the engine's lookup finds it from `schema`:
    the schema's own rows first, then its includes in order, recursively.
    Returns (record or None, found) where found says a row of that name
    ended the search."""
    if seen is None:
        seen = set()
    if schema.name in seen:
        return None, False
    seen.add(schema.name)
    for r in schema.records:
        if r.name == name:
            return r, True
    for inc in schema.includes:
        s = schemas.get(inc)
        if s is None:
            continue
        r, found = lookup_record(s, name, schemas, seen)
        if found:
            return r, True
    return None, False


def lookup_enum(schema, name, schemas, seen=None):
    if seen is None:
        seen = set()
    if schema.name in seen:
        return None
    seen.add(schema.name)
    for e in schema.enums:
        if e.name == name:
            return e
    for inc in schema.includes:
        s = schemas.get(inc)
        if s is not None:
            e = lookup_enum(s, name, schemas, seen)
            if e is not None:
                return e
    return None


def roundup(v, a):
    return (v + a - 1) // a * a


def check(schemas, errors):
    # Includes: known schemas, no cycles.
    for s in schemas.values():
        for inc in s.includes:
            if inc not in schemas:
                errors.add(s.include_where, "schema %s includes unknown schema %s" % (s.name, inc))
            elif inc == s.name:
                errors.add(s.include_where, "schema %s includes itself" % s.name)

    def reach(name, path):
        for inc in schemas[name].includes:
            if inc not in schemas:
                continue
            if inc in path:
                return path + [inc]
            c = reach(inc, path + [inc])
            if c:
                return c
        return None

    for s in schemas.values():
        cyc = reach(s.name, [s.name])
        if cyc:
            errors.add(s.include_where, "include cycle %s" % " -> ".join(cyc))
            return

    native_names = {}
    enum_consts = {}
    for s in schemas.values():
        names = {}
        for i, r in enumerate(s.records):
            r.index = i
            if not IDENT.match(r.name):
                errors.add(r.where, "record name '%s' is not an identifier" % r.name)
            if r.name in names:
                errors.add(r.where, "record %s appears twice in %s (first at %s)" %
                           (r.name, s.name, names[r.name]))
            names[r.name] = r.where
            if not r.name_only:
                if r.name in native_names:
                    errors.add(r.where, "record %s has members in two schemas (%s): their "
                               "native structs would share one name" % (r.name, native_names[r.name]))
                native_names[r.name] = r.where
        nsec = sum(1 for r in s.records if r.stype in SECTION_TYPES)
        if s.nrecords is not None and len(s.records) != s.nrecords:
            errors.add(s.where, "schema %s has %d record types, its header says %d" %
                       (s.name, len(s.records), s.nrecords))
        if s.nsections is not None and nsec != s.nsections:
            errors.add(s.where, "schema %s has %d sections, its header says %d" %
                       (s.name, nsec, s.nsections))
        slot = 0
        for r in s.records:
            if r.stype in SECTION_TYPES:
                r.sectionoffset = slot
                slot += 4
        enames = {}
        for e in s.enums:
            if e.name in enames:
                errors.add(e.where, "enum %s appears twice in %s" % (e.name, s.name))
            enames[e.name] = e
            if not e.values:
                errors.add(e.where, "enum %s has no values" % e.name)
            for cname, v, where in e.values:
                if cname in enum_consts:
                    errors.add(where, "enum constant %s is defined twice (first at %s)" %
                               (cname, enum_consts[cname]))
                enum_consts[cname] = where
                if not -2**31 <= v < 2**31:
                    errors.add(where, "enum constant %s does not fit 32 bits" % cname)

    # Enumerations become C++ types beside the native structs.
    for s in schemas.values():
        for e in s.enums:
            if e.name in native_names or any(e.name == r.name for r in s.records):
                errors.add(e.where, "enum %s has the name of a record type" % e.name)

    # Members: types, widths, references.
    for s in schemas.values():
        for r in s.records:
            if r.name_only:
                continue
            check_members(s, r, schemas, errors)

    # Alignment and sizes need embedded records first: walk in dependency order.
    done = {}

    def layout(r, stack):
        key = (r.schema.name, r.name)
        if key in done:
            return done[key]
        if key in stack:
            errors.add(r.where, "record %s embeds itself (%s)" %
                       (r.name, " -> ".join(k[1] for k in stack + [key])))
            return False
        ok = True
        for m in r.members:
            if m.target is not None and not m.owned and not m.target.name_only:
                ok = layout(m.target, stack + [key]) and ok
        if ok:
            ok = check_layout(r, errors)
        done[key] = ok
        return ok

    for s in schemas.values():
        for r in s.records:
            if not r.name_only:
                layout(r, [])


def check_members(s, r, schemas, errors):
    seen = {}
    variants = {}
    nexts = [m for m in r.members if m.mtype == "NEXT"]
    magics = [m for m in r.members if m.mtype == "MAGIC"]
    if not r.members:
        errors.add(r.where, "record %s has a size but no members" % r.name)
    for m in r.members:
        where = "%s (%s.%s)" % (m.where, r.name, m.name)
        if not IDENT.match(m.name):
            errors.add(where, "member name is not an identifier")
        if m.name in seen:
            errors.add(where, "member appears twice in the record")
        seen[m.name] = True
        if m.mtype not in MEMBER_TYPES:
            errors.add(where, "unknown member type %s" % m.mtype)
            continue
        code, width, _, _ = MEMBER_TYPES[m.mtype]
        # flags
        if r.is_union and not m.common:
            if m.flags not in VARIANT_FLAGS:
                errors.add(where, "union variant with flags %d (0 or 1 expected)" % m.flags)
            if m.variant is None:
                errors.add(where, "union variant without variant value")
            elif m.variant in variants:
                errors.add(where, "variant value %d also chooses %s" % (m.variant, variants[m.variant]))
            else:
                variants[m.variant] = m.name
        else:
            if m.flags not in COMMON_FLAGS:
                errors.add(where, "flags %d (expected one of %s%s)" % (
                    m.flags, ", ".join(map(str, COMMON_FLAGS)),
                    "" if r.is_union else "; every member of a STRUCT is common"))
            if m.variant is not None:
                errors.add(where, "a common member has no variant value")
        if m.owned and m.mtype not in ("STRUCT", "UNION"):
            errors.add(where, "flag 1 (owned record) on a %s member" % m.mtype)
        if m.flags & FLAG_KEY and r.attrs.get("key") is None:
            errors.add(where, "flag 4 (key) but the record names no key")
        # type name
        if m.mtype in ("STRUCT", "UNION", "ENUM"):
            if not m.tname:
                errors.add(where, "%s member without type name" % m.mtype)
                continue
        elif m.tname:
            errors.add(where, "a %s member has no type name (found %s)" % (m.mtype, m.tname))
        # widths
        if m.mtype in ("STRUCT", "UNION"):
            kind = "UNION" if m.mtype == "UNION" else "STRUCT"
            t, found = lookup_record(s, m.tname, schemas)
            if not found:
                errors.add(where, "record type %s is not visible from schema %s (own records and "
                           "includes %s)" % (m.tname, s.name, ", ".join(s.includes) or "none"))
                continue
            if kind == "UNION" and t.stype != "UNION":
                errors.add(where, "UNION member names %s, a %s" % (m.tname, t.stype))
                continue
            if kind == "STRUCT" and t.stype not in ("STRUCT", "TOPSECTION"):
                errors.add(where, "STRUCT member names %s, a %s" % (m.tname, t.stype))
                continue
            m.target = t
            if m.owned:
                if m.size != 4:
                    errors.add(where, "owned record pointer of size %d (4 expected)" % m.size)
            else:
                if t.name_only:
                    errors.add(where, "embeds %s, whose members are unknown" % m.tname)
                elif m.size != t.size:
                    errors.add(where, "embeds %s of %d bytes in %d bytes" % (m.tname, t.size, m.size))
        else:
            if m.mtype == "ENUM":
                e = lookup_enum(s, m.tname, schemas)
                if e is None:
                    errors.add(where, "enumeration %s is not visible from schema %s" % (m.tname, s.name))
                m.enum = e
            if width is not None and m.size != width:
                errors.add(where, "%s is %d bytes wide, the row says %d" % (m.mtype, width, m.size))
    # list link and selector
    link = r.attrs.get("link")
    if link is None:
        for m in nexts:
            errors.add(m.where, "NEXT member %s.%s but the record has no list link" % (r.name, m.name))
    else:
        lm = r.member(link)
        if lm is None:
            errors.add(r.where, "list link %s is not a member of %s" % (link, r.name))
        elif lm.mtype != "NEXT":
            errors.add(lm.where, "list link %s.%s is a %s, not NEXT" % (r.name, link, lm.mtype))
        for m in nexts:
            if m.name != link:
                errors.add(m.where, "NEXT member %s.%s is not the list link %s" % (r.name, m.name, link))
            elif not m.common:
                errors.add(m.where, "the list link %s.%s must be common" % (r.name, m.name))
    magic = r.attrs.get("magic")
    if r.is_union:
        if magic is None:
            errors.add(r.where, "union %s without selector (magic=...)" % r.name)
        else:
            mm = r.member(magic)
            if mm is None or mm.mtype != "MAGIC":
                errors.add(r.where, "selector %s of union %s is not a MAGIC member" % (magic, r.name))
        for m in magics:
            if m.name != magic:
                errors.add(m.where, "MAGIC member %s.%s is not the selector" % (r.name, m.name))
        if not variants:
            errors.add(r.where, "union %s without variants" % r.name)
    else:
        if magic is not None:
            errors.add(r.where, "only a union has a selector")
        for m in magics:
            errors.add(m.where, "MAGIC member %s.%s outside a union" % (r.name, m.name))
    key = r.attrs.get("key")
    if key is not None:
        km = r.member(key)
        if km is None:
            errors.add(r.where, "key %s is not a member of %s" % (key, r.name))
        elif not km.flags & FLAG_KEY:
            errors.add(km.where, "key %s.%s lacks flag 4" % (r.name, key))


def member_align(m):
    if m.mtype in ("STRUCT", "UNION"):
        if m.owned or m.target is None:
            return 4
        return m.target.align
    return MEMBER_TYPES[m.mtype][2]


def check_layout(r, errors):
    ok = True
    for m in r.members:
        if m.mtype not in MEMBER_TYPES:
            return False
    align = 1
    for m in r.members:
        a = member_align(m)
        align = max(align, a)
        if m.offset % a:
            errors.add(m.where, "%s.%s at offset %d is not aligned to %d" % (r.name, m.name, m.offset, a))
            ok = False
    r.align = align
    commons = [m for m in r.members if not r.is_union or m.common]
    variants = [m for m in r.members if r.is_union and not m.common]
    end = 0
    prev = None
    for m in commons:
        if m.offset < end:
            errors.add(m.where, "%s.%s at offset %d overlaps %s (ends at %d)" %
                       (r.name, m.name, m.offset, prev.name, end))
            ok = False
        end = max(end, m.offset + m.size)
        prev = m
    if variants:
        if r.members.index(variants[0]) != len(commons):
            errors.add(variants[0].where, "union %s: the common members come before the variants" % r.name)
            ok = False
        voff = variants[0].offset
        for m in variants:
            if m.offset != voff:
                errors.add(m.where, "union %s: variant %s at %d, the others at %d" %
                           (r.name, m.name, m.offset, voff))
                ok = False
        if voff < end:
            errors.add(variants[0].where, "union %s: variants at %d overlap %s (ends at %d)" %
                       (r.name, voff, prev.name if prev else "?", end))
            ok = False
        end = max(end, max(m.offset + m.size for m in variants))
    padded = roundup(end, align)
    if r.size != padded:
        errors.add(r.where, "record %s is %d bytes, its members end at %d (padded to %d: %d)" %
                   (r.name, r.size, end, align, padded))
        ok = False
    return ok


# --- output ---

HEAD = "// Generated by tools/genconf.py from src/config/schemas/%s. Do not edit.\n"


def field_decl(m, user=False):
    """C++ declaration of member m; user=True gives the user-memory form, in
    which every pointer is a 32-bit word."""
    name = m.cname
    t = m.mtype
    native = MEMBER_TYPES[t][3]
    pointer = t == "NEXT" or (t in ("STRUCT", "UNION") and m.owned) or \
        (native is not None and native.endswith("*"))
    if user and pointer:
        return "u32 %s;" % name
    if t == "NEXT":
        return "struct %s* %s;" % (m.record.name, name)
    if t in ("STRUCT", "UNION"):
        tgt = m.target
        if m.owned:
            if tgt.name_only:
                return "void* %s;" % name
            return "struct %s* %s;" % (tgt.name, name)
        return "struct %s %s;" % (tgt.name, name)
    if native.endswith("]"):
        base, _, dim = native.partition("[")
        return "%s %s[%s;" % (base, name, dim)
    return "%s %s;" % (native, name)


def emit_struct_body(r, out, user=False):
    """Fields with explicit padding so that the target's natural layout puts
    every member at its schema offset."""
    pos = 0
    npad = 0
    indent = "  "
    commons = [m for m in r.members if not r.is_union or m.common]
    variants = [m for m in r.members if r.is_union and not m.common]

    def pad_to(off):
        nonlocal pos, npad
        if off > pos:
            out.append("%su8 pad%d_[%d];" % (indent, npad, off - pos))
            npad += 1
            pos = off

    for m in commons:
        a = member_align(m)
        pos = roundup(pos, a)
        pad_to(m.offset)
        out.append(indent + field_decl(m, user=user))
        pos = m.offset + m.size
    if variants:
        ua = max(member_align(m) for m in variants)
        pos = roundup(pos, ua)
        pad_to(variants[0].offset)
        out.append(indent + "union {")
        for m in variants:
            out.append(indent + "  " + field_decl(m, user=user))
        out.append(indent + "};")


def embedded_order(records):
    """Records in table order, each after the records it embeds (same schema)."""
    order, placed = [], set()

    def place(r):
        if r.name in placed:
            return
        placed.add(r.name)
        for m in r.members:
            if m.target is not None and not m.owned and m.target.schema is r.schema:
                place(m.target)
        order.append(r)

    for r in records:
        if not r.name_only:
            place(r)
    return order


def owns_memory(m, depth=0):
    t = m.mtype
    if t in TEXT_TYPES or t in LIST_FREE:
        return True
    if t in ("STRUCT", "UNION"):
        if m.owned:
            return True
        if m.target is None or depth > 16:
            return False
        return any(owns_memory(x, depth + 1) for x in m.target.members)
    return False


def nofree_members(r):
    return [m for m in r.members if (m.flags & FLAG_NOFREE) and owns_memory(m)]


def gen_header(s, schemas):
    out = []
    out.append(HEAD % os.path.basename(s.path))
    out.append("#pragma once\n")
    out.append('#include "config/config.h"')
    for inc in s.includes:
        out.append('#include "config/schemas/%s.h"' % schemas[inc].fname)
    out.append("")
    for e in s.enums:
        out.append("enum %s : s32 {" % e.name)
        for cname, v, _ in e.values:
            out.append("  %s = %d," % (cname, v))
        out.append("};")
    if s.enums:
        out.append("")
    full = [r for r in s.records if not r.name_only]
    for r in full:
        out.append("struct %s;" % r.name)
    if full:
        out.append("")
    for r in embedded_order(s.records):
        out.append("struct %s {" % r.name)
        emit_struct_body(r, out)
        out.append("};")
        out.append("")
    out.append("extern cnf_struct_desc %s_struct[];" % s.name)
    for r in s.records:
        out.append("extern cnf_member_desc %s_member[];" % r.cident)
    for e in s.enums:
        out.append("extern const cnf_enum_entry %s_%s_enumdef[];" % (s.name, e.name))
    out.append("")
    for r in s.records:
        out.append("extern cnf_struct_desc* const %s_struct;" % r.cident)
        out.append("%s* %s_alloc();" % (r.ctype, r.cident))
        out.append("void %s_free(%s** record);" % (r.cident, r.ctype))
        if r.is_union:
            out.append("// Member type code of the variant the selector chooses, 0 for none.")
            out.append("u32 %s_memberbymagic(const %s* record);" % (r.cident, r.ctype))
        if nofree_members(r):
            out.append("// Releases what the members with flag 8 own (%s) in every record"
                       % ", ".join(m.name for m in nofree_members(r)))
            out.append("// of the list, which config_freestruct leaves alone; call it first.")
            out.append("void %s_free_nofree(%s* list);" % (r.cident, r.ctype))
    return "\n".join(out) + "\n"


def desc_ptr(rec):
    return "%s_struct" % rec.cident


def gen_source(s, schemas):
    out = []
    out.append(HEAD % os.path.basename(s.path))
    out.append('#include "config/schemas/%s.h"\n' % s.fname)
    out.append('#include "platform/slab.h"\n')
    for e in s.enums:
        out.append("constinit const cnf_enum_entry %s_%s_enumdef[] = {" % (s.name, e.name))
        for cname, v, _ in e.values:
            out.append('    {"%s", %d},' % (cname, v))
        out.append("    {nullptr, 0},")
        out.append("};")
    if s.enums:
        out.append("")
    end_member = "    {nullptr, MT_null, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0},"
    for r in s.records:
        out.append("constinit cnf_member_desc %s_member[] = {" % r.cident)
        for m in r.members:
            tn = '"%s"' % m.tname if m.tname else "nullptr"
            et = "%s_%s_enumdef" % (m.enum.schema.name, m.enum.name) if m.enum else "nullptr"
            out.append('    {"%s", %s, %s, %d, %d, %d, %d, nullptr, %s, nullptr, CNF_NATIVE(%s, %s)},' % (
                m.name, MT_CONST[m.mtype], tn, m.offset, m.size, m.flags,
                m.variant if m.variant is not None else 0, et, r.name, m.cname))
        out.append(end_member)
        out.append("};")
    out.append("")
    out.append("constinit cnf_struct_desc %s_struct[] = {" % s.name)
    for r in s.records:
        def mref(attr):
            n = r.attrs.get(attr)
            if n is None:
                return "nullptr"
            return "&%s_member[%d]" % (r.cident, r.members.index(r.member(n)))
        out.append('    {"%s", %s, %s_member, %s, %s, %s, %d, %d, nullptr, %s},' % (
            r.name, STRUCT_TYPES[r.stype], r.cident, mref("link"), mref("magic"), mref("key"),
            r.size or 0, r.sectionoffset, "0" if r.name_only else "sizeof(%s)" % r.name))
    for inc in s.includes:
        out.append('    {"", ST_external, nullptr, nullptr, nullptr, nullptr, 0, 0, %s_struct, 0},' % inc)
    out.append("    {nullptr, ST_null, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0},")
    out.append("};")
    out.append("")
    for r in s.records:
        out.append("constinit cnf_struct_desc* const %s_struct = &%s_struct[%d];" % (r.cident, s.name, r.index))
    out.append("")
    for r in s.records:
        t = r.ctype
        out.append("%s* %s_alloc() { return static_cast<%s*>(config_allocstruct(%s_struct)); }" %
                   (t, r.cident, t, r.cident))
        out.append("void %s_free(%s** record) {" % (r.cident, t))
        out.append("  config_freestruct(%s_struct, reinterpret_cast<void**>(record));" % r.cident)
        out.append("}")
        if r.is_union:
            out.append("u32 %s_memberbymagic(const %s* record) {" % (r.cident, t))
            out.append("  const cnf_member_desc* m = config_memberbymagic(%s_struct, record);" % r.cident)
            out.append("  return m ? m->membertype : 0;")
            out.append("}")
        nf = nofree_members(r)
        if nf:
            out.append("void %s_free_nofree(%s* list) {" % (r.cident, t))
            link = r.attrs.get("link")
            if link:
                out.append("  for (%s* r = list; r; r = r->%s) {" % (t, r.member(link).cname))
            else:
                out.append("  if (%s* r = list) {" % t)
            for m in nf:
                f = "r->%s" % m.cname
                if m.mtype in TEXT_TYPES:
                    out.append("    kfree(%s);" % f)
                    out.append("    %s = nullptr;" % f)
                elif m.mtype in LIST_FREE:
                    out.append("    %s(&%s);" % (LIST_FREE[m.mtype], f))
                elif m.owned:
                    out.append("    config_freestruct(%s, &%s);" % (desc_ptr(m.target), f))
                elif m.mtype == "UNION":
                    out.append("    {")
                    out.append("      void* p = &%s;" % f)
                    out.append("      free_union(%s, &p, 0);" % desc_ptr(m.target))
                    out.append("    }")
                else:
                    out.append("    {")
                    out.append("      void* p = &%s;" % f)
                    out.append("      free_struct(%s->members, %s->listlink, &p, 0);" %
                               (desc_ptr(m.target), desc_ptr(m.target)))
                    out.append("    }")
            out.append("  }")
            out.append("}")
    return "\n".join(out) + "\n"


def gen_all_header(schemas):
    out = [HEAD % "*.schema", "#pragma once\n"]
    for s in schemas.values():
        out.append('#include "config/schemas/%s.h"' % s.fname)
    return "\n".join(out) + "\n"


def gen_accessor_list(schemas):
    out = [HEAD % "*.schema"]
    out.append("// CNF_ACCESSOR(schema, record) once per record type, in table order; the")
    out.append("// includer defines the macro.")
    for s in schemas.values():
        for r in s.records:
            out.append("CNF_ACCESSOR(%s, %s)" % (s.name, r.name))
    return "\n".join(out) + "\n"


def gen_layout_check(schemas):
    out = [HEAD % "*.schema"]
    out.append("// The records as user space lays them out (32-bit pointers, the target's")
    out.append("// natural alignment) must have exactly the schema's offsets and sizes; on")
    out.append("// the target the module's native structs must be that very layout.")
    out.append('#include <cstddef>\n')
    out.append('#include "config/schemas/all.h"')
    out.append('#include "platform/target_abi.h"\n')
    out.append("namespace cnf_user_layout {\n")
    # Embedded records may come from other schemas: order over all of them.
    allrecs = []
    placed = set()

    def place(r):
        key = (r.schema.name, r.name)
        if key in placed:
            return
        placed.add(key)
        for m in r.members:
            if m.target is not None and not m.owned:
                place(m.target)
        allrecs.append(r)

    for s in schemas.values():
        for r in s.records:
            if not r.name_only:
                place(r)
    for r in allrecs:
        out.append("struct %s {" % r.name)
        emit_struct_body(r, out, user=True)
        out.append("};")
        for m in r.members:
            out.append('static_assert(offsetof(%s, %s) == %d && sizeof(%s::%s) == %d, "%s.%s");' % (
                r.name, m.cname, m.offset, r.name, m.cname, m.size, r.name, m.name))
        out.append('static_assert(sizeof(%s) == %d && alignof(%s) == %d, "%s");' % (
            r.name, r.size, r.name, r.align, r.name))
        out.append("")
    out.append("}  // namespace cnf_user_layout\n")
    for r in allrecs:
        for m in r.members:
            out.append("KNOLT_LAYOUT_CHECK(::%s, %s, %d, %d);" % (r.name, m.cname, m.offset, m.size))
        out.append("KNOLT_SIZE_CHECK(::%s, %d);" % (r.name, r.size))
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    out_dir = None
    check_only = False
    files = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--out":
            i += 1
            out_dir = argv[i]
        elif a == "--check":
            check_only = True
        else:
            files.append(a)
        i += 1
    if not files or (out_dir is None and not check_only):
        sys.stderr.write("usage: genconf.py [--out DIR] [--check] FILE.schema...\n")
        return 2
    errors = Errors()
    schemas = {}
    for path in files:
        s = parse_file(path, errors)
        if s is None:
            continue
        if s.name in schemas:
            errors.add(s.where, "schema %s is described twice (also %s)" % (s.name, schemas[s.name].where))
            continue
        schemas[s.name] = s
    if not errors.items:
        check(schemas, errors)
    if errors.items:
        for e in errors.items:
            sys.stderr.write(e + "\n")
        sys.stderr.write("genconf: %d error(s) in the configuration schemas\n" % len(errors.items))
        return 1
    if check_only:
        return 0
    os.makedirs(out_dir, exist_ok=True)
    for s in schemas.values():
        write_if_changed(os.path.join(out_dir, s.fname + ".h"), gen_header(s, schemas))
        write_if_changed(os.path.join(out_dir, s.fname + ".cpp"), gen_source(s, schemas))
    write_if_changed(os.path.join(out_dir, "all.h"), gen_all_header(schemas))
    write_if_changed(os.path.join(out_dir, "accessors.inc"), gen_accessor_list(schemas))
    write_if_changed(os.path.join(out_dir, "layout_check.cpp"), gen_layout_check(schemas))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
