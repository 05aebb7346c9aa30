// SPDX-License-Identifier: Apache-2.0
// Peripheral power, Wake-on-LAN and the board hooks of the HV-7210E.
#pragma once

#include <cstdint>
#include <functional>

#include "qz/context.h"

namespace qz {

// 1 when the LAN port `name` counts as disabled (absent from the interface
// manager, or its IO_STATE not "enabled"), 0 when it is enabled.  Prints
// no message of its own, only what a failed query prints.
int lan_port_disabled(const char* name);
// Switches the peripherals in `mask` to `state` ("on" or "off"), in bit
// order, each through its hook or tool.  `before` (may be empty) is called
// with each one's bit once the device is found, just before it is
// switched; when it gives non-zero the sequence stops there and -1 is
// returned.  Otherwise every peripheral is tried: one the board could not
// switch (a refused GPIO, bind or module operation) gets "Failed to switch
// off WiFi1." after its step's own message, and the result is 1; 0 when
// all switched.  An absent device is skipped, and is no failure unless its
// bit is in `must_find`: one that a transition found and switched off
// cannot have gone, so not finding it means it was not switched back.
int pwr_switch_peripherals(pwr_control* ctl, uint32_t mask, const char* state,
	const std::function<int(uint32_t bit)>& before, uint32_t must_find = 0);
// The peripherals of `mode_index`'s mask: pwr_switch_peripherals()'s
// result.
int pwr_peripherals(pwr_control* ctl, uint32_t mode_index, const char* state);
// Arms Wake-on-LAN (magic packet) on every enabled LAN wake-up source.  -1
// at the first port that fails, after the step's message and "Failed to
// set ethtool.".
int set_lan_wol(pwr_control* ctl);
// Installs the HV-7210E's eight board hooks in a record.  Each hook gives
// 0, or -1 after the failing step's message.
void pwr_install_hooks(pwr_control* ctl);

}  // namespace qz
