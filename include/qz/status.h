// SPDX-License-Identifier: Apache-2.0
// The read-only commands: `info` and `wakeupctl`.
#pragma once

#include "qz/context.h"

namespace qz {

// The `info` report on standard output, or with --json one JSON object,
// printed once everything is read.  0; -1 when the governor attribute does
// not open, after its "ERR: cannot open" line (the text report ends after
// the mode, the JSON is not printed).  A value that cannot be read is
// reported and printed empty or as -1 (null in JSON).
int opm_info(pwr_control* ctl);
// Lists the wake-up sources (with --json as one JSON object), or enables or
// disables the one named: 0; 1 for a name that is no wake-up source (after
// one line listing the valid names; nothing is done) and when its attribute
// does not open or refuses the value (after the message naming the file and
// the reason).  Syslog records a change once the kernel took it, and a
// change that failed as a failure.
int cmd_wakeupctl(pwr_control* ctl);
// Whether `wakeupctl` with these options changes the board: only when it
// names a wake-up source that exists, so a typo never waits for the lock.
bool wakeupctl_changes_board(const pwr_options& opts);

}  // namespace qz
