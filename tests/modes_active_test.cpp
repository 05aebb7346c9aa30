// SPDX-License-Identifier: Apache-2.0
// The Active transition of `set`, proved on the simulated HV-7210E from a
// completed Conservation one: the messages, the results and the ordered
// effects on the board.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <string>

#include "journal.h"
#include "modes_fixture.h"
#include "sim_fixture.h"
#include "qz/context.h"

namespace qz::sim {
namespace {

const std::string RESUME = PATH_RESUME_SCRIPT;

// ---- the Active transition

TEST_F(ModesTest, ActiveRestoresAndStopsTheWakeupTimer)
{
	enter_conservation({"--seconds", "600"});
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(UNITS_START_OUT + "System goes into Active mode\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({ENTER_ACTIVE, UNITS_START, PERIPHERALS_ON, {governor_write("performance")},
					 TIMER_QUERY, TIMER_STOP}), journal());
	EXPECT_TRUE(board.timers.empty());
	ASSERT_EQ(1U, board.syslog_records.size());
	EXPECT_EQ(LOG_INFO, board.syslog_records[0].priority);
	EXPECT_EQ("Entering Active mode", board.syslog_records[0].text);
}

TEST_F(ModesTest, ActiveWithoutTimerDoesNotStopIt)
{
	enter_conservation();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(locked({ENTER_ACTIVE, UNITS_START, PERIPHERALS_ON, {governor_write("performance")},
					 TIMER_QUERY}), journal());
	EXPECT_EQ(UNITS_START_OUT + "System goes into Active mode\n", out());
}

TEST_F(ModesTest, ActiveIgnoresSeconds)
{
	enter_conservation();
	EXPECT_EQ(0, run({"set", "--mode", "active", "--seconds", "600"}));
	EXPECT_EQ(Lines{}, effects("run systemd-run"));
	EXPECT_TRUE(board.timers.empty());
}

// A timer the record names is stopped whatever is-active said; one that
// fired and is gone counts as stopped.
TEST_F(ModesTest, ActiveAfterTheTimerFiredFindsItGone)
{
	enter_conservation({"--seconds", "600"});
	board.now += 601;  // systemd-run --collect leaves nothing behind
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(cat({TIMER_QUERY, TIMER_STOP}),
		cat({effects("run systemctl is-active --quiet"), effects("run systemctl stop")}));
	EXPECT_EQ("", err());
	EXPECT_FALSE(board.exists(PATH_TRANSITION));
}

// The Conservation mask, not the Standby one: what Conservation switched off.
TEST_F(ModesTest, ActiveSwitchesOnTheConservationMask)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	// The sample's Standby mask keeps all seven.
	configure(sample_conf_with("conservation", "conservation = LAN1"));
	board.netdevs["eth0"].bmcr = 0x1940;
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(locked({ENTER_ACTIVE, UNITS_START, lan("LAN1", "on"),
					 {governor_write("performance")}, TIMER_QUERY}), journal());
}

TEST_F(ModesTest, ActiveWithDefaultMaskSwitchesOnEveryPeripheral)
{
	configure("[LED]\nleds = status wwan\n");  // no mask given: the default 0xff
	enter_conservation();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(locked({ENTER_ACTIVE, ALL_ON, {governor_write("performance")}, TIMER_QUERY}),
		journal());
	EXPECT_EQ("", err());
}

class ActiveFailureTest : public ModesTest, public ::testing::WithParamInterface<TransitionFailureCase> {};

// A failed step of the way to Active stops none of the others: every step
// runs, the failure is named, the run ends with 255, and the board is
// Active but for what failed, which the record keeps for the next `set`.
// A failed resume script is the script's own: nothing stays off for it.
TEST_P(ActiveFailureTest, EveryOtherStepStillRuns)
{
	const TransitionFailureCase& c = GetParam();
	enter_conservation({"--seconds", "600"});
	c.fault(board);
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(locked({c.journal}), journal());
	EXPECT_EQ(c.governor_after, board.read(GOVERNOR));
	EXPECT_TRUE(board.timers.empty());
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);
	EXPECT_EQ(c.record_stays, board.exists(PATH_TRANSITION));
}

