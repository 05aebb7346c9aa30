// SPDX-License-Identifier: Apache-2.0
// The transition record: what it holds, how `info` and `set` read it, and
// the sweeps that interrupt every step of every transition and bring the
// board back with one `set --mode active`.
#include <gtest/gtest.h>

#include <algorithm>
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
	EXPECT_EQ("qz-pwr-mgmt transition 1\n"
		  "mode conservation\n"
		  "seconds 600\n"
		  "dry-run 0\n"
		  "governor performance\n"
		  "unit ModemManager.service active\n"
		  "unit avahi-daemon.service inactive\n"
		  "did suspend-script\n"
		  "did stop 0\n"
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

const std::string HEADER = "qz-pwr-mgmt transition 1\n";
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
	{"AnotherVersion", "qz-pwr-mgmt transition 2\nmode conservation\nend\n",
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
	rec.effects = {{Effect::suspend_script, ""}, {Effect::stop_units, "0"}, {Effect::stop_units, "31"},
		{Effect::wake_on_lan, ""}, {Effect::qspi_off, ""}, {Effect::governor, ""}, {Effect::timer, ""},
		{Effect::alarm, ""}, {Effect::sleep, ""}};
	std::string did;
	for (const periph_desc& d : PERIPH_TABLE) {
		rec.effects.push_back({Effect::peripheral_off, d.token});
		did += std::string("did off ") + d.token + "\n";
	}
	ASSERT_EQ(0, write_transition(rec));
	EXPECT_EQ(HEADER + "mode standby\nseconds 60\ndry-run 0\ngovernor performance\nunit a.service active\n"
			   "unit b.service -\ndid suspend-script\ndid stop 0\ndid stop 31\ndid wol\ndid qspi-off\n"
			   "did governor\ndid timer\ndid alarm\ndid sleep\n" + did + "end\n",
		board.read(RECORD));

	transition_record read;
	ASSERT_EQ(RecordState::found, read_transition(read));
	EXPECT_EQ(rec.effects, read.effects);
	EXPECT_EQ(rec.units, read.units);
	EXPECT_EQ(rec.governor, read.governor);
	EXPECT_EQ(rec.seconds, read.seconds);
	EXPECT_EQ(rec.mode, read.mode);
}

// An effect line this version does not write makes the record one that is
// never trusted.
TEST_F(TransitionTest, EffectsNotOursMakeTheRecordUnreadable)
{
	for (const char* line : {"did stop", "did stop 1234", "did stop x", "did stop  1", "did off", "did off Modem",
		     "did wol now", "did Wol", "did alarm ", "did"}) {
		board.put_file(RECORD, HEADER + "mode conservation\nseconds 0\ndry-run 0\ngovernor -\n" + line + "\nend\n");
		transition_record read;
		EXPECT_EQ(RecordState::unreadable, read_transition(read)) << line;
	}
}

}  // namespace
}  // namespace qz::sim
