// Links between the parts of the wires (not for other code).
#pragma once

#include <string>

#include "host/wires.h"

namespace knoltwires {

// wires_tty.cpp
bool tty_wire_start(const std::string& name, const std::string& rundir, std::string* err);
// True when there was one.
bool tty_wires_stop();

// wires_atm.cpp
bool atm_wire_start(const std::string& line, const std::string& rundir, std::string* err);
bool atm_wires_stop();

}  // namespace knoltwires
