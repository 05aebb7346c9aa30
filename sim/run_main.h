// SPDX-License-Identifier: Apache-2.0
// One whole run of the utility, in this process, on the installed platform.
#pragma once

#include <string>
#include <vector>

namespace qz::sim {

// `args` is the whole argument vector, program name first.  The exit
// status, as main would return it.
int run_main(std::vector<std::string> args);

}  // namespace qz::sim
