// SPDX-License-Identifier: Apache-2.0
// The record of a transition in progress, and the stop signals that may
// interrupt one.
//
// A transition writes its record before its first change and notes each
// effect in it before the effect takes place, so that whatever stops the
// run (a failure, a signal, a kill), the next run knows what to undo.  The
// record is removed only when the transition has ended cleanly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qz/context.h"

namespace qz {

struct transition_record {
	uint32_t mode = MODE_NONE;  // where the transition was going
	int64_t seconds = 0;
	bool dryrun = false;
	std::string governor;  // the governor before it; empty when unknown
	// Every word of every configured unit entry, in order, with the state
	// systemctl gave it before the transition ("active", "inactive", ...;
	// empty when systemctl printed no line for it).
	std::vector<std::pair<std::string, std::string>> units;
	// The effects begun, in order: "suspend-script", "stop N" (unit entry
	// N), "wol", "off TOKEN" (a peripheral), "qspi-off", "governor",
	// "timer", "alarm", "sleep".
	std::vector<std::string> effects;

	bool has(const std::string& effect) const;
};

enum class RecordState {
	none,        // no transition was interrupted
	found,       // a record, read whole
	unreadable,  // a record that cannot be read or is not ours: never trusted
};

// Reads PATH_TRANSITION.
RecordState read_transition(transition_record& record);
// Writes the record whole under a temporary name in /run, then renames it
// over PATH_TRANSITION: 0, or -errno (nothing printed).
int write_transition(const transition_record& record);
// Removes the record (and a temporary file an interrupted write left): 0,
// or -errno.
int remove_transition();
// The mode's name in the report's words ("Conservation"), or nullptr.
const char* transition_mode_name(uint32_t mode);

// SIGTERM, SIGHUP and SIGINT while a transition runs: the handler only
// notes the signal; the transition checks between its steps.  Scoped: the
// dispositions before are restored when it ends.
class StopSignals {
public:
	StopSignals();
	~StopSignals();
	StopSignals(const StopSignals&) = delete;
	StopSignals& operator=(const StopSignals&) = delete;
};
// The first stop signal noted since the StopSignals began, or 0.
int stop_signal();
// "SIGTERM", "SIGHUP", "SIGINT".
const char* stop_signal_name(int sig);

}  // namespace qz
