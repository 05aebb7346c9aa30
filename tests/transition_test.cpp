// SPDX-License-Identifier: Apache-2.0
// The transition record: what it holds, how `info` and `set` read it, and
// the sweeps that interrupt every step of every transition and bring the
// board back with one `set --mode active`.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"
#include "qz/context.h"
#include "qz/transition.h"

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
// the RTC's alarm time and pending flag, which a Standby moves on however
// it ends (whether the alarm is armed stays in), and the Wake-on-LAN modes.
Lines comparable_state(const Board& board)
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
	int presence_failures = 0;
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

			transition_record rec;
			RecordState record = RecordState::none;
			{
				const ScopedPlatform installed(board);
				record = read_transition(rec);
			}
			if (record == RecordState::found && rec.holds) {
				// The transition ended cleanly: its record is the mode's.
				board.clear_effects();
				run_on(board, {"info"});
				EXPECT_TRUE(board.out_text().starts_with(std::string("Current Power Mode:\n  ") +
					mode_name(rec.mode) + "\n"))
					<< board.out_text();
			} else if (record != RecordState::none) {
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
			// A failed presence query counts too: the record names what
			// was switched off, so the way back knows it is there.
			const Lines left = differences(stock_active, comparable_state(board));
			if (!left.empty() && f.fault == StepFault::fail && is_presence_query(failed_step(board_journal)))
				presence_failures++;
			EXPECT_EQ(Lines{}, left) << board.out_text() << board.err_text();
			if (!left.empty())
				unrecoverable++;
		}
	}
	std::printf("[ sweep    ] %s: %llu steps x 3 faults = %llu points, %d left a record, %d unrecoverable (%d of "
		"them at a failed presence query)\n",
		c.name, static_cast<unsigned long long>(points), static_cast<unsigned long long>(points * 3), reported,
		unrecoverable, presence_failures);
	EXPECT_EQ(0, unrecoverable);
}

