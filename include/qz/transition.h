// SPDX-License-Identifier: Apache-2.0
// The record of a transition in progress, the transition that keeps it, and
// the one undo.
//
// A transition writes its record before its first change and notes each
// effect in it before the effect takes place, so that whatever stops the
// run (a failure, a signal, a kill), the next run knows what to undo.  A
// clean Conservation keeps its record as the board's record of the mode
// ("holds"): what it stopped and switched off, by name, for the way back.
// The record is removed once the board is back in Active.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/context.h"
#include "qz/stop_signals.h"
#include "qz/units.h"

namespace qz {

// What a transition begins, in the record's words: "suspend-script", "stop
// UNITS" (a unit entry as configured), "wol", "off TOKEN" (a peripheral), "qspi-off",
// "governor", "timer", "alarm", "sleep".
enum class Effect : uint8_t {
	suspend_script,
	stop_units,
	wake_on_lan,
	peripheral_off,
	qspi_off,
	governor,
	timer,
	alarm,
	sleep,
};

// One effect begun, with what it acted on: the unit entry as configured
// then for Effect::stop_units (in a record of the first format, the
// entry's number), the peripheral's token for Effect::peripheral_off,
// nothing for the others.  Kept as the record writes it.
struct effect_note {
	Effect effect;
	std::string object;

	bool operator==(const effect_note&) const = default;
};

// The record's text of an effect ("stop 0", "off WiFi1", "wol").
std::string effect_text(const effect_note& note);

struct transition_record {
	Mode mode = MODE_NONE;  // where the transition was going
	int64_t seconds = 0;
	bool dryrun = false;
	std::string governor;  // the governor before it; empty when unknown
	// Every word of every configured unit entry, in order, with the state
	// systemctl gave it before the transition.
	std::vector<unit_state> units;
	// The effects begun, in order.
	std::vector<effect_note> effects;
	// The LEDs switched off with the LED peripheral, by name.
	std::vector<std::string> leds;
	// An older utility's record: Effect::stop_units names entries by their
	// number in today's configuration.
	bool numbered_units = false;
	// The transition ended cleanly and the board is in `mode`: the record
	// says what that mode has switched off.
	bool holds = false;

	bool has(Effect effect, std::string_view object = {}) const;
	// Strikes an effect that reported its own failure: it took no effect.
	void strike(Effect effect, std::string_view object = {});
};

enum class RecordState {
	none,        // no transition was interrupted
	found,       // a record, read whole
	unreadable,  // a record that cannot be read or is not ours: never trusted
};

// Reads PATH_TRANSITION.
[[nodiscard]] RecordState read_transition(transition_record& record);
// Writes the record whole under a temporary name in /run, then renames it
// over PATH_TRANSITION: 0, or -errno (nothing printed).
[[nodiscard]] int write_transition(const transition_record& record);
// Removes the record (and a temporary file an interrupted write left): 0,
// or -errno.
[[nodiscard]] int remove_transition();
// remove_transition() once a transition has ended cleanly.  Best effort: a
// record left behind is rolled back by the next `set`, whose every step is
// safe to repeat.
void discard_transition();

// A transition in progress and its record on disk.
struct Transition {
	transition_record rec;
	// A peripheral could not be switched; the others still were.
	bool peripheral_failed = false;

	// Where the options go, from the governor there is now.
	explicit Transition(const pwr_options& opts);

	// Writes the record: 0, or -errno after "ERR: cannot write <path>:
	// <reason>".
	[[nodiscard]] int save();
	// Notes `effect` in the record before it takes place: 0; -EINTR when a
	// stop signal came (nothing more is begun), or the record's error when
	// it could not be written.
	[[nodiscard]] int begin(Effect effect, std::string object = {});
	// The first write of a transition that leaves Active, with the units'
	// states now, then the suspend script: 0, or the failure's result, with
	// nothing to undo unless a stop signal came.
	[[nodiscard]] int leave_active(const std::vector<std::string>& entries);
	// Stops the configured entries in order, each noted first: the first
	// failure's result (the entries after it are not tried).
	[[nodiscard]] int stop_units(const std::vector<std::string>& entries);
	// Switches the peripherals of `mask` off through the peripherals of
	// `ctl`, each noted once it is found, before it is switched (a device
	// not there is not the transition's): -EINTR or the record's error when
	// they ended the sequence; a peripheral that could not be switched sets
	// peripheral_failed and the others still go off.
	[[nodiscard]] int peripherals_off(pwr_control& ctl, PeriphSet mask);
};

// The end of a transition that a stop signal interrupted: "Interrupted by
// <signal>: the transition was undone." (or "could not be undone"), and
// -EINTR, which the command turns into 128 + the signal.
[[nodiscard]] int interrupted(bool undone);

// Undoes, last first, what the record says a Conservation or Standby
// transition began, then runs the resume script: after a failure, a stop
// signal, the Standby's wake-up and in the next run after a kill.  Every
// step runs whatever failed before it; each reports itself; the first
// failure's result, or 0.  The units are those of `entries`, the
// peripherals and hooks those of `ctl`.
[[nodiscard]] int undo_transition(const transition_record& rec, const std::vector<std::string>& entries,
	pwr_control& ctl);
// A Conservation or Standby transition that cannot go on: undone from its
// record, which goes once the undo is whole.  `failure` (a negative errno),
// or interrupted()'s result after a stop signal.
[[nodiscard]] int abandon(const Transition& t, const std::vector<std::string>& entries, pwr_control& ctl,
	int failure);

// The way to Active from a record: the resume script, then every unit,
// peripheral and LED the record names as stopped or off (a recorded
// peripheral not found is a failure, never an absent device), the
// governor and the wake-up timer.  Every step runs whatever failed before
// it.  The record is rewritten with only what is still off, or removed
// when nothing is; 0, or the first failure's result.
[[nodiscard]] int way_to_active(transition_record& rec, pwr_control& ctl);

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
