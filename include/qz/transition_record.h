// SPDX-License-Identifier: Apache-2.0
// The record of a transition in progress: its effects' names, its text
// read and written whole, and its removal.  Below the transition engine
// (transition.h), which keeps it, and `info`, which reads it.
//
// A transition writes its record before its first change and notes each
// effect in it before the effect takes place, so that whatever stops the
// run (a failure, a signal, a kill), the next run knows what to undo.  A
// clean Conservation keeps its record as the board's record of the mode
// ("holds"): what it stopped and switched off, by name, for the way back.
// The record is removed once the board is back in Active.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz/context.h"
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
struct EffectNote {
	Effect effect;
	std::string object;

	bool operator==(const EffectNote&) const = default;
};

// The record's text of an effect ("stop 0", "off WiFi1", "wol").
std::string effect_text(const EffectNote& note);

struct TransitionRecord {
	Mode mode = MODE_NONE;  // where the transition was going
	int64_t seconds = 0;
	bool dryrun = false;
	std::string governor;  // the governor before it; empty when unknown
	// Every word of every configured unit entry, in order, with the state
	// systemctl gave it before the transition.
	std::vector<UnitState> units;
	// The effects begun, in order.
	std::vector<EffectNote> effects;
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
[[nodiscard]] RecordState read_transition(TransitionRecord& record);
// Writes the record whole under a temporary name in /run, then renames it
// over PATH_TRANSITION: 0, or -errno (nothing printed).
[[nodiscard]] int write_transition(const TransitionRecord& record);
// Removes the record (and a temporary file an interrupted write left): 0,
// or -errno.
[[nodiscard]] int remove_transition();
// remove_transition() once a transition has ended cleanly.  Best effort: a
// record left behind is rolled back by the next `set`, whose every step is
// safe to repeat.
void discard_transition();

}  // namespace qz
