// SPDX-License-Identifier: Apache-2.0
// The unit and governor operations and the Active and Conservation
// transitions of `set`, proved on the simulated HV-7210E: the messages, the
// results and the ordered effects on the board.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal.h"
#include "rows.h"
#include "sim_fixture.h"
#include "qz/modes.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

const std::string GOVERNOR = PATH_GOVERNOR;
const std::string SUSPEND = PATH_SUSPEND_SCRIPT;
const std::string RESUME = PATH_RESUME_SCRIPT;
const std::string TIMER_CMD =
	"systemd-run --unit=qz-pwr-wakeup --quiet --collect --property=KillMode=mixed --on-active=600 qz-pwr-mgmt set -m "
	"active";

// ---- the journal of the stock board, piece by piece

const Lines START = {"run /usr/bin/qz-ver -s"};
// A whole run of `set`: the model check, then everything else under the run
// lock.
Lines locked(std::initializer_list<Lines> parts)
{
	Lines all = cat({START, {RUN_LOCKED}});
	for (const Lines& part : parts)
		all.insert(all.end(), part.begin(), part.end());
	all.push_back(RUN_UNLOCKED);
	return all;
}
const Lines ENTER_CONSERVATION = {
	R"(syslog info "Entering Conservation mode")",
	UNITS_QUERY,
	SUSPEND_SCRIPT_RUN,
};
const Lines ENTER_ACTIVE = {
	R"(syslog info "Entering Active mode")",
	RESUME_SCRIPT_RUN,
};
// The sample configuration's Conservation mask, as the stock steps switch it.
const Lines PERIPHERALS_OFF = stock_steps("conservation.peripherals.off");
const Lines PERIPHERALS_ON = stock_steps("conservation.peripherals.on");
// Every peripheral of the board, in bit order both ways.
const Lines ALL_OFF = stock_steps("all.peripherals.off");
const Lines ALL_ON = stock_steps("all.peripherals.on");

std::string governor_write(const std::string& name)
{
	return "write " + GOVERNOR + " \"" + name + "\\n\"";
}
const Lines TIMER_SET = {"run " + TIMER_CMD};
const Lines TIMER_QUERY = {"run systemctl is-active --quiet qz-pwr-wakeup.timer"};
const Lines TIMER_STOP = {"run systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer"};

// The sample configuration with the line of entry `key` (its first, as
// "key = ...") replaced by `to`, whatever the sample gives it.
std::string sample_conf_with(const std::string& key, const std::string& to)
{
	std::string text = SAMPLE_CONF;
	const size_t at = text.find("\n" + key + " = ");
	EXPECT_NE(at, std::string::npos) << key;
	if (at != std::string::npos)
		text.replace(at + 1, text.find('\n', at + 1) - at - 1, to);
	return text;
}
// A Conservation entry that names every peripheral of the board.
const std::string EVERY_PERIPHERAL = "conservation = " + table_words(false);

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

const std::string CONSERVATION_DONE = "System goes into Conservation mode\n";
const std::string ACTIVE_DONE = "System goes into Active mode\n";

// ---- units_stop and units_start, through the transitions

