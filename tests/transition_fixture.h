// SPDX-License-Identifier: Apache-2.0
// What the tests of the transition, its record and its stop signals share:
// the record's path, one run on a board of its own, the stock board, and
// the board's state as two runs are compared.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_fixture.h"
#include "qz/context.h"

namespace qz::sim {

inline const std::string RECORD = PATH_TRANSITION;

inline int run_on(Board& board, std::vector<std::string> args)
{
	const ScopedPlatform installed(board);
	args.insert(args.begin(), "qz-pwr-mgmt");
	return run_main(std::move(args));
}

// The board's state as the sweeps compare it: everything but the clock and
// the RTC's alarm time and pending flag, which a Standby moves on however
// it ends (whether the alarm is armed stays in), and the Wake-on-LAN modes.
inline Lines comparable_state(const Board& board)
{
	nlohmann::json state = board.state();
	state.erase("now");
	// The kernel's counts of suspends and wake-up events, and the time
	// asleep, only ever rise: a Standby that slept leaves them higher.
	state.erase("asleep_ns");
	for (auto it = state["files"].begin(); it != state["files"].end();) {
		const std::string& path = it.key();
		if (path.find("/wakeup/wakeup") != std::string::npos ||
		    (path.rfind("/sys/power/", 0) == 0 && path != "/sys/power/state"))
			it = state["files"].erase(it);
		else
			++it;
	}
	state["rtc"]["alarm"].erase("time");
	state["rtc"]["alarm"].erase("pending");
	// Wake-on-LAN stays armed after a Standby on purpose: harmless while
	// the board is awake, and what lets it wake next time.
	for (auto& netdev : state["netdevs"])
		netdev.erase("wolopts");
	return state_items(state);
}

// The items of `want` the board lacks ("- ...") and those it has beyond
// them ("+ ..."): none when the two are the same.
inline Lines differences(const Lines& want, const Lines& have)
{
	Lines diff;
	for (const std::string& item : want)
		if (std::find(have.begin(), have.end(), item) == have.end())
			diff.push_back("- " + item);
	for (const std::string& item : have)
		if (std::find(want.begin(), want.end(), item) == want.end())
			diff.push_back("+ " + item);
	return diff;
}

// The stock board, with the WiFi interfaces down as moal registers them:
// nothing on the board brings them up, so a module reload leaves them as
// they were.
inline void stock(Board& board)
{
	for (const char* iface : {"mlan0", "p2p0", "uap0"})
		board.netdevs[iface].flags = NETDEV_REGISTERED_FLAGS;
}

class TransitionTest : public SimTest {};

}  // namespace qz::sim
