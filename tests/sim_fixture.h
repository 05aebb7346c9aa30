// SPDX-License-Identifier: Apache-2.0
// A simulated board per test, installed as the process's platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.h"
#include "run_main.h"
#include "qz/context.h"
#include "qz/version.h"

namespace qz::sim {

using Lines = std::vector<std::string>;

// What --version prints: the name and the release this build is.
inline const std::string VERSION_LINE = std::string("qz_pwr_mgmt version ") + PROG_VERSION + "\n";
// The maker's version tool as the utility runs it.
inline const std::string VER_TOOL = std::string(PATH_VER_TOOL) + " -s";
// The wake-up attributes of the RTC and the LAN ports.
inline const std::string RTC_WAKEUP = wakeup_attribute(WAKEUP_SOURCES[0]);
inline const std::string LAN1_WAKEUP = wakeup_attribute(WAKEUP_SOURCES[1]);
inline const std::string LAN2_WAKEUP = wakeup_attribute(WAKEUP_SOURCES[2]);
// A row's set-up that leaves the board stock.
inline const std::function<void(Board&)> STOCK = [](Board&) {};

// Journal lines of several steps, one after the other.
inline Lines cat(std::initializer_list<Lines> parts)
{
	Lines all;
	for (const Lines& part : parts)
		all.insert(all.end(), part.begin(), part.end());
	return all;
}

// A board's state (as JSON) as items, one a line, each its name, a tab and
// its JSON: one item per entry of a field that holds named things
// ("files /run/qz-pwr-mgmt.lock", "netdevs eth0", "rtc alarm"), one for
// any other field ("now").
inline Lines state_items(const nlohmann::json& state)
{
	Lines items;
	for (const auto& [field, value] : state.items()) {
		if (!value.is_object()) {
			items.push_back(field + "\t" + value.dump());
			continue;
		}
		for (const auto& [name, entry] : value.items())
			items.push_back(field + " " + name + "\t" + entry.dump());
	}
	return items;
}

class SimTest : public ::testing::Test {
protected:
	Board board;
	ScopedPlatform installed{board};

	// No run may leave a descriptor or a stream open, on any path.
	void TearDown() override { EXPECT_EQ(std::vector<std::string>{}, board.open_handles()); }

	// One whole run of the utility with these arguments; its exit status.
	int run(std::vector<std::string> args)
	{
		args.insert(args.begin(), "qz-pwr-mgmt");
		return run_main(std::move(args));
	}

	std::string out() { return board.out_text(); }
	std::string err() { return board.err_text(); }

	// The journal without the transition record's own writes, renames and
	// removal: the record is proven in transition_test.cpp and
	// transition_record_test.cpp, the other tests compare the effects on the
	// board itself.
	Lines journal() const
	{
		Lines lines;
		for (const std::string& e : board.journal)
			if (e.find("/run/qz-pwr-mgmt.transition") == std::string::npos)
				lines.push_back(e);
		return lines;
	}

	// The journal entries that start with `prefix`.
	std::vector<std::string> effects(const std::string& prefix = "") const
	{
		std::vector<std::string> picked;
		for (const std::string& e : journal())
			if (e.compare(0, prefix.size(), prefix) == 0)
				picked.push_back(e);
		return picked;
	}

	void configure(const std::string& text) { board.put_file(SAMPLE_CONF_PATH, text); }

	// The board's whole state as items (state_items).
	Lines snapshot() const { return state_items(board.state()); }
	// The items that differ between `before` and the board now, each named
	// once ("netdevs eth0", "rtc alarm"): those of the board now first, in
	// its order, then those it no longer has.  An empty list when the
	// board is back as it was.
	Lines changed_since(const Lines& before) const
	{
		const Lines now = snapshot();
		Lines changed;
		auto note = [&changed](const Lines& from, const Lines& other) {
			for (const std::string& item : from) {
				if (std::find(other.begin(), other.end(), item) != other.end())
					continue;
				const std::string name = item.substr(0, item.find('\t'));
				if (std::find(changed.begin(), changed.end(), name) == changed.end())
					changed.push_back(name);
			}
		};
		note(now, before);
		note(before, now);
		return changed;
	}
};

// The simulated board's own tests (sim_*_test.cpp): the same stock board.
class BoardStateTest : public SimTest {};

}  // namespace qz::sim
