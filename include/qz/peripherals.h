// SPDX-License-Identifier: Apache-2.0
// Peripheral power, Wake-on-LAN and the board hooks.
#pragma once

#include <cstdint>
#include <functional>

#include "qz/context.h"

namespace qz {

// Whether the LAN port `name` counts as disabled: absent from the interface
// manager, or its IO_STATE not "enabled".  Prints no message of its own,
// only what a failed query prints.
[[nodiscard]] bool lan_port_disabled(const char* name);
// Switches the peripherals in `set` on or off, in bit order, each as its
// row of the board's table says.  `found` (may be empty) is called with
// each one once the device is found, just before it is switched; when it
// gives -errno the sequence stops there and returns it.  Otherwise every
// peripheral is tried: one the board could not switch (a refused GPIO,
// bind or module operation) gets "Failed to switch off WiFi1." after its
// step's own message, and the result is -EIO; 0 when all switched.  An
// absent device is skipped, and is no failure unless it is in `must_find`:
// one that a transition found and switched off cannot have gone, so not
// finding it means it was not switched back.
[[nodiscard]] int pwr_switch_peripherals(pwr_control* ctl, PeriphSet set, Power power,
	const std::function<int(Periph)>& found, PeriphSet must_find = {});
// The peripherals of `mode_index`'s mask: pwr_switch_peripherals()'s
// result.
[[nodiscard]] int pwr_peripherals(pwr_control* ctl, Mode mode, Power power);
// Arms Wake-on-LAN (magic packet) on every enabled LAN wake-up source: 0,
// or -errno at the first port that fails, after the step's message and
// "Failed to set ethtool.".
[[nodiscard]] int set_lan_wol(pwr_control* ctl);
// Installs the HV-7210E's eight board hooks in a record.  Each hook gives
// 0, or the failing step's -errno after its message.
void pwr_install_hooks(pwr_control* ctl);

}  // namespace qz
