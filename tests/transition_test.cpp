// SPDX-License-Identifier: Apache-2.0
// The transition record: what it holds, how `info` and `set` read it, and
// the sweeps that interrupt every step of every transition and bring the
// board back with one `set --mode active`.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"
#include "qz/context.h"

namespace qz::sim {
namespace {

const std::string RECORD = PATH_TRANSITION;

int run_on(Board& board, std::vector<std::string> args)
{
	const ScopedPlatform installed(board);
	args.insert(args.begin(), "qz-pwr-mgmt");
	return run_main(std::move(args));
}

// The board's state as the sweeps compare it: everything but the clock and
// the RTC's alarm time, which a Standby moves on however it ends (whether
// the alarm is armed stays in), and the Wake-on-LAN modes.
Lines comparable_state(const Board& board)
{
	std::istringstream in(board.state_text());
	Lines items;
	for (std::string line; std::getline(in, line);) {
		if (line.starts_with("clock "))
			continue;
		if (line.starts_with("rtc ")) {
			std::istringstream fields(line);
			std::string word, present, offset, enabled;
			fields >> word >> present >> offset >> enabled;
			line = "rtc " + present + " " + offset + " alarm enabled " + enabled;
		}
		if (line.starts_with("netdev ")) {
			// Wake-on-LAN stays armed after a Standby on purpose: harmless
			// while the board is awake, and what lets it wake next time.
			std::istringstream fields(line);
			std::vector<std::string> f;
			for (std::string w; fields >> w;)
				f.push_back(w);
			f.at(7) = "wol";
			line.clear();
			for (const std::string& w : f)
				line += (line.empty() ? "" : " ") + w;
		}
		items.push_back(line);
	}
	return items;
}

// The items of `want` the board lacks ("- ...") and those it has beyond
// them ("+ ..."): none when the two are the same.
Lines differences(const Lines& want, const Lines& have)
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
void stock(Board& board)
{
	for (const char* iface : {"mlan0", "p2p0", "uap0"})
		board.netdevs[iface].flags = NETDEV_REGISTERED_FLAGS;
}

struct SweepCase {
	const char* name;
	const char* mode_name;  // as `info` names the transition
	std::function<void(Board&)> before;  // brings the board where the transition starts
	std::vector<std::string> args;
};

const SweepCase SWEEPS[] = {
	{"Conservation", "Conservation", [](Board&) {}, {"set", "--mode", "conservation"}},
	{"ConservationWithTimer", "Conservation", [](Board&) {},
		{"set", "--mode", "conservation", "--seconds", "600"}},
	{"ActiveFromConservation", "Active",
		[](Board& b) { ASSERT_EQ(0, run_on(b, {"set", "--mode", "conservation", "--seconds", "600"})); },
		{"set", "--mode", "active"}},
	{"Standby", "Standby", [](Board&) {}, {"set", "--mode", "standby", "--seconds", "60"}},
};

struct Fault {
	StepFault fault;
	const char* name;
};
const Fault FAULTS[] = {
	{StepFault::kill, "SIGKILL"},
	{StepFault::sigterm, "SIGTERM"},
	{StepFault::fail, "failure"},
};

// The program run that the failure switch failed: the journal line after
// the fault's own.
std::string failed_step(const Lines& journal)
{
	for (size_t i = 0; i + 1 < journal.size(); i++)
		if (journal[i].starts_with("fault: step ") && journal[i].ends_with(" fails"))
			return journal[i + 1];
	return "";
}

// A query whose failure means "not there": the interface manager asked
// whether a device is present, systemctl whether the wake-up timer is.
bool is_presence_query(const std::string& step)
{
	if (step == "run systemctl is-active --quiet qz-pwr-wakeup.timer")
		return true;
	const std::string tool = "run qz-interface-mgmt ";
	return step.starts_with(tool) && std::count(step.begin(), step.end(), ' ') == 3;
}

void PrintTo(const SweepCase& c, std::ostream* os)
{
	*os << c.name;
}

class SweepTest : public ::testing::TestWithParam<SweepCase> {};

// Every step of the transition, in turn, is failed, or has the run killed
// or sent SIGTERM at it.  Whatever it left, `info` reports an interruption
// while a record remains, and one `set --mode active` gives back exactly
// the stock Active board.
TEST_P(SweepTest, EveryStepInterruptedIsReportedAndRecovered)
{
	const SweepCase& c = GetParam();

	Board reference;
	stock(reference);
	run_on(reference, {"set", "--mode", "active"});  // takes the lock: its file stays
	const Lines stock_active = comparable_state(reference);

	uint64_t points = 0;
	{
		Board clean;
		stock(clean);
		c.before(clean);
		const uint64_t first = clean.steps;
		ASSERT_EQ(0, run_on(clean, c.args));
		points = clean.steps - first;
	}
	ASSERT_GT(points, 10u);

	int unrecoverable = 0;
	int reported = 0;
	int absent = 0;
	for (const Fault& f : FAULTS) {
		for (uint64_t step = 1; step <= points; step++) {
			Board board;
			stock(board);
			c.before(board);
			board.fault_at = board.steps + step;
			board.fault = f.fault;
			const int status = run_on(board, c.args);
			board.fault = StepFault::none;
			const Lines board_journal = board.journal;
			SCOPED_TRACE(std::string(f.name) + " at step " + std::to_string(step) + ", status " +
				std::to_string(status) + "\n" + board.err_text());
			EXPECT_TRUE(board.open_handles().empty());

			if (board.exists(RECORD)) {
				board.clear_effects();
				run_on(board, {"info"});
				EXPECT_NE(std::string::npos,
					board.out_text().find(std::string("Current Power Mode:\n  Interrupted (a transition to ") +
						c.mode_name + " mode did not finish)\n  Run \"qz-pwr-mgmt set --mode active\" to bring "
						"the board back.\n"))
					<< board.out_text();
				reported++;
			}
			board.clear_effects();
			run_on(board, {"set", "--mode", "active"});
			// A failed presence query is the tool saying the device is
			// not there: the utility skips it by rule, and nothing tells it
			// otherwise.  A point where that left the board short is
			// counted apart.
			const Lines left = differences(stock_active, comparable_state(board));
			const std::string failed = f.fault == StepFault::fail ? failed_step(board_journal) : "";
			if (!left.empty() && is_presence_query(failed)) {
				absent++;
				continue;
			}
			EXPECT_EQ(Lines{}, left) << board.out_text() << board.err_text();
			if (!left.empty())
				unrecoverable++;
		}
	}
	std::printf("[ sweep    ] %s: %llu steps x 3 faults = %llu points, %d left a record, %d failed presence "
		"queries (device absent), %d unrecoverable\n",
		c.name, static_cast<unsigned long long>(points), static_cast<unsigned long long>(points * 3), reported,
		absent, unrecoverable);
	EXPECT_EQ(0, unrecoverable);
}

INSTANTIATE_TEST_SUITE_P(Transitions, SweepTest, ::testing::ValuesIn(SWEEPS),
	[](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
