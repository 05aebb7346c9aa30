// SPDX-License-Identifier: Apache-2.0
// What the running kernel has of the board's wiring: the GPIO chips and
// the modules kmod would find.
#pragma once

#include <string>

namespace qz {

// The name of the GPIO chip the kernel has that line `gpio` lies on, or
// empty when none has it.
std::string gpio_chip(int gpio);

// "loaded", "installed for RELEASE" when kmod would find `module` in the
// running kernel's modules.dep or modules.builtin, or empty.
std::string module_state(const char* module);

}  // namespace qz
