// SPDX-License-Identifier: Apache-2.0
// The `set` command: the rollback first, then the recipe of the mode asked.
#include <syslog.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>
#include <vector>

#include "qz/modes.h"

#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/standby.h"
#include "qz/standby_log.h"
#include "qz/transition.h"
#include "qz/units.h"

namespace qz {

namespace {

int set_active(pwr_control& ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Active mode");
	// The record of the mode the board is in says what it switched off.
	TransitionRecord held;
	const bool from_record = read_transition(held) == RecordState::found && held.holds;
	if (ctl.board.cur_mode == MODE_ACTIVE && !from_record) {
		fprintf(p.out(), "Warning: System is already in Active mode!\n");
		return -EALREADY;
	}
	// Every step of the way to Active is also the way back from an
	// interrupted one, so a stop signal lets it finish; a failure leaves
	// the record of what is still off, and the next `set` goes the rest of
	// the way.
	int r = 0;
	if (from_record) {
		r = finish_despite_stop_signal([&held, &ctl] { return way_to_active(held, ctl); });
	} else {
		// Best effort: a full /run must not keep the board from Active.
		const Transition t(ctl);
		static_cast<void>(write_transition(t.rec));
		r = finish_despite_stop_signal([&ctl] { return back_to_active(WayBack{}, ctl); });
		if (r == 0)
			discard_transition();
	}
	if (r < 0)
		return stop_signal() ? interrupted(false) : r;
	fprintf(p.out(), "System goes into Active mode\n");
	if (const int sig = stop_signal()) {
		fprintf(p.err(), "Interrupted by %s: the transition was finished first.\n", stop_signal_name(sig));
		return -EINTR;
	}
	return 0;
}

// The steps of Conservation after its suspend script, each noted in the
// record before it takes effect: 0, or the failing step's result.
int conservation_steps(pwr_control& ctl, Transition& t)
{
	if (const int r = t.stop_units(); r < 0)
		return r;
	if (const int r = t.peripherals_off(ctl.conf.spnd_peripheral[MODE_CONSERVATION]); r < 0)
		return r;
	if (const int r = t.begin(Effect::governor); r < 0)
		return r;
	if (const int r = set_cpufreq_policy(MODE_CONSERVATION, ctl.conf); r < 0) {
		// A governor the kernel refused was never written: nothing to undo.
		t.rec.strike(Effect::governor);
		return r;
	}
	if (ctl.opts.seconds != 0) {
		if (const int r = t.begin(Effect::timer); r < 0)
			return r;
		if (const int r = start_wakeup_timer(ctl.opts.seconds); r < 0) {
			// systemd made no timer of ours: none to remove.
			t.rec.strike(Effect::timer);
			return r;
		}
	}
	return stop_signal() ? -EINTR : 0;
}

int set_conservation(pwr_control& ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Conservation mode");
	if (ctl.board.cur_mode == MODE_CONSERVATION) {
		fprintf(p.out(), "Warning: System is already in Conservation mode!\n");
		return -EALREADY;
	}
	// Half of Conservation would leave the governor saying Active with the
	// peripherals off: a failure or a stop signal undoes what was done.
	Transition t(ctl);
	if (const int r = t.leave_active(); r < 0)
		return stop_signal() ? t.abandon(r) : r;
	if (const int r = conservation_steps(ctl, t); r < 0)
		return t.abandon(r);
	// The record stays as the mode's: the way back reads what to switch on
	// from it.  One that cannot be marked so still names every effect.
	t.rec.holds = true;
	static_cast<void>(write_transition(t.rec));
	if (t.peripheral_failed)
		return -EIO;
	fprintf(p.out(), "System goes into Conservation mode\n");
	return 0;
}

}  // namespace

int cmd_set(pwr_control* ctl)
{
	assert(ctl);
	const Mode mode = ctl->opts.mode;
	if (mode != MODE_ACTIVE && mode != MODE_CONSERVATION && mode != MODE_STANDBY) {
		fprintf(platform().err(), "Please describe desired power mode\n");
		return -1;
	}
	// From here on a stop signal never ends the run half-way.
	const StopSignals signals;
	int r = roll_back(*ctl);
	if (r > 0)
		ctl->board.cur_mode = mode_of_governor(governor_now());
	if (r < 0) {
		if (stop_signal())
			r = interrupted(false);
	} else if (r > 0 && stop_signal()) {
		r = interrupted(true);
	} else if (r > 0 && mode == ctl->board.cur_mode) {
		// The rollback has brought the board where it was asked to be.
		r = 0;
	} else if (mode == MODE_ACTIVE) {
		r = set_active(*ctl);
	} else if (mode == MODE_CONSERVATION) {
		r = set_conservation(*ctl);
	} else {
		r = set_standby(*ctl);
	}
	// The one place a transition's result becomes the command's.
	count_transition(*ctl, r);
	if (r == -EINTR && stop_signal())
		return 128 + stop_signal();
	return r < 0 ? -1 : 0;
}

}  // namespace qz
