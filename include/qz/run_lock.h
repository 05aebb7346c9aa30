// SPDX-License-Identifier: Apache-2.0
// The run lock: one change of the board at a time, and the runs nested in
// the run that holds it.
#pragma once

#include <sys/types.h>

namespace qz {

// The run that started this one and holds the run lock meanwhile, or 0
// when there is none.  The holder variable alone is not enough: it outlives
// its run in any daemon that a script started, so the lock file must still
// name that pid, and the process must still be there.
pid_t nested_in();

// The run lock, given back on every way out of the run, and the holder
// variable that the programs of the run see while it is held.
class RunLock {
public:
	RunLock() = default;
	RunLock(const RunLock&) = delete;
	RunLock& operator=(const RunLock&) = delete;
	~RunLock();

	// Takes the lock, waiting (after a line that says so) while another
	// run holds it: 0, or -errno when it could not be taken.
	[[nodiscard]] int take();

private:
	int fd_ = -1;
};

}  // namespace qz