TEST_F(ModesTest, NoUnitsMeansNothingPrintedNothingRun)
{
	EXPECT_EQ(0, transition(MODE_CONSERVATION));
	EXPECT_EQ(0, transition(MODE_ACTIVE));
	EXPECT_EQ(CONSERVATION_DONE + ACTIVE_DONE, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(Lines{}, unit_commands());
}

TEST_F(ModesTest, UnitsStopInConfigurationOrderAndStartInReverse)
{
	board.units = {{"a.service", true}, {"b.service", true}, {"c.service", true}};
	control.units({"a.service", "b.service", "c.service"});

	EXPECT_EQ(0, transition(MODE_CONSERVATION));
	EXPECT_EQ("Stop a.service systemd.\nStop b.service systemd.\nStop c.service systemd.\n" + CONSERVATION_DONE, out());
	EXPECT_EQ((Lines{"run systemctl stop a.service", "run systemctl stop b.service", "run systemctl stop c.service"}),
		unit_commands());
	EXPECT_EQ((std::map<std::string, bool>{{"a.service", false}, {"b.service", false}, {"c.service", false}}), board.units);

	board.clear_effects();
	EXPECT_EQ(0, transition(MODE_ACTIVE));
	EXPECT_EQ("Start c.service systemd.\nStart b.service systemd.\nStart a.service systemd.\n" + ACTIVE_DONE, out());
	EXPECT_EQ((Lines{"run systemctl start c.service", "run systemctl start b.service", "run systemctl start a.service"}),
		unit_commands());
	EXPECT_EQ((std::map<std::string, bool>{{"a.service", true}, {"b.service", true}, {"c.service", true}}), board.units);
	EXPECT_EQ("", err());
}

struct UnitFailureCase {
	const char* name;
	bool start;
	std::function<void(Board&)> fault;
	std::string out;
	std::string err;
	Lines journal;
	std::map<std::string, bool> units_after;
};

void PrintTo(const UnitFailureCase& c, std::ostream* os)
{
	*os << c.name;
}

const std::string ABC_STARTED = "Start c.service systemd.\nStart b.service systemd.\nStart a.service systemd.\n";
const Lines ABC_START = {"run systemctl start c.service", "run systemctl start b.service", "run systemctl start a.service"};

class UnitFailureTest : public ModesTest, public ::testing::WithParamInterface<UnitFailureCase> {};

TEST_P(UnitFailureTest, StoppingEndsAtTheFailingUnitStartingTriesEveryOne)
{
	const UnitFailureCase& c = GetParam();
	const bool was_active = !c.start;
	board.units = {{"a.service", was_active}, {"b.service", was_active}, {"c.service", was_active}};
	control.units({"a.service", "b.service", "c.service"});
	c.fault(board);

	EXPECT_EQ(-1, transition(c.start ? MODE_ACTIVE : MODE_CONSERVATION));
	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.journal, unit_commands());
	EXPECT_EQ(c.units_after, board.units);
}

INSTANTIATE_TEST_SUITE_P(Table, UnitFailureTest,
	::testing::Values(
		// The units after the one that failed to stop are not tried;
		// Conservation then starts again the one that stopped.
		UnitFailureCase{"SecondOfThreeFailsToStop", false,
			[](Board& b) { b.fail_command("systemctl stop b.service", 1); },
			"Stop a.service systemd.\nStop b.service systemd.\nStart a.service systemd.\n",
			"Failed to stop systemd b.service.\n",
			{"run systemctl stop a.service", "run systemctl stop b.service", "run systemctl start a.service"},
			{{"a.service", true}, {"b.service", true}, {"c.service", true}}},
		UnitFailureCase{"FirstIsNotInstalled", false, [](Board& b) { b.units.erase("a.service"); },
			"Stop a.service systemd.\n",
			"Failed to stop a.service: Unit a.service not loaded.\nFailed to stop systemd a.service.\n",
			{"run systemctl stop a.service"}, {{"b.service", true}, {"c.service", true}}},
		// One unit that cannot start keeps none of the others stopped.
		UnitFailureCase{"SecondOfThreeFailsToStart", true,
			[](Board& b) { b.fail_command("systemctl start b.service", 1); }, ABC_STARTED,
			"Failed to start systemd b.service.\n", ABC_START,
			{{"a.service", true}, {"b.service", false}, {"c.service", true}}},
		UnitFailureCase{"LastOfThreeKilledBySignal", true,
			[](Board& b) { b.fail_command("systemctl start c.service", -9); }, ABC_STARTED,
			"Failed to start systemd c.service.\n", ABC_START,
			{{"a.service", true}, {"b.service", true}, {"c.service", false}}}),
	[](const auto& row) { return std::string(row.param.name); });

// An entry naming several units gives systemctl one argument per unit, in
// order, whatever blanks separate them; it is announced and reported as the
// entry reads.
struct EntryCase {
	const char* name;
	std::string entry;
	std::string fault;  // a command that fails, or ""
	std::string args;   // the units as systemctl receives them
	int result;
	std::string err;
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
	*os << c.name;
}

class EntryTest : public ModesTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, EntryWithSeveralUnitsIsSplitAtBlanks)
{
	const EntryCase& c = GetParam();
	board.units = {{"a.service", true}, {"b.service", true}, {"c.service", true}};
	if (!c.fault.empty())
		board.fail_command(c.fault, 1);
	control.units({c.entry});

