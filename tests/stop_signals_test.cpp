// SPDX-License-Identifier: Apache-2.0
// The stop signals: one that comes during a step is looked at once the step
// has ended, the transition is undone or finished, and the signal is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "sim_fixture.h"
#include "transition_fixture.h"
#include "qz/context.h"

namespace qz::sim {
namespace {

// SIGTERM sent to the whole process group during the way to Active also
// kills the unit's start in progress: the way runs again, the board ends
// exactly Active, and the signal is named with its status.
TEST(StopSignalTest, OneThatAlsoKilledTheProgramRunsTheWayAgain)
{
	Board reference;
	stock(reference);
	run_on(reference, {"set", "--mode", "active"});
	const Lines stock_active = comparable_state(reference);
	const std::string start = "systemctl start avahi-daemon.service";

	Board board;
	stock(board);
	ASSERT_EQ(0, run_on(board, {"set", "--mode", "conservation"}));
	// The signal reaches the unit's start once: the resume script arms it,
	// and clears it when the way runs again.
	int resumed = 0;
	board.script_does[PATH_RESUME_SCRIPT] = [&resumed, &start](Board& b) {
		if (resumed++ == 0)
			b.fail_command(start, -SIGTERM);
		else
			b.command_status.clear();
	};
	board.clear_effects();
	// The group's SIGTERM comes right after the start it killed.
	board.fault_after = "run " + start;
	board.fault = StepFault::sigterm;
	const int status = run_on(board, {"set", "--mode", "active"});
	const auto at = std::find_if(board.journal.begin(), board.journal.end(),
		[](const std::string& e) { return e.starts_with("fault: SIGTERM after step "); });
	ASSERT_NE(board.journal.end(), at);
	ASSERT_NE(board.journal.begin(), at);
	EXPECT_EQ("run " + start, *(at - 1));
	EXPECT_EQ(128 + SIGTERM, status);
	EXPECT_EQ(2, std::count(board.journal.begin(), board.journal.end(), "run " + start));
	EXPECT_NE(std::string::npos, board.out_text().find("System goes into Active mode\n"));
	EXPECT_NE(std::string::npos, board.err_text().find("Interrupted by SIGTERM: the transition was finished first.\n"));
	EXPECT_EQ(Lines{}, differences(stock_active, comparable_state(board)));
}

// Memory that runs out half-way ends the run with its reason and 255,
// never an abort: the lock is let go (the fixture sees nothing left open),
// the record names what was begun, and one `set --mode active` brings the
// board back.
TEST_F(TransitionTest, ExceptionEndsTheRunWithItsReasonAndTheWayBackWorks)
{
	// Active on an Active board is refused, and leaves the lock's file.
	ASSERT_EQ(255, run({"set", "--mode", "active"}));
	const Lines stock = comparable_state(board);
	board.clear_effects();
	board.fault = StepFault::exception;
	board.fault_after = "run systemctl stop ModemManager.service";
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("ERR: std::bad_alloc\n", err());
	EXPECT_TRUE(board.exists(RECORD));
	EXPECT_TRUE(board.open_handles().empty());

	board.fault = StepFault::none;
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(Lines{}, differences(stock, comparable_state(board)));
	EXPECT_FALSE(board.exists(RECORD));
}

// SIGTERM while a program runs: the program finishes, the transition is
// undone, one line names the signal, and the status is 128 + 15.
TEST_F(TransitionTest, StopSignalUndoesAndNamesTheSignal)
{
	board.fault = StepFault::sigterm;
	board.fault_after = "run systemctl stop ModemManager.service";
	EXPECT_EQ(128 + 15, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("Interrupted by SIGTERM: the transition was undone.\n", err());
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_FALSE(board.exists(RECORD));
	EXPECT_EQ("performance\n", board.read(PATH_GOVERNOR));
	// Nothing after the stop that was running: no peripheral went off.
	EXPECT_EQ(Lines{}, effects("run qz-interface-mgmt"));
}

}  // namespace
}  // namespace qz::sim