INSTANTIATE_TEST_SUITE_P(Transitions, SweepTest, ::testing::ValuesIn(SWEEPS),
	[](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

// The configuration edited between an interrupted transition and the way
// back: the record names what was stopped and switched off, so the way to
// Active starts and switches on exactly that, whatever the file says now.
struct ConfigEdit {
	const char* name;
	const char* from;
	const char* to;
};
const ConfigEdit CONFIG_EDITS[] = {
	{"UnitsSwapped", "unit1 = ModemManager.service\nunit2 = avahi-daemon.service\n",
		"unit1 = avahi-daemon.service\nunit2 = ModemManager.service\n"},
	{"UnitRemoved", "unit1 = ModemManager.service\n", ""},
	{"UnitAddedBefore", "unit1 = ModemManager.service\n", "unit0 = extra.service\nunit1 = ModemManager.service\n"},
	{"LedDropped", "leds = status wwan\n", "leds = status\n"},
};

std::string edited(const ConfigEdit& e)
{
	std::string text = SAMPLE_CONF;
	const size_t at = text.find(e.from);
	EXPECT_NE(std::string::npos, at) << e.name;
	return text.replace(at, std::string(e.from).size(), e.to);
}

class ConfigEditSweepTest : public ::testing::TestWithParam<ConfigEdit> {};

// Conservation and Standby killed at every step (and Conservation run to
// its end), the configuration edited, then one or two `set --mode active`:
// exactly the stock Active board.
TEST_P(ConfigEditSweepTest, KilledThenEditedComesBackByName)
{
	const ConfigEdit& e = GetParam();
	const auto board_with_edit_ready = [](Board& b) {
		stock(b);
		b.units["extra.service"] = true;  // running, and no transition's
	};
	Board reference;
	board_with_edit_ready(reference);
	reference.put_file(SAMPLE_CONF_PATH, edited(e));
	run_on(reference, {"set", "--mode", "active"});
	const Lines stock_active = comparable_state(reference);

	const std::vector<std::vector<std::string>> transitions = {
		{"set", "--mode", "conservation", "--seconds", "600"}, {"set", "--mode", "standby", "--seconds", "60"}};
	int unrecoverable = 0;
	int points = 0;
	for (const auto& args : transitions) {
		uint64_t steps = 0;
		{
			Board clean;
			board_with_edit_ready(clean);
			ASSERT_EQ(0, run_on(clean, args));
			steps = clean.steps;
		}
		// One step past the last: the transition ends cleanly.
		for (uint64_t step = 1; step <= steps + 1; step++) {
			Board board;
			board_with_edit_ready(board);
			board.fault_at = step;
			board.fault = StepFault::kill;
			run_on(board, args);
			board.fault = StepFault::none;
			board.put_file(SAMPLE_CONF_PATH, edited(e));
			SCOPED_TRACE(args[2] + " killed at step " + std::to_string(step));
			int status = run_on(board, {"set", "--mode", "active"});
			if (status != 0)
				status = run_on(board, {"set", "--mode", "active"});
			const Lines left = differences(stock_active, comparable_state(board));
			EXPECT_EQ(Lines{}, left) << board.out_text() << board.err_text();
			EXPECT_FALSE(board.exists(RECORD));
			unrecoverable += left.empty() ? 0 : 1;
			points++;
		}
	}
	std::printf("[ sweep    ] %s: %d points, %d unrecoverable\n", e.name, points, unrecoverable);
}

INSTANTIATE_TEST_SUITE_P(Edits, ConfigEditSweepTest, ::testing::ValuesIn(CONFIG_EDITS),
	[](const ::testing::TestParamInfo<ConfigEdit>& p) { return std::string(p.param.name); });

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

	bool found = false;
	for (uint64_t step = 1; step < 40 && !found; step++) {
		Board board;
		stock(board);
		ASSERT_EQ(0, run_on(board, {"set", "--mode", "conservation"}));
		// The signal reaches the unit's start once: the resume script
		// arms it, and clears it when the way runs again.
		int resumed = 0;
		board.script_does[PATH_RESUME_SCRIPT] = [&resumed, &start](Board& b) {
			if (resumed++ == 0)
				b.fail_command(start, -SIGTERM);
			else
				b.command_status.clear();
		};
		board.clear_effects();
		board.fault_at = board.steps + step;
		board.fault = StepFault::sigterm;
		const int status = run_on(board, {"set", "--mode", "active"});
		const auto at = std::find(board.journal.begin(), board.journal.end(),
			"fault: SIGTERM after step " + std::to_string(board.fault_at));
		if (at == board.journal.begin() || at == board.journal.end() || *(at - 1) != "run " + start)
			continue;
		found = true;
		EXPECT_EQ(128 + SIGTERM, status);
		EXPECT_EQ(2, std::count(board.journal.begin(), board.journal.end(), "run " + start));
		EXPECT_NE(std::string::npos, board.out_text().find("System goes into Active mode\n"));
		EXPECT_NE(std::string::npos,
			board.err_text().find("Interrupted by SIGTERM: the transition was finished first.\n"));
		EXPECT_EQ(Lines{}, differences(stock_active, comparable_state(board)));
	}
	EXPECT_TRUE(found);
}

class TransitionTest : public SimTest {};

// The record a Conservation leaves when it is killed after stopping its
// first unit: the units as ONE systemctl query found them, the governor
// before, and each effect noted before it took place.
TEST_F(TransitionTest, RecordNamesTheTransitionWhatWasAndWhatWasBegun)
{
	board.units["avahi-daemon.service"] = false;
	board.fault = StepFault::kill;
	// The version tool, the unit query, three record writes and the
	// suspend script come first: the seventh step stops the first unit.
	board.fault_at = 8;
	EXPECT_EQ(128 + 9, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(1u, std::count(board.journal.begin(), board.journal.end(),
		"run systemctl is-active ModemManager.service avahi-daemon.service"));
	EXPECT_EQ("qz-pwr-mgmt transition 2\n"
		  "mode conservation\n"
		  "seconds 600\n"
		  "dry-run 0\n"
		  "governor performance\n"
		  "unit ModemManager.service active\n"
		  "unit avahi-daemon.service inactive\n"
		  "did suspend-script\n"
		  "did stop ModemManager.service\n"
		  "end\n",
		board.read(RECORD));
	EXPECT_FALSE(board.units["ModemManager.service"]);
}

// A unit that was stopped before a transition that failed is still stopped
// after it; the one it stopped is started again.
TEST_F(TransitionTest, UndoStartsOnlyTheUnitsThatWereRunning)
{
	board.units["avahi-daemon.service"] = false;
	// The kernel offers no power-saving governor: Conservation fails late.
	board.put_file("/sys/devices/system/cpu/cpufreq/policy0/scaling_available_governors", "performance\n");
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_FALSE(board.units["avahi-daemon.service"]);
	EXPECT_EQ(Lines{"run systemctl start ModemManager.service"}, effects("run systemctl start"));
	EXPECT_FALSE(board.exists(RECORD));
}

struct RecordCase {
	const char* name;
	std::string record;
	std::string mode_line;   // the report's line after "Current Power Mode:"
	std::string json_part;   // "mode" and "interrupted" of info --json
	std::string rolled_back;  // the line `set` prints
};

// The first format, an older utility's (units by their entry's number),
// and today's.
const std::string HEADER = "qz-pwr-mgmt transition 1\n";
const std::string HEADER2 = "qz-pwr-mgmt transition 2\n";
const RecordCase RECORD_CASES[] = {
	{"Conservation", HEADER + "mode conservation\nseconds 0\ndry-run 0\ngovernor performance\nend\n",
		"  Interrupted (a transition to Conservation mode did not finish)",
		R"("mode":"interrupted","interrupted":{"mode":"conservation","recover":"qz-pwr-mgmt set --mode active"})",
		"Rolled back an interrupted transition to Conservation mode."},
	{"Standby", HEADER + "mode standby\nseconds 60\ndry-run 1\ngovernor -\nend\n",
		"  Interrupted (a transition to Standby mode did not finish)",
		R"("mode":"interrupted","interrupted":{"mode":"standby","recover":"qz-pwr-mgmt set --mode active"})",
		"Rolled back an interrupted transition to Standby mode."},
	{"CutShort", HEADER + "mode conservation\nseconds 0\n",
		"  Interrupted (its record /run/qz-pwr-mgmt.transition cannot be read)",
		R"("mode":"interrupted","interrupted":{"mode":null,"recover":"qz-pwr-mgmt set --mode active"})",
		"Rolled back an interrupted transition whose record could not be read."},
	{"AnotherVersion", "qz-pwr-mgmt transition 3\nmode conservation\nend\n",
		"  Interrupted (its record /run/qz-pwr-mgmt.transition cannot be read)",
		R"("mode":"interrupted","interrupted":{"mode":null,"recover":"qz-pwr-mgmt set --mode active"})",
		"Rolled back an interrupted transition whose record could not be read."},
	{"UnknownEffect", HEADER + "mode conservation\nseconds 0\ndry-run 0\ngovernor performance\ndid reboot\nend\n",
		"  Interrupted (its record /run/qz-pwr-mgmt.transition cannot be read)",
		R"("mode":"interrupted","interrupted":{"mode":null,"recover":"qz-pwr-mgmt set --mode active"})",
		"Rolled back an interrupted transition whose record could not be read."},
};

class RecordTest : public SimTest, public ::testing::WithParamInterface<RecordCase> {};

// `info` reports the interruption in both renderings, and never a clean
// mode; `set --mode active` rolls back first, says so in one line, and does
// not answer "already in Active mode".
TEST_P(RecordTest, InfoReportsItAndSetRollsBackFirst)
{
	const RecordCase& c = GetParam();
	board.put_file(RECORD, c.record);

	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ("Current Power Mode:\n" + c.mode_line + "\n  Run \"qz-pwr-mgmt set --mode active\" to bring the board back.\n",
		out().substr(0, out().find("Current CPU Frequency:")));
	board.clear_effects();
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_NE(std::string::npos, out().find("{" + c.json_part + ",\"cpu_frequency_khz\"")) << out();

	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_NE(std::string::npos, out().find(c.rolled_back + "\n")) << out();
	EXPECT_EQ(std::string::npos, out().find("already")) << out();
	EXPECT_FALSE(board.exists(RECORD));
	board.clear_effects();
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_NE(std::string::npos, out().find(R"({"mode":"active","interrupted":null,)")) << out();
}

INSTANTIATE_TEST_SUITE_P(Records, RecordTest, ::testing::ValuesIn(RECORD_CASES),
	[](const ::testing::TestParamInfo<RecordCase>& p) { return std::string(p.param.name); });

// A record that cannot be read is never trusted: everything any mode
// switches off comes back on, every unit is started, the governor is
// "performance", the alarm disarmed and the wake-up timer stopped.
TEST_F(TransitionTest, UnreadableRecordRecoversEverything)
{
	configure(std::string(SAMPLE_CONF));
	for (const char* iface : {"mlan0", "p2p0", "uap0"})
		board.netdevs[iface].flags = NETDEV_REGISTERED_FLAGS;
	ASSERT_EQ(0, run({"set", "--mode", "active", "--help"}));
	const Lines stock = snapshot();
	// A Standby killed after its alarm was armed, its record then lost.
	board.fault = StepFault::kill;
	board.fault_at = board.steps + 66;
	EXPECT_EQ(128 + 9, run({"set", "--mode", "standby", "--seconds", "60"}));
	ASSERT_EQ(1, board.rtc.alarm.enabled);
	board.put_file(RECORD, "garbage\n");
	board.units["avahi-daemon.service"] = false;
	board.clear_effects();

	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(0, board.rtc.alarm.enabled);
	EXPECT_TRUE(board.units["avahi-daemon.service"]);
	EXPECT_EQ("performance\n", board.read(PATH_GOVERNOR));
	EXPECT_EQ("Rolled back an interrupted transition whose record could not be read.\n",
		out().substr(out().rfind("Rolled")));
	const Lines differ = changed_since(stock);
	for (const std::string& item : differ)
		EXPECT_TRUE(item.starts_with("now") || item.starts_with("rtc") || item.starts_with("netdevs eth") ||
			item.starts_with("files /run/qz-pwr-mgmt.lock"))
			<< item;
}

// What may sit at the record's path that no run wrote: each is an
// unreadable record that no run reads, waits on or trusts, and the recovery
// removes it.
struct RecordPathCase {
	const char* name;
	const char* kind;  // what a simulated file is; nullptr: a directory
	std::string data;
};

const RecordPathCase RECORD_PATH_CASES[] = {
	{"Fifo", "fifo", ""},
	{"Directory", nullptr, ""},
	{"SymlinkToADevice", "symlink", "/dev/rtc0"},
	{"DanglingSymlink", "symlink", "/run/nowhere"},
	{"RecordOverTheBound", "", "qz-pwr-mgmt transition 2\nmode conservation\n" + std::string(64 * 1024, '#') + "\nend\n"},
};

class RecordPathTest : public SimTest, public ::testing::WithParamInterface<RecordPathCase> {};

TEST_P(RecordPathTest, IsNeverReadAndTheRecoveryRemovesIt)
{
	const RecordPathCase& c = GetParam();
	ASSERT_EQ(0, run({"set", "--mode", "active", "--help"}));
	const Lines stock = snapshot();
	if (!c.kind) {
		board.dirs.insert(RECORD);
	} else {
		board.put_file(RECORD, c.data);
		board.files[RECORD].kind = c.kind;
	}

	EXPECT_EQ(0, run({"info"}));
	EXPECT_NE(std::string::npos, out().find("its record " + RECORD + " cannot be read")) << out();
	EXPECT_EQ(0, run({"wakeupctl"}));
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_NE(std::string::npos, out().find("Rolled back an interrupted transition whose record could not be read.\n"))
		<< out() << err();
	EXPECT_FALSE(board.exists(RECORD));
	EXPECT_EQ(0u, board.dirs.count(RECORD));
	for (const std::string& item : changed_since(stock))
		EXPECT_TRUE(item.starts_with("now") || item.starts_with("files /run/qz-pwr-mgmt.lock")) << item;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordPathTest, ::testing::ValuesIn(RECORD_PATH_CASES),
	[](const ::testing::TestParamInfo<RecordPathCase>& p) { return std::string(p.param.name); });

// Without an RTC there is no alarm to disarm: the full restore of an
// unreadable record still brings the board back, and says nothing of it.
TEST_F(TransitionTest, UnreadableRecordOnABoardWithoutAnRtcIsRecovered)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	board.units["ModemManager.service"] = false;
	board.put_file(RECORD, "garbage\n");
	board.rtc.present = false;
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ("", err());
	EXPECT_EQ("performance\n", board.read(PATH_GOVERNOR));
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_FALSE(board.exists(RECORD));
}

// A suspend script that disables the last wake-up source (a nested
// wakeupctl may) does not get the board to sleep: the alarm is never armed,
// the board is restored and the run ends with 255 and the refusal's line.
TEST_F(TransitionTest, SuspendScriptDisablingTheLastWakeupSourceKeepsTheBoardAwake)
{
	const char* flags[] = {"enabled", "disabled", "disabled"};
	for (size_t i = 0; i < WAKEUP_SOURCE_CNT; i++)
		board.put_file(wakeup_attribute(WAKEUP_SOURCES[i]), std::string(flags[i]) + "\n");
	const std::string rtc0 = wakeup_attribute(WAKEUP_SOURCES[0]);
	board.script_does[PATH_SUSPEND_SCRIPT] = [rtc0](Board& b) { b.put_file(rtc0, "disabled\n"); };
	stock(board);
	const Lines before = snapshot();

	EXPECT_EQ(255, run({"set", "--mode", "standby", "--seconds", "60"}));
	EXPECT_NE(std::string::npos, err().find("No wake-up source is enabled, so nothing could wake the board from "
						"Standby: enable one first, e.g. \"qz-pwr-mgmt wakeupctl --enable RTC0\"\n"))
		<< err();
	EXPECT_EQ(Lines{}, effects("ioctl rtc0"));
	EXPECT_EQ(Lines{}, effects("write /sys/power/state"));
	EXPECT_EQ(Lines({"files /run/qz-pwr-mgmt.lock", "files " + rtc0}), changed_since(before));
}

// With /run full no record can be written: the way to Active still goes,
// from the record there or from the governor alone, and ends with exactly
// the stock Active board and no record; Conservation still refuses with
// the board unchanged.
TEST_F(TransitionTest, FullRunNeverKeepsTheBoardFromActive)
{
	const std::string temp = RECORD + ".new";
	stock(board);
	Board reference;
	stock(reference);
	run_on(reference, {"set", "--mode", "active"});
	const Lines stock_active = comparable_state(reference);
	const std::function<void()> starts[] = {
		[this] { ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"})); },
		[this] {
			ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
			board.remove_file(RECORD);
		},
	};
	for (const auto& start : starts) {
		start();
		board.full_dirs.insert("/run");
		board.clear_effects();
		EXPECT_EQ(0, run({"set", "--mode", "active"})) << err();
		EXPECT_NE(board.journal.end(), std::find_if(board.journal.begin(), board.journal.end(),
			[&temp](const std::string& e) { return e.starts_with("write " + temp); }))
			<< "no record write was tried";
		EXPECT_EQ(Lines{}, differences(stock_active, comparable_state(board))) << err();
		EXPECT_FALSE(board.exists(RECORD));
		board.full_dirs.clear();
	}
	board.full_dirs.insert("/run");
	const Lines before = snapshot();
	board.clear_effects();
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("ERR: cannot write /run/qz-pwr-mgmt.transition: No space left on device\n", err());
	EXPECT_EQ(Lines{}, changed_since(before));
}

// A record an older utility left names unit entries by number: the undo
// takes entry N of today's configuration, as that utility did.
TEST_F(TransitionTest, FirstFormatRecordStartsTodaysEntryOfThatNumber)
{
	board.units["ModemManager.service"] = false;
	board.put_file(PATH_GOVERNOR, "powersave\n");
	board.put_file(RECORD, HEADER + "mode conservation\nseconds 0\ndry-run 0\ngovernor performance\n"
				       "unit ModemManager.service active\nunit avahi-daemon.service active\n"
				       "did suspend-script\ndid stop 0\ndid governor\nend\n");
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(Lines{"run systemctl start ModemManager.service"}, effects("run systemctl start"));
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_EQ("performance\n", board.read(PATH_GOVERNOR));
	EXPECT_FALSE(board.exists(RECORD));
}

// A way to Active that could not start one unit and did not find WiFi
// again: the status is 255, `info` names what is still off in both
// renderings, `set --mode active` never answers "already", and the next
// one that succeeds leaves no record.
TEST_F(TransitionTest, InfoNamesWhatIsStillOffAndTheNextSetTriesIt)
{
	stock(board);
	ASSERT_EQ(0, run({"set", "--mode", "conservation"}));
	board.fail_command("systemctl start ModemManager.service", 1);
	board.fail_command("qz-interface-mgmt wifi WiFi1", 1);
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_NE(std::string::npos, err().find("Failed to start systemd ModemManager.service.\n")) << err();
	EXPECT_NE(std::string::npos, err().find("Failed to switch on WiFi1.\n")) << err();
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);

	board.clear_effects();
	EXPECT_EQ(0, run({"info"}));
	EXPECT_NE(std::string::npos, out().find("  Run \"qz-pwr-mgmt set --mode active\" to bring the board back.\n"
					       "  Still off: ModemManager.service WiFi1\n"))
		<< out();
	board.clear_effects();
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_NE(std::string::npos, out().find(R"("still_off":["ModemManager.service","WiFi1"])")) << out();

	board.command_status.clear();
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "active"}));
	EXPECT_EQ(std::string::npos, out().find("already")) << out();
	EXPECT_EQ(Lines{"run systemctl start ModemManager.service"}, effects("run systemctl start"));
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_EQ("1", board.read("/sys/class/gpio/gpio322/value").substr(0, 1));
	EXPECT_FALSE(board.exists(RECORD));
}