	EXPECT_EQ(c.result, transition(MODE_CONSERVATION)) << c.name;
	EXPECT_EQ("Stop " + c.entry + " systemd.\n" + (c.result == 0 ? CONSERVATION_DONE : ""), out()) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
	EXPECT_EQ(Lines{"run systemctl stop " + c.args}, unit_commands()) << c.name;
	if (c.result == 0) {
		EXPECT_FALSE(board.units.at("a.service")) << c.name;
		EXPECT_FALSE(board.units.at("b.service")) << c.name;
	}
	board.clear_effects();
	EXPECT_EQ(0, transition(MODE_ACTIVE)) << c.name;
	EXPECT_EQ(Lines{"run systemctl start " + c.args}, unit_commands()) << c.name;
	EXPECT_TRUE(board.units.at("a.service") && board.units.at("b.service")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryTest,
	::testing::Values(EntryCase{"TwoUnits", "a.service b.service", "", "a.service b.service", 0, ""},
		EntryCase{"RunsOfSpacesAndTabs", "a.service \t b.service\tc.service", "", "a.service b.service c.service", 0,
			""},
		EntryCase{"OneFails", "a.service b.service", "systemctl stop a.service b.service", "a.service b.service", -1,
			"Failed to stop systemd a.service b.service.\n"}),
	RowName());

// Through a whole run: the configuration's entries in order, each split.
TEST_F(ModesTest, ConfiguredEntryWithTwoUnitsStopsBothInOrder)
{
	configure(sample_conf_with("unit2", "unit2 = avahi-daemon.service cups.service"));
	board.units["cups.service"] = true;

	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	EXPECT_EQ((Lines{"run systemctl is-active ModemManager.service avahi-daemon.service cups.service",
			  "run systemctl stop ModemManager.service", "run systemctl stop avahi-daemon.service cups.service"}),
		effects("run systemctl"));
	EXPECT_EQ("Stop ModemManager.service systemd.\nStop avahi-daemon.service cups.service systemd.\n"
		  "System goes into Conservation mode\n",
		out());
	EXPECT_FALSE(board.units.at("avahi-daemon.service"));
	EXPECT_FALSE(board.units.at("cups.service"));
}

TEST_F(ModesTest, UnitNameLongerThan255CharactersIsPassedWhole)
{
	const std::string unit = std::string(292, 'u') + ".service";  // 300 characters
	board.units[unit] = true;
	control.units({unit});

	EXPECT_EQ(0, transition(MODE_CONSERVATION));
	EXPECT_EQ(0, transition(MODE_ACTIVE));
	EXPECT_EQ("Stop " + unit + " systemd.\n" + CONSERVATION_DONE + "Start " + unit + " systemd.\n" + ACTIVE_DONE, out());
	EXPECT_EQ("", err());
	EXPECT_EQ((Lines{"run systemctl stop " + unit, "run systemctl start " + unit}), unit_commands());
	EXPECT_TRUE(board.units.at(unit));
}

// An entry's words are the arguments of systemctl, each as written and
// never shell syntax: the command spelt in them does not run.
TEST_F(ModesTest, UnitEntryWithShellSyntaxIsWordsForSystemctlAndRunsNothing)
{
	char dir[] = "/tmp/qz-modes-test-XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	const std::string victim = std::string(dir) + "/pwned";
	const std::string entry = "x.service;touch " + victim;
	configure(sample_conf_with("unit2", "unit2 = " + entry));
	board.units["x.service;touch"] = true;
	board.units[victim] = true;

	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	EXPECT_EQ((Lines{"run systemctl is-active ModemManager.service 'x.service;touch' " + victim,
			  "run systemctl stop ModemManager.service", "run systemctl stop 'x.service;touch' " + victim}),
		effects("run systemctl"));
	EXPECT_EQ("Stop ModemManager.service systemd.\nStop " + entry + " systemd.\nSystem goes into Conservation mode\n",
		out());
	EXPECT_FALSE(board.units.at("x.service;touch"));
	EXPECT_FALSE(board.units.at(victim));

	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ((Lines{"run systemctl start 'x.service;touch' " + victim, "run systemctl start ModemManager.service"}),
		effects("run systemctl start"));
	EXPECT_TRUE(board.units.at("x.service;touch"));

	EXPECT_EQ(Lines{}, effects("run touch"));
	EXPECT_FALSE(board.exists(victim));
	EXPECT_FALSE(std::filesystem::exists(victim));
	std::filesystem::remove_all(dir);
}

// ---- set_cpufreq_policy, through the transitions that write the governor

struct GovernorCase {
	const char* name;
	Mode mode;
	const char* governor;
	std::function<void(Board&)> setup;
	int result;
	std::string err;
	Lines journal;
	std::string attribute_after;
};

void PrintTo(const GovernorCase& c, std::ostream* os)
{
	*os << c.name;
}

class GovernorTest : public ModesTest, public ::testing::WithParamInterface<GovernorCase> {};

TEST_P(GovernorTest, WritesTheModesGovernor)
{
	const GovernorCase& c = GetParam();
	ctl->conf.governor = c.governor;
	c.setup(board);

	EXPECT_EQ(c.result, transition(c.mode));
	EXPECT_EQ(c.result == 0 ? (c.mode == MODE_ACTIVE ? ACTIVE_DONE : CONSERVATION_DONE) : "", out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.journal, effects("write " + GOVERNOR));
	EXPECT_EQ(c.attribute_after, board.read(GOVERNOR));
	EXPECT_EQ(Lines{}, board.open_handles());
}

INSTANTIATE_TEST_SUITE_P(Table, GovernorTest,
	::testing::Values(
		GovernorCase{"ActiveIsPerformanceWhateverGovernorHolds", MODE_ACTIVE, "ondemand",
			[](Board& b) { b.put_file(PATH_GOVERNOR, "ondemand\n"); }, 0, "",
			{governor_write("performance")}, "performance\n"},
		GovernorCase{"ConservationDefault", MODE_CONSERVATION, "powersave", STOCK, 0, "",
			{governor_write("powersave")}, "powersave\n"},
		GovernorCase{"ConservationConfigured", MODE_CONSERVATION, "schedutil", STOCK, 0, "",
			{governor_write("schedutil")}, "schedutil\n"},
		// Written as configured; the kernel refuses a governor it does not
		// offer, and stdio reports that at the close.
		GovernorCase{"KernelRefusesUnknownGovernor", MODE_CONSERVATION, "turbo", STOCK, -1, path_error("write error", GOVERNOR, "Invalid argument"),
			{governor_write("turbo") + " refused: Invalid argument"}, "performance\n"},
		GovernorCase{"AttributeRefusesWrite", MODE_ACTIVE, "powersave",
			[](Board& b) {
				b.put_file(PATH_GOVERNOR, "powersave\n");
				b.files[PATH_GOVERNOR].write_errno = EBUSY;
			},
			-1, path_error("write error", GOVERNOR, "Device or resource busy"), {governor_write("performance") + " refused: Device or resource busy"},
			"powersave\n"},
		GovernorCase{"AttributeMissing", MODE_CONSERVATION, "powersave",
			[](Board& b) { b.remove_file(PATH_GOVERNOR); }, -1, path_error("cannot open", GOVERNOR, "No such file or directory"), {},
			"<absent>"},
		GovernorCase{"AttributeNotWritable", MODE_ACTIVE, "powersave",
			[](Board& b) { b.files[PATH_GOVERNOR].open_errno = EACCES; }, -1,
			path_error("cannot open", GOVERNOR, "Permission denied"), {}, "performance\n"}),
	[](const auto& row) { return std::string(row.param.name); });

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

struct TransitionFailureCase {
	const char* name;
	std::function<void(Board&)> fault;
	std::string out;
	std::string err;
	Lines journal;  // after START
	std::string governor_after;
	bool record_stays = false;  // something is still off: the record names it
};

void PrintTo(const TransitionFailureCase& c, std::ostream* os)
{
	*os << c.name;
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
				b.put_file("/sys/devices/system/cpu/cpufreq/policy0/scaling_available_governors",
					"powersave schedutil\n");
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
