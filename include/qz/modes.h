// SPDX-License-Identifier: Apache-2.0
// The `set` command and the recipes of its modes: Active and Conservation
// here, the Standby cycle in standby.h.
#pragma once

#include "qz/context.h"

namespace qz {

// Moves the board to `ctl->opts.mode`, after rolling back what an earlier
// run left unfinished.  0; -1 when the move is refused (already in that
// mode, not Active before Standby: a warning on standard output) or a step
// fails (its message on standard error; what was done is undone); 128 + n
// when stop signal n ended it (after "Interrupted by ...").  "Please
// describe desired power mode" and -1 without a mode.
int cmd_set(pwr_control* ctl);

}  // namespace qz
