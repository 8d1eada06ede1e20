// The commands of the main device "knolt" by name, for `knoltctl knolt
// NAME field=value ...`: each row gives the ioctl number and the layout of
// its argument. A record argument is a builder SPEC (host/recbuild.h)
// whose $FIELD values come from the command line (0 when not given); a
// value argument takes the field "value". Each command's issue adds its
// rows.
#pragma once

#include <map>
#include <string>

#include "platform/types.h"

namespace knoltcmds {

enum class Form { value, record };

struct Command {
  const char* name;  // null ends a table
  u32 cmd;
  Form form;
  const char* spec;  // record form: the argument's layout
};

extern const Command commands[];

// The row of a name in a table (null when there is none).
const Command* find(const Command* table, const std::string& name);
// The $FIELD names a row's SPEC uses (the field "value" for the value form).
std::map<std::string, std::string> fields(const Command& c);

}  // namespace knoltcmds
