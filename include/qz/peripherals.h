// SPDX-License-Identifier: Apache-2.0
// Peripheral power, Wake-on-LAN and the board hooks of the HV-7210E.
#pragma once

#include <cstdint>

#include "qz/context.h"

namespace qz {

// 1 when the LAN port `name` counts as disabled (absent from the interface
// manager, or its IO_STATE not "enabled"), 0 when it is enabled.  Prints
// no message of its own, only what a failed query prints.
int lan_port_disabled(const char* name);
// Switches the peripherals of `mode_index`'s mask to `state` ("on" or
// "off"), each through its hook or tool.  Each peripheral's failure is
// reported where it happens and the others still switch.
void pwr_peripherals(pwr_control* ctl, uint32_t mode_index, const char* state);
// Arms Wake-on-LAN (magic packet) on every enabled LAN wake-up source.  -1
// at the first port that fails, after the step's message and "Failed to
// set ethtool.".
int set_lan_wol(pwr_control* ctl);
// Installs the HV-7210E's eight board hooks in a record.  Each hook gives
// 0, or -1 after the failing step's message.
void pwr_install_hooks(pwr_control* ctl);

}  // namespace qz
