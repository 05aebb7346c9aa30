// SPDX-License-Identifier: Apache-2.0
// The peripheral power sequencer: the board's peripherals switched in
// their table's order.
#pragma once

#include <cstdint>
#include <functional>

#include "qz/context.h"

namespace qz {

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

}  // namespace qz
