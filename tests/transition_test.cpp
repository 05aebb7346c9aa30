// SPDX-License-Identifier: Apache-2.0
// The transition: the sweeps that interrupt every step of every transition
// and bring the board back with one `set --mode active`, the undo, the
// record it writes as it goes, and the way to Active with /run full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "transition_fixture.h"
#include "qz/context.h"
#include "qz/transition.h"

namespace qz::sim {
namespace {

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

			TransitionRecord rec;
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

// The record a Conservation leaves when it is killed after stopping its
// first unit: the units as ONE systemctl query found them, the governor
// before, and each effect noted before it took place.
TEST_F(TransitionTest, RecordNamesTheTransitionWhatWasAndWhatWasBegun)
{
	board.units["avahi-daemon.service"] = false;
	board.fault = StepFault::kill;
	board.fault_after = "run systemctl stop ModemManager.service";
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
	board.put_file(GOVERNORS_PATH, "performance\n");
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_TRUE(board.units["ModemManager.service"]);
	EXPECT_FALSE(board.units["avahi-daemon.service"]);
	EXPECT_EQ(Lines{"run systemctl start ModemManager.service"}, effects("run systemctl start"));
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

}  // namespace
}  // namespace qz::sim
