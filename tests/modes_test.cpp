// SPDX-License-Identifier: Apache-2.0
// The dispatch of `set` and its Conservation transition, there and back,
// proved on the simulated HV-7210E: the messages, the results and the
// ordered effects on the board.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "journal.h"
#include "modes_fixture.h"
#include "sim_fixture.h"
#include "qz/context.h"
#include "qz/modes.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

const std::string SUSPEND = PATH_SUSPEND_SCRIPT;
const std::string TIMER_CMD =
	"systemd-run --unit=qz-pwr-wakeup --quiet --collect --property=KillMode=mixed --on-active=600 qz-pwr-mgmt set -m "
	"active";

const Lines ENTER_CONSERVATION = {
	R"(syslog info "Entering Conservation mode")",
	UNITS_QUERY,
	SUSPEND_SCRIPT_RUN,
};
// The sample configuration's Conservation mask, as the stock steps switch it
// off.
const Lines PERIPHERALS_OFF = stock_steps("conservation.peripherals.off");
// Every peripheral of the board, in bit order.
const Lines ALL_OFF = stock_steps("all.peripherals.off");
const Lines TIMER_SET = {"run " + TIMER_CMD};
// A Conservation entry that names every peripheral of the board.
const std::string EVERY_PERIPHERAL = "conservation = " + table_words(false);

// ---- cmd_set: dispatch and refusals

TEST_F(ModesTest, SetWithoutModeAsksForOneAndDoesNothing)
{
	EXPECT_EQ(255, run({"set"}));
	EXPECT_EQ("", out());
	EXPECT_EQ("Please describe desired power mode\n", err());
	EXPECT_EQ(locked({}), journal());
	EXPECT_TRUE(board.syslog_records.empty());

	board.clear_effects();
	ctl->opts.mode = MODE_NONE;
	EXPECT_EQ(-1, cmd_set(ctl));
	EXPECT_EQ("Please describe desired power mode\n", err());
	EXPECT_EQ(Lines{}, journal());
}

TEST_F(ModesTest, ActiveWhileActiveIsRefusedAfterItsSyslogRecord)
{
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ("Warning: System is already in Active mode!\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({{R"(syslog info "Entering Active mode")"}}), journal());
	ASSERT_EQ(1U, board.syslog_records.size());
	EXPECT_EQ(LOG_INFO, board.syslog_records[0].priority);
}

TEST_F(ModesTest, ConservationWhileConservationIsRefusedAfterItsSyslogRecord)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	EXPECT_EQ(255, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ("Warning: System is already in Conservation mode!\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({{R"(syslog info "Entering Conservation mode")"}}), journal());
	EXPECT_TRUE(board.timers.empty());
}

// ---- the Conservation transition

TEST_F(ModesTest, ConservationWithoutSecondsLeavesNoTimer)
{
	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	EXPECT_EQ(UNITS_STOP_OUT + "System goes into Conservation mode\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF, {governor_write("powersave")}}),
		journal());
	EXPECT_TRUE(board.timers.empty());
	EXPECT_EQ("powersave\n", board.read(GOVERNOR));
}

TEST_F(ModesTest, ConservationWithSecondsLeavesTheWakeupTimer)
{
	EXPECT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(UNITS_STOP_OUT + "System goes into Conservation mode\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF, {governor_write("powersave")}, TIMER_SET}),
		journal());
	ASSERT_EQ(1U, board.timers.count("qz-pwr-wakeup.timer"));
	EXPECT_EQ(board.now + 600, board.timers["qz-pwr-wakeup.timer"].due);
	EXPECT_EQ("qz-pwr-mgmt set -m active", board.timers["qz-pwr-wakeup.timer"].command);
	ASSERT_EQ(1U, board.syslog_records.size());
	EXPECT_EQ(LOG_INFO, board.syslog_records[0].priority);
	EXPECT_EQ("Entering Conservation mode", board.syslog_records[0].text);
}

TEST_F(ModesTest, ConservationWritesTheConfiguredGovernor)
{
	configure(sample_conf_with("governor", "governor = schedutil"));
	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("schedutil\n", board.read(GOVERNOR));
	EXPECT_EQ(Lines{governor_write("schedutil")}, effects("write " + GOVERNOR));
}

TEST_F(ModesTest, DryRunDoesNotAffectConservationOrActive)
{
	EXPECT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600", "--dry-run"}));
	EXPECT_EQ(locked({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF, {governor_write("powersave")}, TIMER_SET}),
		journal());
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "-n", "--mode", "active"}));
	EXPECT_EQ(locked({ENTER_ACTIVE, UNITS_START, PERIPHERALS_ON, {governor_write("performance")},
					 TIMER_QUERY, TIMER_STOP}), journal());
}

class ConservationFailureTest : public ModesTest, public ::testing::WithParamInterface<TransitionFailureCase> {};

