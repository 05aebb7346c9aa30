// SPDX-License-Identifier: Apache-2.0
// The transition record's text: how `info` and `set` read it, what becomes
// of one that cannot be read, and its effects written and read back.
#include <gtest/gtest.h>

#include <string>

#include "sim_fixture.h"
#include "transition_fixture.h"
#include "qz/context.h"
#include "qz/standby_log.h"
#include "qz/transition.h"

namespace qz::sim {
namespace {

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
	EXPECT_NE(std::string::npos, out().find("{" + c.json_part + ",\"back_to_active\":null,\"cpu_frequency_khz\"")) << out();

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
	board.fault_after = "ioctl rtc0 RTC_WKALM_SET enabled 1";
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

// A directory with something in it cannot be removed from the record's
// path: the board is brought back, but while it stands every run would say
// Interrupted, so the way back does not end in success.
TEST_F(TransitionTest, RecordPathThatCannotBeClearedFailsTheWayBack)
{
	board.dirs.insert(RECORD);
	board.put_file(RECORD + "/left", "");

	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ("ERR: cannot remove " + RECORD + ": Directory not empty\n", err());
	EXPECT_EQ(1u, board.dirs.count(RECORD));
	board.clear_effects();
	EXPECT_EQ(0, run({"info"}));
	EXPECT_NE(std::string::npos, out().find("its record " + RECORD + " cannot be read")) << out();
}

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

// Every effect the record knows is written in its words and read back as
// it was written: the one table serves both ways.
TEST_F(TransitionTest, EveryEffectReadsBackAsWritten)
{
	TransitionRecord rec;
	rec.mode = MODE_STANDBY;
	rec.seconds = 60;
	rec.governor = "performance";
	rec.units = {{"a.service", "active"}, {"b.service", ""}};
	rec.effects = {{Effect::suspend_script, ""}, {Effect::stop_units, "a.service"},
		{Effect::stop_units, "b.service\tc.service"}, {Effect::wake_on_lan, ""}, {Effect::qspi_off, ""},
		{Effect::governor, ""}, {Effect::timer, ""}, {Effect::alarm, ""}, {Effect::sleep, ""}};
	rec.leds = {"status", "wwan"};
	rec.holds = true;
	rec.timer_due = 1781676600;
	std::string did;
	for (const PeriphDesc& d : PERIPH_TABLE) {
		rec.effects.push_back({Effect::peripheral_off, d.token});
		did += std::string("did off ") + d.token + "\n";
	}
	ASSERT_EQ(0, write_transition(rec));
	EXPECT_EQ(HEADER2 + "mode standby\nseconds 60\ndry-run 0\ngovernor performance\nunit a.service active\n"
			    "unit b.service -\ndid suspend-script\ndid stop a.service\ndid stop b.service\tc.service\n"
			    "did wol\ndid qspi-off\ndid governor\ndid timer\ndid alarm\ndid sleep\n" + did +
			    "led status\nled wwan\ntimer-due 1781676600\nholds\nend\n",
		board.read(RECORD));

	TransitionRecord read;
	ASSERT_EQ(RecordState::found, read_transition(read));
	EXPECT_EQ(rec.effects, read.effects);
	EXPECT_EQ(rec.units, read.units);
	EXPECT_EQ(rec.governor, read.governor);
	EXPECT_EQ(rec.seconds, read.seconds);
	EXPECT_EQ(rec.mode, read.mode);
	EXPECT_EQ(rec.leds, read.leds);
	EXPECT_TRUE(read.holds);
	EXPECT_EQ(rec.timer_due, read.timer_due);
	EXPECT_FALSE(read.numbered_units);
}

// An effect line this version does not write makes the record one that is
// never trusted.
TEST_F(TransitionTest, EffectsNotOursMakeTheRecordUnreadable)
{
	for (const char* line : {"did stop", "did stop 1234", "did stop x", "did stop  1", "did off", "did off Modem",
		     "did wol now", "did Wol", "did alarm ", "did", "led status", "holds"}) {
		board.put_file(RECORD, HEADER + "mode conservation\nseconds 0\ndry-run 0\ngovernor -\n" + line + "\nend\n");
		TransitionRecord read;
		EXPECT_EQ(RecordState::unreadable, read_transition(read)) << line;
	}
	for (const char* line : {"did stop", "did stop  ", "did stop \t", "led", "led two words", "holds 1"}) {
		board.put_file(RECORD, HEADER2 + "mode conservation\nseconds 0\ndry-run 0\ngovernor -\n" + line + "\nend\n");
		TransitionRecord read;
		EXPECT_EQ(RecordState::unreadable, read_transition(read)) << line;
	}
}

// Under root's umask of 077 the record, and what the runs keep, are still
// every user's to read (`info` of any user reads them), and nothing else of
// the board changes mode.
TEST_F(TransitionTest, RecordAndKeptFilesAreReadableWhateverTheUmask)
{
	board.umask = 077;
	board.dirs.insert(PATH_STATE_DIR);
	ASSERT_EQ(0, run({"set", "--mode", "conservation"}));
	ASSERT_TRUE(board.exists(RECORD));
	EXPECT_EQ(0644u, board.files[RECORD].mode);
	EXPECT_EQ(0644u, board.files[PATH_COUNTS].mode);
	ASSERT_EQ(0, run({"set", "--mode", "active"}));
	ASSERT_EQ(0, run({"set", "--mode", "standby", "--seconds", "60"})) << err();
	EXPECT_EQ(0644u, board.files[PATH_LAST_STANDBY].mode);
	EXPECT_EQ(0644u, board.files[PATH_COUNTS].mode);
	for (const auto& [path, file] : board.files) {
		if (path.starts_with("/run/") || path.starts_with("/var/lib/")) {
			EXPECT_EQ(path == PATH_RUN_LOCK ? 0600u : 0644u, file.mode) << path;
		}
	}
}

}  // namespace
}  // namespace qz::sim
