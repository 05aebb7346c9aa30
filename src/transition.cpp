// SPDX-License-Identifier: Apache-2.0
// The transition that keeps its record, the one way back to Active and
// the rollback of an earlier run's record.  See transition.h.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "qz/transition.h"

#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/rtc.h"
#include "qz/units.h"

namespace qz {

Transition::Transition(pwr_control& control) : ctl(control)
{
	rec.mode = ctl.opts.mode;
	rec.seconds = ctl.opts.seconds;
	rec.dryrun = ctl.opts.dryrun;
	rec.governor = governor_now();
}

int Transition::save()
{
	if (const int r = write_transition(rec); r < 0) {
		fprintf(platform().err(), "ERR: cannot write %s: %s\n", PATH_TRANSITION, strerror(-r));
		return r;
	}
	return 0;
}

int Transition::begin(Effect effect, std::string object)
{
	if (stop_signal() != 0)
		return -EINTR;
	rec.effects.push_back({effect, std::move(object)});
	if (const int r = save(); r < 0) {
		rec.effects.pop_back();
		return r;
	}
	return 0;
}

int Transition::leave_active()
{
	rec.units = query_units(ctl.conf.spnd_systemd);
	if (const int r = save(); r < 0)
		return r;
	int r = begin(Effect::suspend_script);
	if (r == 0)
		r = run_user_script(PATH_SUSPEND_SCRIPT, "suspend");
	if (r < 0 && stop_signal() == 0) {
		// The script's failure is its own: nothing of ours to undo.
		discard_transition();
	}
	return r;
}

int Transition::stop_units()
{
	for (const std::string& entry : ctl.conf.spnd_systemd) {
		if (const int r = begin(Effect::stop_units, entry); r < 0)
			return r;
		if (const int r = run_unit_entry(false, entry); r < 0) {
			// systemctl said it did not stop: nothing to start again.
			rec.strike(Effect::stop_units, entry);
			return r;
		}
	}
	return 0;
}

int Transition::peripherals_off(PeriphSet mask)
{
	// Not even a presence query once a stop signal has come.
	if (stop_signal() != 0)
		return -EINTR;
	// Called once a peripheral is found, just before it is switched.
	int noted = 0;
	const auto found = [this, &noted](Periph bit) {
		for (const PeriphDesc& d : PERIPH_TABLE) {
			if (d.bit != bit)
				continue;
			// The way back switches on these LEDs, whatever the
			// configuration says by then.
			if (d.by == SwitchBy::leds)
				rec.leds = ctl.conf.spnd_leds;
			noted = begin(Effect::peripheral_off, d.token);
			return noted < 0 ? noted : 0;
		}
		return 0;
	};
	const int r = pwr_switch_peripherals(&ctl, mask, Power::off, found);
	// Stopped where the record could not say what goes off next; a
	// peripheral that failed to go off is only noted, and the others went
	// off all the same.
	if (noted < 0)
		return noted;
	if (r < 0)
		peripheral_failed = true;
	return 0;
}

int interrupted(bool undone)
{
	fprintf(platform().err(), "Interrupted by %s: the transition %s.\n", stop_signal_name(stop_signal()),
		undone ? "was undone" : "could not be undone");
	return -EINTR;
}

namespace {

// The units of a stopped entry: its words as the record names them, or
// those of today's entry of that number in a record of the first format.
std::vector<std::string> stopped_units(const TransitionRecord& rec, const EffectNote& note,
	const std::vector<std::string>& entries)
{
	if (!rec.numbered_units)
		return unit_words(note.object);
	const size_t i = std::stoul(note.object);
	return i < entries.size() ? unit_words(entries[i]) : std::vector<std::string>{};
}

// The units each stopped entry held that were running before, started
// again last stopped first, each whatever the others did: the first
// failure's result.  An entry that could not be started again goes to
// `still_off`.
int restart_units(const TransitionRecord& rec, const std::vector<std::string>& entries,
	std::vector<EffectNote>& still_off)
{
	// What a unit's state before the transition says about starting it
	// again: a unit systemd called inactive or failed was not running, so
	// undoing the transition does not start it; one it said nothing of is
	// started, as it always was.
	const auto was_running = [&rec](const std::string& unit) {
		const auto known = std::find_if(rec.units.begin(), rec.units.end(),
			[&unit](const UnitState& u) { return u.first == unit; });
		if (known == rec.units.end())
			return true;
		const std::string& state = known->second;
		return state.empty() || state == "active" || state == "activating" || state == "reloading";
	};
	int result = 0;
	for (auto note = rec.effects.rbegin(); note != rec.effects.rend(); ++note) {
		if (note->effect != Effect::stop_units)
			continue;
		const std::vector<std::string> words = stopped_units(rec, *note, entries);
		std::vector<std::string> to_start;
		std::copy_if(words.begin(), words.end(), std::back_inserter(to_start), was_running);
		if (to_start.empty())
			continue;
		// Shown as configured when every unit of the entry starts.
		std::string shown = rec.numbered_units ? entries[std::stoul(note->object)] : note->object;
		if (to_start.size() != words.size()) {
			shown.clear();
			for (const std::string& w : to_start)
				shown += (shown.empty() ? "" : " ") + w;
		}
		if (const int r = run_unit_command(true, shown, to_start); r < 0) {
			still_off.push_back(*note);
			if (result == 0)
				result = r;
		}
	}
	return result;
}

// The peripherals the record names as off, switched on in bit order, each
// one that was not found or not switched going to `still_off`; the LEDs
// are those the record names, where it names them.  0, or -EIO.
int peripherals_on(const TransitionRecord& rec, pwr_control& ctl, std::vector<EffectNote>& still_off)
{
	const std::vector<std::string> configured = ctl.conf.spnd_leds;
	if (!rec.leds.empty())
		ctl.conf.spnd_leds = rec.leds;
	int result = 0;
	for (const PeriphDesc& d : PERIPH_TABLE) {
		if (!rec.has(Effect::peripheral_off, d.token))
			continue;
		PeriphSet one;
		one.add(d.bit);
		if (pwr_switch_peripherals(&ctl, one, Power::on, nullptr, one) != 0) {
			still_off.push_back({Effect::peripheral_off, d.token});
			result = -EIO;
		}
	}
	ctl.conf.spnd_leds = configured;
	return result;
}

// An effect of the record that its step could not undo: still off.
int still(std::vector<EffectNote>& still_off, Effect effect, int r)
{
	if (r < 0)
		still_off.push_back({effect, ""});
	return r;
}

// ---- the steps of the way back, each safe to repeat

// A failed resume script is the script's own: reported, and nothing of
// the board's is left off for it.
int resume_script_step(const WayBack& way, pwr_control&, std::vector<EffectNote>&)
{
	if (way.undo && !way.rec->has(Effect::suspend_script))
		return 0;
	return run_user_script(PATH_RESUME_SCRIPT, "resume");
}

int units_step(const WayBack& way, pwr_control& ctl, std::vector<EffectNote>& still_off)
{
	if (!way.rec)
		return units_start_all(ctl.conf.spnd_systemd);
	return restart_units(*way.rec, ctl.conf.spnd_systemd, still_off);
}

int peripherals_step(const WayBack& way, pwr_control& ctl, std::vector<EffectNote>& still_off)
{
	if (way.rec)
		return peripherals_on(*way.rec, ctl, still_off);
	PeriphSet mask = ctl.conf.spnd_peripheral[MODE_CONSERVATION];
	if (way.everything)
		mask.add(ctl.conf.spnd_peripheral[MODE_STANDBY]);
	return pwr_switch_peripherals(&ctl, mask, Power::on, nullptr);
}

int qspi_step(const WayBack& way, pwr_control& ctl, std::vector<EffectNote>& still_off)
{
	if (!(way.rec ? way.rec->has(Effect::qspi_off) : way.everything) || !ctl.post_standby)
		return 0;
	return still(still_off, Effect::qspi_off, ctl.post_standby() != 0 ? -EIO : 0);
}

int alarm_step(const WayBack& way, pwr_control&, std::vector<EffectNote>& still_off)
{
	if (way.rec)
		return way.rec->has(Effect::alarm) ? still(still_off, Effect::alarm, disarm_rtc()) : 0;
	// A board without an RTC holds no alarm to disarm.
	if (!way.everything || platform().access(PATH_RTC, F_OK) != 0)
		return 0;
	return disarm_rtc();
}

int governor_step(const WayBack& way, pwr_control&, std::vector<EffectNote>& still_off)
{
	if (!way.undo)
		return still(still_off, Effect::governor, write_governor(GOVERNOR_ACTIVE));
	if (!way.rec->has(Effect::governor))
		return 0;
	return write_governor(way.rec->governor.empty() ? GOVERNOR_ACTIVE : way.rec->governor.c_str());
}

// A recorded timer is stopped even when systemd's answer to the query was
// lost; without a record, only the one systemd calls active.
int timer_step(const WayBack& way, pwr_control&, std::vector<EffectNote>& still_off)
{
	if (way.rec && way.rec->has(Effect::timer))
		return still(still_off, Effect::timer, stop_recorded_timer());
	if (way.undo)
		return 0;
	return still(still_off, Effect::timer, stop_wakeup_timer());
}

using WayStep = int (*)(const WayBack&, pwr_control&, std::vector<EffectNote>&);

// The way to Active, in its order; an undo walks it last first.
constexpr WayStep WAY_BACK[] = {
	resume_script_step,
	units_step,
	peripherals_step,
	qspi_step,
	alarm_step,
	governor_step,
	timer_step,
};

}  // namespace

// Every step is safe to repeat and runs whatever failed before it, so a
// failure never leaves the board half off.
int back_to_active(const WayBack& way, pwr_control& ctl, std::vector<EffectNote>* still_off)
{
	std::vector<EffectNote> unused;
	std::vector<EffectNote>& off = still_off ? *still_off : unused;
	int result = 0;
	const auto run = [&](WayStep step) {
		if (const int r = step(way, ctl, off); r < 0 && result == 0)
			result = r;
	};
	if (way.undo)
		std::for_each(std::rbegin(WAY_BACK), std::rend(WAY_BACK), run);
	else
		std::for_each(std::begin(WAY_BACK), std::end(WAY_BACK), run);
	return result;
}

int undo_transition(const TransitionRecord& rec, pwr_control& ctl)
{
	return back_to_active(WayBack{.rec = &rec, .undo = true}, ctl);
}

int way_to_active(TransitionRecord& rec, pwr_control& ctl)
{
	rec.mode = MODE_ACTIVE;
	rec.holds = false;
	// Best effort: the record there still names what is off, and a full
	// /run must not keep the board from Active.
	static_cast<void>(write_transition(rec));
	std::vector<EffectNote> still_off;
	const int result = back_to_active(WayBack{.rec = &rec}, ctl, &still_off);
	rec.effects = still_off;
	if (still_off.empty())
		discard_transition();
	else
		static_cast<void>(write_transition(rec));
	return result;
}

int Transition::abandon(int failure)
{
	const bool undone = undo_transition(rec, ctl) == 0;
	if (undone)
		discard_transition();
	if (stop_signal() != 0)
		return interrupted(undone);
	return failure;
}

int finish_despite_stop_signal(const std::function<int()>& way)
{
	const int r = way();
	return r < 0 && stop_signal() != 0 ? way() : r;
}

int roll_back(pwr_control& ctl)
{
	TransitionRecord rec;
	const RecordState state = read_transition(rec);
	if (state == RecordState::none) {
		// A record write that never reached its rename leaves only its
		// temporary file.
		discard_transition();
		return 0;
	}
	// A clean mode's record: nothing was interrupted.
	if (state == RecordState::found && rec.holds)
		return 0;
	int r = 0;
	if (state == RecordState::unreadable)
		r = finish_despite_stop_signal([&ctl] { return back_to_active(WayBack{.everything = true}, ctl); });
	else if (rec.mode == MODE_ACTIVE && !rec.effects.empty())
		r = finish_despite_stop_signal([&rec, &ctl] { return way_to_active(rec, ctl); });
	else if (rec.mode == MODE_ACTIVE)
		r = finish_despite_stop_signal([&ctl] { return back_to_active(WayBack{}, ctl); });
	else
		r = undo_transition(rec, ctl);
	if (r < 0)
		return r;
	// What cannot be removed from the record's path (a directory with
	// files in it) would have every later run report an interruption: the
	// way back is not over while it stands.
	if (const int e = remove_transition(); e < 0) {
		fprintf(platform().err(), "ERR: cannot remove %s: %s\n", PATH_TRANSITION, strerror(-e));
		return e;
	}
	if (state == RecordState::unreadable)
		fprintf(platform().out(), "Rolled back an interrupted transition whose record could not be read.\n");
	else
		fprintf(platform().out(), "Rolled back an interrupted transition to %s mode.\n",
			mode_name(rec.mode));
	return 1;
}

}  // namespace qz
