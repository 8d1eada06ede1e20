#include "host/knoltcmds.h"

namespace knoltcmds {

const Command commands[] = {
    {nullptr, 0, Form::value, nullptr},
};

// "ktezcounterd": rules take a tezcountercfg record (dev ioctl with --cfg);
// the value 0 here clears them. macaddrs carries up to four addresses.
const Command ktezcounterd_commands[] = {
    {"rules", 0x80044100, Form::value, nullptr},
    {"macaddrs", 0x80044101, Form::record,
     "u32:$mode u32:$count mac:$mac1 mac:$mac2 mac:$mac3 mac:$mac4 pad:1512"},
    {nullptr, 0, Form::value, nullptr},
};

// "klatd": the value is the interface number.
const Command klatd_commands[] = {
    {"enable", 0x80044101, Form::value, nullptr},
    {"disable", 0x80044102, Form::value, nullptr},
    {nullptr, 0, Form::value, nullptr},
};

// klatd's commands go to minor 1: minor 0 is the reader's.
const Device devices[] = {
    {"knolt", 0, commands},
    {"ktezcounterd", 0, ktezcounterd_commands},
    {"klatd", 1, klatd_commands},
    {nullptr, 0, nullptr},
};

const Device* find_device(const std::string& name) {
  for (const Device* d = devices; d->name; d++)
    if (name == d->name) return d;
  return nullptr;
}

const Command* find(const Command* table, const std::string& name) {
  for (const Command* c = table; c->name; c++)
    if (name == c->name) return c;
  return nullptr;
}

std::map<std::string, std::string> fields(const Command& c) {
  std::map<std::string, std::string> f;
  if (c.form == Form::value) {
    f["value"] = "0";
    return f;
  }
  std::string s = c.spec ? c.spec : "";
  for (size_t at = s.find('$'); at != std::string::npos; at = s.find('$', at + 1)) {
    size_t end = at + 1;
    while (end < s.size() && (isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) end++;
    size_t type_at = s.find_last_of(" ,", at);
    std::string type = s.substr(type_at == std::string::npos ? 0 : type_at + 1, at - (type_at + 1) - 1);
    f[s.substr(at + 1, end - at - 1)] = type == "mac" ? "00:00:00:00:00:00"
                                        : type == "ip4" ? "0.0.0.0"
                                        : type == "ip6" ? "::"
                                                        : "0";
  }
  return f;
}

}  // namespace knoltcmds
