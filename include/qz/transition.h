// SPDX-License-Identifier: Apache-2.0
// The transition engine: the transition that keeps its record
// (transition_record.h), the one way back to Active, which also undoes a
// transition that cannot go on, and the rollback of an earlier run's
// record.  The recipes of the modes (modes.cpp, standby.cpp) call it; it
// calls nothing of theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/context.h"
#include "qz/stop_signals.h"
#include "qz/transition_record.h"

namespace qz {

// A transition in progress, its record on disk, and the run it is for.
struct Transition {
	pwr_control& ctl;
	TransitionRecord rec;
	// A peripheral could not be switched; the others still were.
	bool peripheral_failed = false;

	// Where `ctl`'s options go, from the governor there is now.
	explicit Transition(pwr_control& control);

	// Writes the record: 0, or -errno after "ERR: cannot write <path>:
	// <reason>".
	[[nodiscard]] int save();
	// Notes `effect` in the record before it takes place: 0; -EINTR when a
	// stop signal came (nothing more is begun), or the record's error when
	// it could not be written.
	[[nodiscard]] int begin(Effect effect, std::string object = {});
	// The first write of a transition that leaves Active, with the
	// configured units' states now, then the suspend script: 0, or the
	// failure's result, with nothing to undo unless a stop signal came.
	[[nodiscard]] int leave_active();
	// Stops the configured entries in order, each noted first: the first
	// failure's result (the entries after it are not tried).
	[[nodiscard]] int stop_units();
	// Switches the peripherals of `mask` off, each noted once it is found,
	// before it is switched (a device not there is not the transition's):
	// -EINTR or the record's error when they ended the sequence; a
	// peripheral that could not be switched sets peripheral_failed and the
	// others still go off.
	[[nodiscard]] int peripherals_off(PeriphSet mask);
	// The transition cannot go on: undone from its record, which goes once
	// the undo is whole.  `failure` (a negative errno), or interrupted()'s
	// result after a stop signal.
	[[nodiscard]] int abandon(int failure);
};

// The end of a transition that a stop signal interrupted: "Interrupted by
// <signal>: the transition was undone." (or "could not be undone"), and
// -EINTR, which the command turns into 128 + the signal.
[[nodiscard]] int interrupted(bool undone);

// The one way back to Active, and what it knows of what is off.  Its steps,
// in the order the way to Active takes them: the resume script, the units,
// the peripherals and their LEDs, the QSPI controller, the RTC alarm, the
// governor, the wake-up timer.  The undo of a transition that was going
// elsewhere takes them last first.
struct WayBack {
	// What was begun or is off, by name; nullptr when there is no record
	// to trust, and the configuration says what Conservation switches off.
	const TransitionRecord* rec = nullptr;
	// Without a record: what Standby switches off too, the QSPI controller
	// and an armed alarm (where there is an RTC), for a record that could
	// not be read.
	bool everything = false;
	// Undoing a transition to Conservation or Standby (after a failure, a
	// stop signal, the Standby's wake-up, or in the next run after a
	// kill): last step first, only what the record says was begun, the
	// governor as it was before, the resume script only after the suspend
	// script.
	bool undo = false;
};

// Runs every step of the way, whatever failed before it; each reports
// itself.  A unit that was not running before is not started, a
// peripheral the record does not name is not switched on; a recorded
// peripheral not found is a failure, never an absent device.  Wake-on-LAN
// stays armed: it is harmless while the board is awake.  The first
// failure's result, or 0; with a record, each effect still not undone goes
// to `still_off`.
[[nodiscard]] int back_to_active(const WayBack& way, pwr_control& ctl, std::vector<EffectNote>* still_off = nullptr);

// back_to_active() as the undo of `rec`.
[[nodiscard]] int undo_transition(const TransitionRecord& rec, pwr_control& ctl);

// The way to Active from a record (a mode's, or an interrupted way to
// Active): the record first says it goes to Active, and afterwards names
// only what is still off, or is removed when nothing is.  0, or the first
// failure's result.
[[nodiscard]] int way_to_active(TransitionRecord& rec, pwr_control& ctl);

// Runs a way to Active, and once more when it failed after a stop signal: a
// signal sent to the whole process group (systemd stopping the timer's
// service, a dropped SSH session, Ctrl-C) also reached the program being
// run.  Every step is safe to repeat.  The way's result.
[[nodiscard]] int finish_despite_stop_signal(const std::function<int()>& way);

// Rolls back a transition that an earlier run left unfinished, from its
// record: 0 when there was none or it holds a clean mode, 1 when it was rolled back (the record
// gone, "Rolled back an interrupted transition ..." said), a negative
// errno when the rollback failed (the record stays for the next run).
[[nodiscard]] int roll_back(pwr_control& ctl);

}  // namespace qz
