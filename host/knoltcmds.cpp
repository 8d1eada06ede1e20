#include "host/knoltcmds.h"

namespace knoltcmds {

const Command commands[] = {
    {nullptr, 0, Form::value, nullptr},
};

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
    f[s.substr(at + 1, end - at - 1)] = "0";
  }
  return f;
}

}  // namespace knoltcmds
