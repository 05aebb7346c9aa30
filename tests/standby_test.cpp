// SPDX-License-Identifier: Apache-2.0
// The Standby cycle: `set --mode standby` run whole on the simulated board,
// from the preparation through the RTC alarm and the sleep to the
// restoration, refused when nothing could wake the board, and the terminal
// input drained before the sleep.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"
#include "standby_fixture.h"

namespace qz::sim {
namespace {

TEST_F(StandbyTest, DryRunGoesThroughTheWholeCycleButTheSleepAndRestoresTheBoard)
{
	const Lines before = snapshot();

	EXPECT_EQ(0, standby({"--dry-run", "--seconds", "60"}));

	EXPECT_EQ(UNITS_STOP_OUT + CLOCKS + WAKEUP_LINE + UNITS_START_OUT, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(LOGGED, effects("syslog"));
	// The steps in their order: the restoration mirrors the preparation,
	// and the alarm is disarmed at once without a sleep.
	const std::vector<std::string> steps = {
		"syslog info \"Entering Standby mode\"",
		UNITS_QUERY,
		SUSPEND_SCRIPT_RUN,
		"run systemctl stop ModemManager.service",
		"run systemctl stop avahi-daemon.service",
		"ioctl SIOCETHTOOL eth0 ETHTOOL_SWOL wolopts 0x0020",
		"ioctl SIOCETHTOOL eth1 ETHTOOL_SWOL wolopts 0x0020",
		"run qz-interface-mgmt cellular Cellular1 set_power off",
		"run rmmod sa2ul",
		RTC_READ,
		RTC_ARM,
		"sync",
		RTC_READ_BACK,
		RTC_DISARM,
		"run modprobe sa2ul",
		"run qz-interface-mgmt cellular Cellular1 set_power on",
		"run systemctl start avahi-daemon.service",
		"run systemctl start ModemManager.service",
		RESUME_SCRIPT_RUN,
		"syslog info \"Exited Standby mode\"",
	};
	std::vector<std::string> seen;
	for (const std::string& e : journal())
		if (std::find(steps.begin(), steps.end(), e) != steps.end() || e.compare(0, 22, "write /sys/power/state") == 0 ||
		    e.compare(0, 7, "suspend") == 0)
			seen.push_back(e);
	EXPECT_EQ(steps, seen);

	// Everything is as it was, but for Wake-on-LAN, which stays armed, the
	// disarmed alarm, the WiFi interfaces, taken down before their driver
	// went away, and the run lock's file, left naming the last run.
	EXPECT_EQ(Lines({"files /run/qz-pwr-mgmt.lock", "netdevs eth0", "netdevs eth1", "netdevs mlan0", "netdevs p2p0",
			  "netdevs uap0", "rtc alarm"}),
		changed_since(before));
	EXPECT_EQ(0, board.rtc.alarm.enabled);
	EXPECT_TRUE(wol_armed());
	EXPECT_EQ(std::vector<std::string>(), board.open_handles());
}

TEST_F(StandbyTest, SleepsUntilTheAlarmAndWakesSixtySecondsLater)
{
	const time_t start = board.now;

	EXPECT_EQ(0, standby());

	EXPECT_EQ(start + 60, board.now);
	// The sleep goes through the kernel's handshake: the wake-up events
	// counted so far written back just before the sleep state.
	EXPECT_EQ(std::vector<std::string>({HANDSHAKE, "write /sys/power/state \"freeze\\n\"", SLEPT_60,
			  RTC_READ_BACK_RANG, RTC_DISARM}),
		between("sync", {"run modprobe sa2ul"}));
	EXPECT_EQ(UNITS_STOP_OUT + CLOCKS + WAKEUP_LINE + UNITS_START_OUT + "Woke up after 60.0 s: RTC0\n", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(0, board.rtc.alarm.enabled);
}

// A Standby that nothing could wake is refused before anything changes; a
// dry run says the same and goes through the cycle.  One enabled source,
// whichever it is, is enough.
const std::string NO_WAKE_SOURCE =
	"No wake-up source is enabled, so nothing could wake the board from Standby: "
	"enable one first, e.g. \"qz-pwr-mgmt wakeupctl --enable RTC0\"\n";

struct WakeSourceCase {
	const char* name;
	const char* rtc0;
	const char* lan1;
	const char* lan2;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
	bool changes;  // whether the suspend script ran and the cycle went on
};

void PrintTo(const WakeSourceCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyWakeSourceTest : public StandbyTest, public ::testing::WithParamInterface<WakeSourceCase> {};

const WakeSourceCase WAKE_SOURCE_CASES[] = {
	{"NoneEnabledIsRefused", "disabled", "disabled", "disabled", {"--seconds", "60"}, 255, "", NO_WAKE_SOURCE,
		false},
	{"NoneEnabledDryRunSaysSoAndGoesOn", "disabled", "disabled", "disabled", {"--dry-run", "--seconds", "60"}, 0,
		UNITS_STOP_OUT + CLOCKS + WAKEUP_LINE + UNITS_START_OUT, NO_WAKE_SOURCE, true},
	{"NoneEnabledDefaultAlarmIsRefused", "disabled", "disabled", "disabled", {}, 255, "", NO_WAKE_SOURCE, false},
	{"OnlyLan2Enabled", "disabled", "disabled", "enabled", {"--dry-run", "--seconds", "60"}, 0,
		UNITS_STOP_OUT + CLOCKS + WAKEUP_LINE + UNITS_START_OUT, "", true},
	{"OnlyRtc0Enabled", "enabled", "disabled", "disabled", {"--dry-run", "--seconds", "60"}, 0,
		UNITS_STOP_OUT + CLOCKS + WAKEUP_LINE + UNITS_START_OUT, "", true},
};

TEST_P(StandbyWakeSourceTest, RefusedWhenNothingCouldWakeTheBoard)
{
	const WakeSourceCase& c = GetParam();
	const char* flags[] = {c.rtc0, c.lan1, c.lan2};
	for (size_t i = 0; i < WAKEUP_SOURCE_CNT; i++)
		board.put_file(wakeup_attribute(WAKEUP_SOURCES[i]), std::string(flags[i]) + "\n");
	const Lines before = snapshot();

	EXPECT_EQ(c.status, standby(c.args));

	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.changes, !effects(SUSPEND_SCRIPT_RUN).empty());
	EXPECT_EQ(c.changes, !effects("ioctl rtc0").empty());
	EXPECT_EQ(std::vector<std::string>(), effects("write /sys/power/state"));
	if (!c.changes) {
		// Only the run lock's file, left naming the run.
		EXPECT_EQ(Lines({"files /run/qz-pwr-mgmt.lock"}), changed_since(before));
	}
}

INSTANTIATE_TEST_SUITE_P(Flags, StandbyWakeSourceTest, ::testing::ValuesIn(WAKE_SOURCE_CASES),
	[](const ::testing::TestParamInfo<WakeSourceCase>& p) { return std::string(p.param.name); });

// Keyboard input still arriving would wake the board at once: it is drained
// between opening the sleep-state file and writing to it, and only then.
struct DrainCase {
	const char* name;
	bool tty;
	bool dry_run;
	int pending;
	std::function<void(Board&)> setup;
	std::vector<std::string> drain;
	int status = 0;  // a Standby that never slept ends with 255
};

void PrintTo(const DrainCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyDrainTest : public StandbyTest, public ::testing::WithParamInterface<DrainCase> {};

const std::string POLL_1 = "poll stdin 10 ms -> 1";
const std::string PAUSE = "usleep 250000";
const std::string FLUSH = "tcflush stdin";

std::vector<std::string> passes(int n, bool last_poll)
{
	std::vector<std::string> v;
	for (int i = 0; i < n; i++)
		v.insert(v.end(), {POLL_1, PAUSE, FLUSH});
	if (last_poll)
		v.push_back("poll stdin 10 ms -> 0");
	return v;
}

const DrainCase DRAIN_CASES[] = {
	{"NotATerminal", false, false, 5, [](Board&) {}, {}},
	{"TerminalWithoutInput", true, false, 0, [](Board&) {}, passes(0, true)},
	{"TerminalWithInput", true, false, 2, [](Board&) {}, passes(2, true)},
	{"InputKeepsComingForAtMostEightPasses", true, false, 100, [](Board&) {}, passes(8, false)},
	{"DryRun", true, true, 2, [](Board&) {}, {}},
	{"SleepStateFileNotOpenable", true, false, 2,
		[](Board& b) { b.files[PATH_POWER_STATE].open_write_errno = EACCES; }, {}, 255},
};

TEST_P(StandbyDrainTest, DrainsTerminalInputBeforeTheSleep)
{
	const DrainCase& c = GetParam();
	board.tty = c.tty;
	board.pending_input = c.pending;
	c.setup(board);

	EXPECT_EQ(c.status, standby(c.dry_run ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{}));

	EXPECT_EQ(c.drain, between("sync", {HANDSHAKE, "write /sys/power/state", "ioctl rtc0"}));
}

INSTANTIATE_TEST_SUITE_P(Input, StandbyDrainTest, ::testing::ValuesIn(DRAIN_CASES),
	[](const ::testing::TestParamInfo<DrainCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
