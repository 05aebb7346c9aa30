// SPDX-License-Identifier: Apache-2.0
// `verify`: whether every mode can be entered and left and something can
// wake the board, checked without changing anything.
#pragma once

#include "qz/context.h"

namespace qz {

// Runs every check and prints one line per check ("ok", "warn", "FAIL" or
// "skipped", then what was checked and, for a FAIL, what to do), or with
// --json one object of them all.  Takes no lock, writes nothing and starts
// only programs that answer questions.  0 when no check failed (warnings
// allowed), 1 when one did.
int cmd_verify(pwr_control* ctl);

}  // namespace qz