// A failure after the suspend script undoes what was done, last first, and
// runs the resume script; the transition ends with -1.
TEST_P(ConservationFailureTest, UndoesWhatWasDoneAndEndsWithFailure)
{
	const TransitionFailureCase& c = GetParam();
	c.fault(board);
	EXPECT_EQ(255, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(locked({c.journal}), journal());
	EXPECT_EQ(c.governor_after, board.read(GOVERNOR));
}

INSTANTIATE_TEST_SUITE_P(Table, ConservationFailureTest,
	::testing::Values(
		TransitionFailureCase{"SuspendScriptMissing", [](Board& b) { b.remove_file(PATH_SUSPEND_SCRIPT); }, "",
			"sh: 1: " + SUSPEND + ": not found\nFailed to run suspend script. rc=32512\n", ENTER_CONSERVATION,
			"performance\n"},
		TransitionFailureCase{"SuspendScriptNotExecutable",
			[](Board& b) { b.files[PATH_SUSPEND_SCRIPT].executable = false; }, "",
			"sh: 1: " + SUSPEND + ": Permission denied\nFailed to run suspend script. rc=32256\n",
			ENTER_CONSERVATION, "performance\n"},
		TransitionFailureCase{"SuspendScriptExits1", [](Board& b) { b.script_status[PATH_SUSPEND_SCRIPT] = 1; },
			"", "Failed to run suspend script. rc=256\n", ENTER_CONSERVATION, "performance\n"},
		// Only the unit that stopped is started again.
		TransitionFailureCase{"SecondUnitFailsToStop",
			[](Board& b) { b.fail_command("systemctl stop avahi-daemon.service", 1); },
			UNITS_STOP_OUT + "Start ModemManager.service systemd.\n", "Failed to stop systemd avahi-daemon.service.\n",
			cat({ENTER_CONSERVATION, UNITS_STOP, {"run systemctl start ModemManager.service"}, Lines{RESUME_SCRIPT_RUN}}),
			"performance\n"},
		// A refused governor was never written: it is not written back.
		TransitionFailureCase{"KernelRefusesGovernor",
			[](Board& b) { b.put_file(SAMPLE_CONF_PATH, sample_conf_with("governor", "governor = turbo")); },
			UNITS_STOP_OUT + UNITS_START_OUT, path_error("write error", GOVERNOR, "Invalid argument"),
			cat({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF,
				{governor_write("turbo") + " refused: Invalid argument"}, PERIPHERALS_ON, UNITS_START, Lines{RESUME_SCRIPT_RUN}}),
			"performance\n"},
		TransitionFailureCase{"TimerCommandFails", [](Board& b) { b.fail_command(TIMER_CMD, 1); },
			UNITS_STOP_OUT + UNITS_START_OUT, "Failed to set wakeup systemd.timer\n",
			cat({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF, {governor_write("powersave")}, TIMER_SET, TIMER_QUERY,
				{governor_write("performance")}, PERIPHERALS_ON, UNITS_START, Lines{RESUME_SCRIPT_RUN}}),
			"performance\n"},
		// Each step of the undo that fails is reported, and none stops the
		// rest, not even the other units.
		TransitionFailureCase{"EveryUndoStepFails",
			[](Board& b) {
				b.fail_command(TIMER_CMD, 1);
				b.put_file(GOVERNORS_PATH, "powersave schedutil\n");
				b.fail_command("systemctl start avahi-daemon.service", 1);
				b.script_status[PATH_RESUME_SCRIPT] = 1;
			},
			UNITS_STOP_OUT + UNITS_START_OUT,
			"Failed to set wakeup systemd.timer\n" + path_error("write error", GOVERNOR, "Invalid argument") +
			"Failed to start systemd avahi-daemon.service.\n"
			"Failed to run resume script. rc=256\n",
			cat({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF, {governor_write("powersave")}, TIMER_SET, TIMER_QUERY,
				{governor_write("performance") + " refused: Invalid argument"}, PERIPHERALS_ON, UNITS_START,
				Lines{RESUME_SCRIPT_RUN}}),
			"powersave\n"}),
	[](const auto& row) { return std::string(row.param.name); });

TEST_F(ModesTest, MissingSuspendScriptTouchesNothing)
{
	board.remove_file(PATH_SUSPEND_SCRIPT);
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_TRUE(board.units.at("ModemManager.service"));
	EXPECT_TRUE(board.units.at("avahi-daemon.service"));
	EXPECT_EQ((std::map<std::string, bool>{{"sa2ul", true}, {"mlan", true}, {"moal", true}}), board.modules);
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);
}

TEST_F(ModesTest, FailedUnitStopStartsTheStoppedUnitAgainAndLeavesPeripheralsOn)
{
	board.fail_command("systemctl stop avahi-daemon.service", 1);
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_TRUE(board.units.at("ModemManager.service"));
	EXPECT_TRUE(board.units.at("avahi-daemon.service"));
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);
}

