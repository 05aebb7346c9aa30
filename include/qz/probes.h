// SPDX-License-Identifier: Apache-2.0
// Start-up's probes of the board: the model it says it is, and its present
// state (the governor and so the mode, the kernel's sleep states, the
// wake-up sources).  Each prints the lines of its own failure and returns 0
// or -errno.
#pragma once

#include <cstdint>

#include "qz/context.h"

namespace qz {

// Read failures that the probes have reported: when the board is read again
// after the run lock is taken, only a new failure is reported.
struct ProbeNotes {
	bool governor = false;
	uint32_t wakeup = 0;  // a bit per wake-up source
};

// The board must say it is an HV-7210E: the version tool must be there and
// print that model, which goes into `board.model`.  0, or -errno after the
// lines that say why the board is not supported (-ENODEV when the tool
// failed or named another model).
[[nodiscard]] int check_model(pwr_board& board);

// The governor gives the current mode: `board.cur_mode`, Conservation when
// the governor cannot be read.  -errno when it does not open.
[[nodiscard]] int probe_governor(pwr_board& board, ProbeNotes& notes);

// The mode a clean mode's transition record names, over the governor's,
// in `board.cur_mode`: for `set`, which reads it after the run lock, since
// the run that held the lock may have written or removed it meanwhile.
void probe_record(pwr_board& board);

// Whether each wake-up source may wake the board; one that cannot be read
// may not.  -errno when an attribute does not open.
[[nodiscard]] int probe_wakeup(pwr_board& board, ProbeNotes& notes);

// The governor, then the kernel's sleep states and the wake-up sources'
// state.  -errno when an attribute does not open, or the sleep states
// cannot be read (-ENODATA for an empty file).
[[nodiscard]] int probe_state(pwr_board& board, ProbeNotes& notes);

}  // namespace qz
