#include <string>

#include "host/wires_internal.h"

namespace knoltwires {

bool atm_wire_start(const std::string& line, const std::string&, std::string* err) {
  *err = "--atm " + line + ": not available";
  return false;
}
void atm_wires_stop() {}

}  // namespace knoltwires
