// knoltctl's record builder: records in a caller's arena, laid out for the
// target (big-endian numbers, natural alignment, 32-bit pointers), from a
// field SPEC or from a configuration FILE read through the generated
// schema tables (the same descriptors the module's copy engine walks).
//
// SPEC: fields separated by commas or blanks, each TYPE:VALUE:
//   u8:N u16:N u32:N s32:N   numbers (0x.. hex), aligned to their size
//   ip4:A.B.C.D              4 bytes in network order, aligned to 4
//   ip6:ADDR                 16 bytes, aligned to 4
//   mac:XX:XX:XX:XX:XX:XX    6 bytes
//   textN:TEXT               a fixed text field of N bytes, NUL padded
//                            ("quoted" when it holds blanks or commas)
//   hex:HEX                  bytes as they are
//   hexN:HEX                 a fixed byte field of N bytes, zero padded
//   pad:N                    N zero bytes
//   ptr:@ID ptr:0 ptr:0xADDR a 32-bit pointer to the record @ID, null, or
//                            an address as it is; aligned to 4
// The record ends padded to its largest alignment, as a C struct.
//
// FILE: the form in which the module prints a record: "member = value"
// lines, "member {" ... "}" blocks for embedded and owned records, "[N] {"
// ... "}" for the records of a list; "#" starts a comment. The outer
// "record {" line and a list's "[N] {" blocks may be left out for a single
// record. Values: numbers; an enumeration's number or name; IPv4, IPv6 and
// MAC addresses; INADDR as either address; IP6PREFIX as ADDR/LEN;
// "text" (with \" and \\) or (null); lists as [a, b, ...] ("texts" for a
// string list); a memory block as hex:HEX; *0xADDR stores an address as it
// is in any pointer member (a pointer into a hole, for tests).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/uaccess.h"

struct cnf_struct_desc;

namespace recbuild {

using Bytes = std::vector<u8>;

// Where the builder stopped: "WHERE:LINE:COL: what", or "FIELD: what" for
// a value that came from a command's field ($FIELD of a SPEC): the user
// wrote the field, not the SPEC.
struct Error {
  std::string where;  // "SPEC", the file's name, or a command field
  int line = 1;
  int col = 1;
  std::string what;
  std::string field;
  std::string text() const;
};

// A schema table by its name ("QN4CFG", "VPNCFG", ...), resolved; null
// when there is none.
cnf_struct_desc* schema_by_name(const std::string& name);

class Arena {
 public:
  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A record from a SPEC, optionally named: "[@ID=]SPEC". `vars` fill
  // $NAME values (the command table's fields).
  bool add_rec(const std::string& arg, uptr* at, Error* e,
               const std::map<std::string, std::string>* vars = nullptr);
  // "@ID=SCHEMA.record:FILE": the record (and the list behind it) read
  // from FILE.
  bool add_cfg(const std::string& arg, uptr* at, Error* e);
  // The same from text (`where` names it in errors).
  bool add_cfg_text(const std::string& id, const cnf_struct_desc* desc, const std::string& text,
                    const std::string& where, uptr* at, Error* e);
  // The address of a named record (pointers to records made later are
  // filled by finish()).
  bool lookup(const std::string& id, uptr* at) const;
  // Resolves ptr:@ID fields; false (naming the field) when an ID is unknown.
  bool finish(Error* e);
  // The arena as an ioctl carries it: the used bytes at their addresses.
  // False (with *err) when it is beyond what one message may carry.
  bool pack(platform::UserSpace* out, std::string* err) const;
  u32 used() const;
  platform::UserImage& image() { return *img_; }
  platform::UserSpace* space() { return img_->space(); }

 private:
  struct Fixup {
    uptr at;
    std::string id;
    Error where;
  };
  friend struct SpecBuilder;
  friend struct CfgBuilder;
  std::unique_ptr<platform::UserSpace> us_;
  std::unique_ptr<platform::UserImage> img_;
  std::map<std::string, uptr> ids_;
  std::vector<Fixup> fixups_;
};

// The member names of the record type "SCHEMA.record" (false when there
// is none), for help texts.
bool record_members(const std::string& schema_record, std::vector<std::string>* names);

// A record read back, field by field: `layout` names each field as
// TYPE:NAME (u8 u16 u32 s32 u64 ip4 ip6 mac; pad:N skips N bytes), laid out
// as a SPEC is. "NAME=VALUE ..." in *out; false when the bytes are fewer
// than the layout or the layout is bad.
bool describe(const std::string& layout, const u8* p, size_t n, std::string* out);

// The bytes of a SPEC alone (its pointers must be null or addresses).
bool spec_bytes(const std::string& spec, Bytes* out, Error* e);

// "XX:XX:XX:XX:XX:XX" into 6 bytes.
bool parse_mac(const std::string& s, u8* out);

// The largest arena one ioctl message may carry.
u32 arena_limit();

}  // namespace recbuild