// SIGTERM while a program runs: the program finishes, the transition is
// undone, one line names the signal, and the status is 128 + 15.
TEST_F(TransitionTest, StopSignalUndoesAndNamesTheSignal)
{
	board.fault = StepFault::sigterm;
	board.fault_at = 8;  // the first unit's stop
	EXPECT_EQ(128 + 15, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("Interrupted by SIGTERM: the transition was undone.\n", err());
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_FALSE(board.exists(RECORD));
	EXPECT_EQ("performance\n", board.read(PATH_GOVERNOR));
	// Nothing after the stop that was running: no peripheral went off.
	EXPECT_EQ(Lines{}, effects("run qz-interface-mgmt"));
}

// Every effect the record knows is written in its words and read back as
// it was written: the one table serves both ways.
TEST_F(TransitionTest, EveryEffectReadsBackAsWritten)
{
	transition_record rec;
	rec.mode = MODE_STANDBY;
	rec.seconds = 60;
	rec.governor = "performance";
	rec.units = {{"a.service", "active"}, {"b.service", ""}};
	rec.effects = {{Effect::suspend_script, ""}, {Effect::stop_units, "a.service"},
		{Effect::stop_units, "b.service\tc.service"}, {Effect::wake_on_lan, ""}, {Effect::qspi_off, ""},
		{Effect::governor, ""}, {Effect::timer, ""}, {Effect::alarm, ""}, {Effect::sleep, ""}};
	rec.leds = {"status", "wwan"};
	rec.holds = true;
	std::string did;
	for (const periph_desc& d : PERIPH_TABLE) {
		rec.effects.push_back({Effect::peripheral_off, d.token});
		did += std::string("did off ") + d.token + "\n";
	}
	ASSERT_EQ(0, write_transition(rec));
	EXPECT_EQ(HEADER2 + "mode standby\nseconds 60\ndry-run 0\ngovernor performance\nunit a.service active\n"
			    "unit b.service -\ndid suspend-script\ndid stop a.service\ndid stop b.service\tc.service\n"
			    "did wol\ndid qspi-off\ndid governor\ndid timer\ndid alarm\ndid sleep\n" + did +
			    "led status\nled wwan\nholds\nend\n",
		board.read(RECORD));

	transition_record read;
	ASSERT_EQ(RecordState::found, read_transition(read));
	EXPECT_EQ(rec.effects, read.effects);
	EXPECT_EQ(rec.units, read.units);
	EXPECT_EQ(rec.governor, read.governor);
	EXPECT_EQ(rec.seconds, read.seconds);
	EXPECT_EQ(rec.mode, read.mode);
	EXPECT_EQ(rec.leds, read.leds);
	EXPECT_TRUE(read.holds);
	EXPECT_FALSE(read.numbered_units);
}

// An effect line this version does not write makes the record one that is
// never trusted.
TEST_F(TransitionTest, EffectsNotOursMakeTheRecordUnreadable)
{
	for (const char* line : {"did stop", "did stop 1234", "did stop x", "did stop  1", "did off", "did off Modem",
		     "did wol now", "did Wol", "did alarm ", "did", "led status", "holds"}) {
		board.put_file(RECORD, HEADER + "mode conservation\nseconds 0\ndry-run 0\ngovernor -\n" + line + "\nend\n");
		transition_record read;
		EXPECT_EQ(RecordState::unreadable, read_transition(read)) << line;
	}
	for (const char* line : {"did stop", "did stop  ", "did stop \t", "led", "led two words", "holds 1"}) {
		board.put_file(RECORD, HEADER2 + "mode conservation\nseconds 0\ndry-run 0\ngovernor -\n" + line + "\nend\n");
		transition_record read;
		EXPECT_EQ(RecordState::unreadable, read_transition(read)) << line;
	}
}

}  // namespace
}  // namespace qz::sim
