// SPDX-License-Identifier: Apache-2.0
// What the tests of the Active and Conservation transitions share: the
// fixture that calls `set` on the simulated HV-7210E, and the journal lines
// of the stock board's transitions.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"
#include "qz/context.h"
#include "qz/hv7210e.h"
#include "qz/modes.h"
#include "qz/peripherals.h"

namespace qz::sim {

inline const std::string GOVERNOR = PATH_GOVERNOR;

// ---- the journal of the stock board, piece by piece

inline const Lines START = {"run /usr/bin/qz-ver -s"};
// A whole run of `set`: the model check, then everything else under the run
// lock.
inline Lines locked(std::initializer_list<Lines> parts)
{
	Lines all = cat({START, {RUN_LOCKED}});
	for (const Lines& part : parts)
		all.insert(all.end(), part.begin(), part.end());
	all.push_back(RUN_UNLOCKED);
	return all;
}
inline const Lines ENTER_ACTIVE = {
	R"(syslog info "Entering Active mode")",
	RESUME_SCRIPT_RUN,
};
// The sample configuration's Conservation mask, as the stock steps switch it
// on again.
inline const Lines PERIPHERALS_ON = stock_steps("conservation.peripherals.on");
// Every peripheral of the board, in bit order.
inline const Lines ALL_ON = stock_steps("all.peripherals.on");

inline std::string governor_write(const std::string& name)
{
	return "write " + GOVERNOR + " \"" + name + "\\n\"";
}
inline const Lines TIMER_QUERY = {"run systemctl is-active --quiet qz-pwr-wakeup.timer"};
inline const Lines TIMER_STOP = {"run systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer"};

// The sample configuration with the line of entry `key` (its first, as
// "key = ...") replaced by `to`, whatever the sample gives it.
inline std::string sample_conf_with(const std::string& key, const std::string& to)
{
	std::string text = SAMPLE_CONF;
	const size_t at = text.find("\n" + key + " = ");
	EXPECT_NE(at, std::string::npos) << key;
	if (at != std::string::npos)
		text.replace(at + 1, text.find('\n', at + 1) - at - 1, to);
	return text;
}

// A record as start-up leaves it on the stock board, for calling the
// operations directly.
struct BoardControl {
	pwr_control ctl;

	BoardControl() { pwr_install_hooks(&ctl); }

	void units(Lines names) { ctl.conf.spnd_systemd = std::move(names); }
};

class ModesTest : public SimTest {
protected:
	BoardControl control;
	pwr_control* ctl = &control.ctl;

	// Leaves the board as a completed Conservation transition does, and
	// forgets that run's effects.
	void enter_conservation(const std::vector<std::string>& extra = {})
	{
		std::vector<std::string> args = {"set", "--mode", "conservation"};
		args.insert(args.end(), extra.begin(), extra.end());
		ASSERT_EQ(0, run(args)) << err();
		board.clear_effects();
	}

	// A transition of the `set` handler with no peripheral to switch, from
	// the other mode: Conservation stops the configured units (units_stop),
	// Active starts them again (units_start).
	int transition(Mode mode)
	{
		ctl->conf.spnd_peripheral[MODE_CONSERVATION] = {};
		ctl->opts.mode = mode;
		ctl->board.cur_mode = mode == MODE_ACTIVE ? MODE_CONSERVATION : MODE_ACTIVE;
		return cmd_set(ctl);
	}

	// The units a transition stopped and started, in order.
	Lines unit_commands() const
	{
		Lines picked;
		for (const std::string& e : effects("run systemctl st"))
			if (e.find("qz-pwr-wakeup") == std::string::npos)
				picked.push_back(e);
		return picked;
	}
};

// A transition that a fault makes fail: what it prints, journals and leaves
// in the governor.
struct TransitionFailureCase {
	const char* name;
	std::function<void(Board&)> fault;
	std::string out;
	std::string err;
	Lines journal;  // after START
	std::string governor_after;
	bool record_stays = false;  // something is still off: the record names it
};

inline void PrintTo(const TransitionFailureCase& c, std::ostream* os)
{
	*os << c.name;
}

}  // namespace qz::sim