const Lines ACTIVE_AFTER_SCRIPT =
	cat({UNITS_START, PERIPHERALS_ON, {governor_write("performance")}, TIMER_QUERY, TIMER_STOP});

INSTANTIATE_TEST_SUITE_P(Table, ActiveFailureTest,
	::testing::Values(
		TransitionFailureCase{"ResumeScriptMissing", [](Board& b) { b.remove_file(PATH_RESUME_SCRIPT); },
			UNITS_START_OUT, "sh: 1: " + RESUME + ": not found\nFailed to run resume script. rc=32512\n",
			cat({ENTER_ACTIVE, ACTIVE_AFTER_SCRIPT}), "performance\n"},
		TransitionFailureCase{"ResumeScriptNotExecutable",
			[](Board& b) { b.files[PATH_RESUME_SCRIPT].executable = false; }, UNITS_START_OUT,
			"sh: 1: " + RESUME + ": Permission denied\nFailed to run resume script. rc=32256\n",
			cat({ENTER_ACTIVE, ACTIVE_AFTER_SCRIPT}), "performance\n"},
		TransitionFailureCase{"ResumeScriptExits1", [](Board& b) { b.script_status[PATH_RESUME_SCRIPT] = 1; },
			UNITS_START_OUT, "Failed to run resume script. rc=256\n", cat({ENTER_ACTIVE, ACTIVE_AFTER_SCRIPT}),
			"performance\n"},
		TransitionFailureCase{"SecondUnitFailsToStart",
			[](Board& b) { b.fail_command("systemctl start ModemManager.service", 1); }, UNITS_START_OUT,
			"Failed to start systemd ModemManager.service.\n", cat({ENTER_ACTIVE, ACTIVE_AFTER_SCRIPT}),
			"performance\n", true},
		TransitionFailureCase{"FirstUnitFailsToStart",
			[](Board& b) { b.fail_command("systemctl start avahi-daemon.service", 1); }, UNITS_START_OUT,
			"Failed to start systemd avahi-daemon.service.\n", cat({ENTER_ACTIVE, ACTIVE_AFTER_SCRIPT}),
			"performance\n", true},
		TransitionFailureCase{"GovernorRefusesWrite", [](Board& b) { b.files[PATH_GOVERNOR].write_errno = EBUSY; },
			UNITS_START_OUT, path_error("write error", GOVERNOR, "Device or resource busy"),
			cat({ENTER_ACTIVE, UNITS_START, PERIPHERALS_ON,
				{governor_write("performance") + " refused: Device or resource busy"}, TIMER_QUERY, TIMER_STOP}),
			"powersave\n", true}),
	[](const auto& row) { return std::string(row.param.name); });

// The unit that could not start is the only one left stopped, and the
// next `set --mode active` starts it.
TEST_F(ModesTest, FailedUnitStartLeavesLaterUnitsRunning)
{
	enter_conservation();
	board.fail_command("systemctl start ModemManager.service", 1);
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_TRUE(board.units.at("avahi-daemon.service"));
	EXPECT_FALSE(board.units.at("ModemManager.service"));
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);

	board.command_status.clear();
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_TRUE(board.units.at("ModemManager.service"));
	EXPECT_FALSE(board.exists(PATH_TRANSITION));
}

// A timer left pending is a board not yet back: every step runs, the run
// ends with 255, and the record stays for the next `set`.
TEST_F(ModesTest, FailedTimerStopIsReportedAndActiveDoesNotClaimToBeThere)
{
	enter_conservation({"--seconds", "600"});
	board.fail_command("systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer", 1);
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_TRUE(board.exists(PATH_TRANSITION));
	EXPECT_EQ(UNITS_START_OUT, out());
	EXPECT_EQ("Failed to stop qz-pwr-wakeup.timer\n", err());
	EXPECT_EQ(locked({ENTER_ACTIVE, UNITS_START, PERIPHERALS_ON, {governor_write("performance")},
					 TIMER_QUERY, TIMER_STOP}), journal());
	EXPECT_EQ("performance\n", board.read(GOVERNOR));
}

}  // namespace
}  // namespace qz::sim
