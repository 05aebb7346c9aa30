// SPDX-License-Identifier: Apache-2.0
// The `set` command: Active, Conservation and the Standby cycle.
#pragma once

#include "qz/context.h"

namespace qz {

// Moves the board to `ctl->opts.mode`.  0, or -1 when the move is refused
// (already in that mode, not Active before Standby: a warning on standard
// output) or a step fails (its message on standard error; what was done
// is undone).  "Please describe desired power mode" and -1 without a mode.
int cmd_set(pwr_control* ctl);

}  // namespace qz
