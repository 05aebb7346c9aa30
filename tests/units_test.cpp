// SPDX-License-Identifier: Apache-2.0
// The unit and governor operations, proved through the transitions of `set`
// on the simulated HV-7210E: the messages, the results and the commands run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "journal.h"
#include "modes_fixture.h"
#include "rows.h"
#include "sim_fixture.h"
#include "qz/context.h"

namespace qz::sim {
namespace {

// The closing line of a transition that succeeded. A failed one ends without it, so the failure
// rows below expect only the unit messages, or nothing, in the output.
const std::string CONSERVATION_DONE = "System goes into Conservation mode\n";
const std::string ACTIVE_DONE = "System goes into Active mode\n";

// ---- units_stop and units_start, through the transitions

TEST_F(ModesTest, NoUnitsMeansNothingPrintedNothingRun)
{
	EXPECT_EQ(0, transition(MODE_CONSERVATION));
	EXPECT_EQ(0, transition(MODE_ACTIVE));
	// Nothing clears the output between the two transitions, so both closing lines are expected in
	// one string, in the order of the calls.
	EXPECT_EQ(CONSERVATION_DONE + ACTIVE_DONE, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(Lines{}, unit_commands());
}

TEST_F(ModesTest, UnitsStopInConfigurationOrderAndStartInReverse)
{
	// The map holds what runs on the simulated board, and the next call sets which entries a
	// transition handles. Both must name a unit: stopping one the board does not know fails, as
	// the FirstIsNotInstalled row shows.
	board.units = {{"a.service", true}, {"b.service", true}, {"c.service", true}};
	control.units({"a.service", "b.service", "c.service"});

	EXPECT_EQ(0, transition(MODE_CONSERVATION));
	EXPECT_EQ("Stop a.service systemd.\nStop b.service systemd.\nStop c.service systemd.\n" + CONSERVATION_DONE, out());
	// The extra parentheses keep the braced list one macro argument; without them the preprocessor
	// would split it at its commas.
	EXPECT_EQ((Lines{"run systemctl stop a.service", "run systemctl stop b.service", "run systemctl stop c.service"}),
		unit_commands());
	EXPECT_EQ((std::map<std::string, bool>{{"a.service", false}, {"b.service", false}, {"c.service", false}}), board.units);

	// Drops the messages and commands of the stop, so that what follows is compared with those of
	// the start alone.
	board.clear_effects();
	EXPECT_EQ(0, transition(MODE_ACTIVE));
	EXPECT_EQ("Start c.service systemd.\nStart b.service systemd.\nStart a.service systemd.\n" + ACTIVE_DONE, out());
	EXPECT_EQ((Lines{"run systemctl start c.service", "run systemctl start b.service", "run systemctl start a.service"}),
		unit_commands());
	EXPECT_EQ((std::map<std::string, bool>{{"a.service", true}, {"b.service", true}, {"c.service", true}}), board.units);
	EXPECT_EQ("", err());
}

// One row is a direction, a fault and what must be left after it. The three units are the same in
// all rows, so a row differs only in which command fails and how far the others get.
struct UnitFailureCase {
	const char* name;
	// True goes to Active from three stopped units, false to Conservation from three running ones.
	bool start;
	std::function<void(Board&)> fault;
	std::string out;
	std::string err;
	Lines journal;
	// Compared as a whole map, so a unit that is not installed must be missing here and not merely
	// false.
	std::map<std::string, bool> units_after;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row with it; otherwise it
// would print the bytes of the struct.
void PrintTo(const UnitFailureCase& c, std::ostream* os)
{
	*os << c.name;
}

// All three are announced even where one fails, as each line is printed whether or not its start
// succeeds. The closing line is left out because the transition fails as a whole.
const std::string ABC_STARTED = "Start c.service systemd.\nStart b.service systemd.\nStart a.service systemd.\n";
const Lines ABC_START = {"run systemctl start c.service", "run systemctl start b.service", "run systemctl start a.service"};

class UnitFailureTest : public ModesTest, public ::testing::WithParamInterface<UnitFailureCase> {};

TEST_P(UnitFailureTest, StoppingEndsAtTheFailingUnitStartingTriesEveryOne)
{
	const UnitFailureCase& c = GetParam();
	const bool was_active = !c.start;
	board.units = {{"a.service", was_active}, {"b.service", was_active}, {"c.service", was_active}};
	control.units({"a.service", "b.service", "c.service"});
	// Must come after the map is filled: the FirstIsNotInstalled row erases a.service, and a later
	// assignment would put it back.
	c.fault(board);

	EXPECT_EQ(-1, transition(c.start ? MODE_ACTIVE : MODE_CONSERVATION));
	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	// On the stop rows this includes the undo. With b.service failing, the commands are stop a,
	// stop b, start a; c.service never appears because it was not reached.
	EXPECT_EQ(c.journal, unit_commands());
	EXPECT_EQ(c.units_after, board.units);
}

// LastOfThreeKilledBySignal means last in configuration order. Starting goes in reverse, so
// c.service is the first one tried, and b and a must still come up after it. Its negative status
// is reported with the same message as an ordinary failure.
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
	// What the transition to Conservation returns. It also decides whether the closing line is
	// expected and whether the units are checked as stopped.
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
	// The message keeps the blanks of the entry while the command does not: "a.service \t
	// b.service\tc.service" is announced with its tabs, yet systemctl gets three words.
	EXPECT_EQ("Stop " + c.entry + " systemd.\n" + (c.result == 0 ? CONSERVATION_DONE : ""), out()) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
	// One command for the whole entry, not one per unit. In the OneFails row it is also the only
	// one: the entry that failed to stop is not started again by the undo.
	EXPECT_EQ(Lines{"run systemctl stop " + c.args}, unit_commands()) << c.name;
	if (c.result == 0) {
		EXPECT_FALSE(board.units.at("a.service")) << c.name;
		EXPECT_FALSE(board.units.at("b.service")) << c.name;
	}
	board.clear_effects();
	// The fault names the stop command, so the way back succeeds in the OneFails row too, and
	// starts the units in the order of the entry. Reversing applies between entries, not within
	// one.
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
	// Only the unit2 line changes; the sample's unit1, ModemManager.service, stays and is
	// therefore stopped first.
	configure(sample_conf_with("unit2", "unit2 = avahi-daemon.service cups.service"));
	board.units["cups.service"] = true;

	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	// A single query covers the units of both entries before anything is stopped, then each entry
	// gets its own stop: three units, but two stop commands.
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
	// The full name is expected in the messages and, below, in the commands, so a cut at either
	// place would fail the test.
	EXPECT_EQ("Stop " + unit + " systemd.\n" + CONSERVATION_DONE + "Start " + unit + " systemd.\n" + ACTIVE_DONE, out());
	EXPECT_EQ("", err());
	EXPECT_EQ((Lines{"run systemctl stop " + unit, "run systemctl start " + unit}), unit_commands());
	EXPECT_TRUE(board.units.at(unit));
}

// An entry's words are the arguments of systemctl, each as written and
// never shell syntax: the command spelt in them does not run.
TEST_F(ModesTest, UnitEntryWithShellSyntaxIsWordsForSystemctlAndRunsNothing)
{
	// An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
	// X's.
	char dir[] = "/tmp/qz-modes-test-XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	const std::string victim = std::string(dir) + "/pwned";
	// Splitting at the blank gives two words, "x.service;touch" and the path. A shell would
	// instead see two commands, the second creating the file.
	const std::string entry = "x.service;touch " + victim;
	configure(sample_conf_with("unit2", "unit2 = " + entry));
	// Both words are made units of the board so that the simulated systemctl can stop them and the
	// run reaches its end.
	board.units["x.service;touch"] = true;
	board.units[victim] = true;

	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	// The quotes belong to the journal's way of writing a word with a semicolon in it; the unit's
	// name in the map has none.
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
	// Looks at the real file system, where the check before it asks the simulated board: a shell
	// started on the host would leave its file only here.
	EXPECT_FALSE(std::filesystem::exists(victim));
	std::filesystem::remove_all(dir);
}

// ---- set_cpufreq_policy, through the transitions that write the governor

struct GovernorCase {
	const char* name;
	Mode mode;
	// The configured governor. It matters to the Conservation rows alone, since Active writes
	// "performance" whatever is configured.
	const char* governor;
	std::function<void(Board&)> setup;
	int result;
	std::string err;
	// The writes to the governor attribute. A refused write is still listed, with its reason,
	// while an attribute that cannot be opened leaves the list empty.
	Lines journal;
	// The attribute's text at the end, or "<absent>", which is what reading a missing file gives.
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
	// Holds for the failing rows as well: an error at the open or at the close must leave no
	// handle behind.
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
				// The attribute starts at "powersave" so that the refusal can be seen: from the
				// stock "performance" the text would be the same whether or not the write took
				// effect.
				b.put_file(PATH_GOVERNOR, "powersave\n");
				// Fails the write and not the open, so the message is "write error" and the
				// journal shows the refused attempt. The AttributeNotWritable row sets open_errno
				// instead and gets "cannot open" with no write at all.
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

}  // namespace
}  // namespace qz::sim
