// SPDX-License-Identifier: Apache-2.0
// The transition record: what it holds, how `info` and `set` read it, and
// the sweeps that interrupt every step of every transition and bring the
// board back with one `set --mode active`.
#include <gtest/gtest.h>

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
// the alarm is armed stays in).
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
		items.push_back(line);
	}
	return items;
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
	for (const Fault& f : FAULTS) {
		for (uint64_t step = 1; step <= points; step++) {
			Board board;
			stock(board);
			c.before(board);
			board.fault_at = board.steps + step;
			board.fault = f.fault;
			const int status = run_on(board, c.args);
			board.fault = StepFault::none;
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
			const Lines after = comparable_state(board);
			EXPECT_EQ(stock_active, after) << board.out_text() << board.err_text();
			if (after != stock_active)
				unrecoverable++;
		}
	}
	std::printf("[ sweep    ] %s: %llu steps x 3 faults = %llu points, %d left a record, %d unrecoverable\n", c.name,
		static_cast<unsigned long long>(points), static_cast<unsigned long long>(points * 3), reported,
		unrecoverable);
	EXPECT_EQ(0, unrecoverable);
}

INSTANTIATE_TEST_SUITE_P(Transitions, SweepTest, ::testing::ValuesIn(SWEEPS),
	[](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