// The transition reaches the governor step even when the attribute is gone
// (start-up read it earlier): "cannot open" and -1, after the peripherals,
// which are switched on again.
TEST_F(ModesTest, GovernorAttributeGoneUndoesTheTransition)
{
	ctl->opts.mode = MODE_CONSERVATION;
	ctl->board.cur_mode = MODE_ACTIVE;
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1;
	board.remove_file(PATH_GOVERNOR);
	board.openlog(SYSLOG_IDENT, LOG_CONS | LOG_PID, LOG_USER);

	EXPECT_EQ(-1, cmd_set(ctl));
	EXPECT_EQ("", out());
	EXPECT_EQ(path_error("cannot open", GOVERNOR, "No such file or directory"), err());
	// No units configured: no unit query.
	EXPECT_EQ(cat({{R"(syslog info "Entering Conservation mode")", SUSPEND_SCRIPT_RUN}, cellular("off"),
			  cellular("on"), Lines{RESUME_SCRIPT_RUN}}),
		journal());
}

// A leftover timer of the same name, still pending, is stopped and the
// transition's own made in its place: systemd refused the first try.
TEST_F(ModesTest, LeftoverWakeupTimerIsReplaced)
{
	board.timers["qz-pwr-wakeup.timer"] = {board.now + 30, "qz-pwr-mgmt set -m active"};
	EXPECT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(UNITS_STOP_OUT + "System goes into Conservation mode\n", out());
	EXPECT_EQ("Failed to start transient timer unit: Unit qz-pwr-wakeup.timer was already loaded or has a "
		  "fragment file.\n",
		err());
	EXPECT_EQ(locked({ENTER_CONSERVATION, UNITS_STOP, PERIPHERALS_OFF, {governor_write("powersave")}, TIMER_SET,
			  TIMER_QUERY, TIMER_STOP, TIMER_SET}),
		journal());
	EXPECT_EQ(board.now + 600, board.timers.at("qz-pwr-wakeup.timer").due);
}

// ---- the round trip

// What a transition may change on the board and must give back.
class RoundTripTest : public ModesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, ConservationAndBackLeavesTheBoardAsItWas)
{
	const bool every_peripheral = GetParam();
	if (every_peripheral)
		configure(sample_conf_with("conservation", EVERY_PERIPHERAL));
	const Lines before = snapshot();

	EXPECT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(UNITS_STOP_OUT + "System goes into Conservation mode\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({ENTER_CONSERVATION, UNITS_STOP, every_peripheral ? ALL_OFF : PERIPHERALS_OFF,
					 {governor_write("powersave")}, TIMER_SET}), journal());
	EXPECT_EQ(1U, board.timers.size());

	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(UNITS_START_OUT + "System goes into Active mode\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(locked({ENTER_ACTIVE, UNITS_START, every_peripheral ? ALL_ON : PERIPHERALS_ON,
					 {governor_write("performance")}, TIMER_QUERY, TIMER_STOP}), journal());

	// The WiFi interfaces went with moal and came back with it, down, and
	// nothing brings them up; the run lock's file stays behind, empty, as
	// its holder cleared it on letting go; everything else is as it was.
	EXPECT_EQ(Lines({"files /run/qz-pwr-mgmt.lock", "netdevs mlan0", "netdevs p2p0", "netdevs uap0"}),
		changed_since(before));
	EXPECT_EQ("", board.read(PATH_RUN_LOCK));
	for (const char* iface : {"mlan0", "p2p0", "uap0"})
		EXPECT_EQ(NETDEV_REGISTERED_FLAGS, board.netdevs[iface].flags) << iface;
	EXPECT_TRUE(board.timers.empty());
	EXPECT_EQ(Lines{}, board.open_handles());
}

INSTANTIATE_TEST_SUITE_P(Masks, RoundTripTest, ::testing::Values(false, true),
	[](const auto& row) { return std::string(row.param ? "EveryPeripheral" : "SampleConfiguration"); });

// A Conservation transition that fails late gives the board back as it
// found it (the WiFi interfaces aside, which nothing brings up), so the next
// run sees Active mode with everything on.
struct LateFailureCase {
	const char* name;
	std::function<void(Board&)> fault;
};

void PrintTo(const LateFailureCase& c, std::ostream* os)
{
	*os << c.name;
}

class LateFailureTest : public ModesTest, public ::testing::WithParamInterface<LateFailureCase> {};

TEST_P(LateFailureTest, FailedConservationLeavesTheBoardAsItWas)
{
	configure(sample_conf_with("conservation", EVERY_PERIPHERAL));
	GetParam().fault(board);
	const Lines before = snapshot();

	EXPECT_EQ(255, run({"set", "--mode", "conservation", "--seconds", "600"}));

	// The run lock's file is left behind, its holder's pid cleared.
	EXPECT_EQ(Lines({"files /run/qz-pwr-mgmt.lock", "netdevs mlan0", "netdevs p2p0", "netdevs uap0"}),
		changed_since(before));
	EXPECT_EQ("", board.read(PATH_RUN_LOCK));
	EXPECT_TRUE(board.timers.empty());
	EXPECT_EQ(Lines{}, board.open_handles());
}

INSTANTIATE_TEST_SUITE_P(Faults, LateFailureTest,
	::testing::Values(
		LateFailureCase{"GovernorRefused", [](Board& b) { b.files[PATH_GOVERNOR].write_errno = EINVAL; }},
		LateFailureCase{"TimerFails", [](Board& b) { b.fail_command(TIMER_CMD, 1); }}),
	[](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qz::sim
