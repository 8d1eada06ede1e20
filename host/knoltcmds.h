// The commands of the module's devices by name, for `knoltctl DEVICE NAME
// field=value ...` (DEVICE "knolt", "ktezcounterd", "kvpnd", "klatd",
// "knolt_user" or "knolt_misc"): each row
// gives the ioctl number and the layout of its argument. A record argument is a builder SPEC (host/recbuild.h)
// whose $FIELD values come from the command line (0 when not given); a
// value argument takes the field "value". Each command's issue adds its
// rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/types.h"

namespace knoltcmds {

enum class Form { value, record };

struct Command {
  const char* name;  // null ends a table
  u32 cmd;
  Form form;
  const char* spec;  // record form: the argument's layout
};

// The main device "knolt".
extern const Command commands[];
// The counter device and the latency device.
extern const Command ktezcounterd_commands[];
extern const Command klatd_commands[];
extern const Command knqos_commands[];
// The VPN device, the user and misc devices.
extern const Command kvpnd_commands[];
extern const Command knolt_user_commands[];
extern const Command knolt_misc_commands[];
// The guest filter's device.
extern const Command guestflt_commands[];

// A device with a table: the minor its commands are issued on.
struct Device {
  const char* name;  // null ends the list
  unsigned minor;
  const Command* commands;
};
extern const Device devices[];
const Device* find_device(const std::string& name);

// The row of a name in a table (null when there is none).
const Command* find(const Command* table, const std::string& name);
// The $FIELD names a row's SPEC uses (the field "value" for the value form),
// each with its default: 0, the zero address for mac, ip4 and ip6 fields,
// zero bytes for a fixed hex field.
std::map<std::string, std::string> fields(const Command& c);

// What a command does (knoltcmds_help.cpp): its line, and the records its
// pointer fields take, "FIELD=SCHEMA.record ..." for configuration records
// --cfg reads, or "FIELD=:TEXT" (the last entry) for one --rec lays out.
struct Help {
  const char* device;  // null ends the table
  const char* name;
  const char* meaning;
  const char* records;
};
extern const Help help[];
const Help* find_help(const std::string& device, const std::string& name);

// A record a command reads back, field by field (recbuild::describe's
// layout): the argument record itself (field "") or the buffer a pointer
// field names, of `size` bytes (knoltctl lends one when none is given).
struct Result {
  const char* device;  // null ends the table
  const char* name;
  const char* field;
  u32 size;
  const char* layout;
};
extern const Result results[];
const Result* find_result(const std::string& device, const std::string& name);

// A row's fields in record order: name, SPEC type, default.
struct Field {
  std::string name, type, value;
};
std::vector<Field> field_list(const Command& c);
// The record behind a pointer field (or a value field that is an address):
// "SCHEMA.record", ":TEXT", or "" when the help table names none.
std::string record_of(const Help* h, const std::string& field);

}  // namespace knoltcmds
