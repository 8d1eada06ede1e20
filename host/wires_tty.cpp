#include <string>

#include "host/wires_internal.h"

namespace knoltwires {

bool tty_wire_start(const std::string& name, const std::string&, std::string* err) {
  *err = "--tty " + name + ": not available";
  return false;
}
void tty_wires_stop() {}

}  // namespace knoltwires
