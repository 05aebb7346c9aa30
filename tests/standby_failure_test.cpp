// SPDX-License-Identifier: Apache-2.0
// The Standby cycle's failures: each step that fails, what it reports and
// what it leaves on the board, and what the undo does, effect by effect.
#include <linux/ethtool.h>
#include <linux/rtc.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"
#include "standby_fixture.h"

namespace qz::sim {
namespace {

const std::string NOT_ACTIVE = "Warning: Power mode switch requires starting from Active mode!\n";

using Units = std::map<std::string, bool>;
const Units UNITS_UP = {{"ModemManager.service", true}, {"avahi-daemon.service", true}};
const Units UNITS_DOWN = {{"ModemManager.service", false}, {"avahi-daemon.service", false}};

// Each way the cycle can fail: its message and result, and what it leaves
// on the board.  "Exited Standby mode" is logged after every one.
struct CycleCase {
	const char* name;
	std::function<void(Board&)> setup;
	int status;
	// What is left: Wake-on-LAN, the Standby peripherals, the RTC alarm,
	// and whether the board slept.
	bool wol_armed;
	bool peripherals_off;
	bool alarm_left_armed;
	bool slept;
	std::string out;
	std::string err;
	std::vector<std::string> scripts;  // the user scripts run
	Units units;
	std::vector<std::string> rtc;  // the RTC requests
};

void PrintTo(const CycleCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyFailureTest : public StandbyTest, public ::testing::WithParamInterface<CycleCase> {};

const std::string WHOLE = UNITS_STOP_OUT + CLOCKS + WAKEUP_LINE + UNITS_START_OUT;
const std::string STOP_AND_START = UNITS_STOP_OUT + UNITS_START_OUT;
const std::vector<std::string> BOTH_SCRIPTS = {SUSPEND_SCRIPT_RUN, RESUME_SCRIPT_RUN};
const std::vector<std::string> FULL_RTC = {RTC_READ, RTC_ARM, RTC_READ_BACK_RANG, RTC_DISARM};
const std::vector<std::string> RTC_NO_SLEEP = {RTC_READ, RTC_ARM, RTC_READ_BACK, RTC_DISARM};

// Each row: the fault; the exit status; Wake-on-LAN armed, Standby
// peripherals off, alarm left armed, slept; standard output and error; the
// scripts run; the units; the RTC requests.
const CycleCase CYCLE_CASES[] = {
	{"NoFailure", [](Board&) {}, 0, true, false, false, true,
		WHOLE, "", BOTH_SCRIPTS, UNITS_UP, FULL_RTC},

	// Preparation: the cycle ends with -1.  The mode check and the suspend
	// script leave nothing to undo; a later step undoes what was done.
	{"NotActive", [](Board& b) { b.put_file(PATH_GOVERNOR, "powersave\n"); }, 255, false, false, false, false,
		NOT_ACTIVE, "", {}, UNITS_UP, {}},
	{"SuspendScript", [](Board& b) { b.script_status[PATH_SUSPEND_SCRIPT] = 3; }, 255, false, false, false, false,
		"", "Failed to run suspend script. rc=768\n", {SUSPEND_SCRIPT_RUN}, UNITS_UP, {}},
	{"UnitsStop", [](Board& b) { b.fail_command("systemctl stop avahi-daemon.service", 5); },
		255, false, false, false, false,
		UNITS_STOP_OUT + "Start ModemManager.service systemd.\n", "Failed to stop systemd avahi-daemon.service.\n",
		BOTH_SCRIPTS, UNITS_UP, {}},
	{"WakeOnLan", [](Board& b) { b.netdevs["eth0"].wol_supported = WAKE_PHY; }, 255, false, false, false, false,
		STOP_AND_START, "ERR: The eth0 does not support WOL settings\nFailed to set ethtool.\n", BOTH_SCRIPTS,
		UNITS_UP, {}},
	// The post-standby hook undoes the pre-standby one; the module is still
	// loaded and the controller still bound, so both are done already.
	{"PreStandbyHook", [](Board& b) { b.fail_command("rmmod sa2ul", 1); }, 255, true, false, false, false,
		STOP_AND_START, "Failed to remove sa2ul module.\n", BOTH_SCRIPTS, UNITS_UP, {}},

	// Alarm and sleep: reported, passed over, and the restoration runs; a
	// board that never slept ends with -1 after saying so.
	{"RtcAbsent", [](Board& b) { b.rtc.present = false; }, 255, true, false, false, false,
		STOP_AND_START, "/dev/rtc0: unable to find device\n" + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP, {}},
	{"RtcTimeUnreadable", [](Board& b) { b.rtc.ioctl_errno[RTC_RD_TIME] = EIO; }, 255, true, false, false, false,
		STOP_AND_START, "read rtc time failed: Input/output error\n" + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP,
		{"ioctl rtc0 RTC_RD_TIME failed: Input/output error"}},
	{"SystemTimeUnreadable",
		[](Board& b) {
			b.now = -1;
			b.rtc.offset = 1781676001;
		},
		255, true, false, false, false,
		STOP_AND_START, "read system time failed: the time is 1969-12-31 23:59:59 UTC, their error value\n" + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP, {RTC_READ}},
	// The one reading that mktime cannot tell from its error value.
	{"RtcTimeNotConvertible", [](Board& b) { b.rtc.offset = -1 - b.now; }, 255, true, false, false, false,
		STOP_AND_START, "convert rtc time failed: the time is 1969-12-31 23:59:59 UTC, their error value\n" + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP,
		{"ioctl rtc0 RTC_RD_TIME -> 1969-12-31 23:59:59"}},
	{"AlarmNotArmed", [](Board& b) { b.rtc.ioctl_errno[RTC_WKALM_SET] = EINVAL; }, 255, true, false, false, false,
		UNITS_STOP_OUT + CLOCKS + UNITS_START_OUT, "set rtc wake alarm failed\n" + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP,
		{RTC_READ, "ioctl rtc0 RTC_WKALM_SET failed: Invalid argument"}},
	{"SleepStateNotOpenable", [](Board& b) { b.files[PATH_POWER_STATE].open_write_errno = EACCES; },
		255, true, false, false, false,
		WHOLE, path_error("cannot open", PATH_POWER_STATE, "Permission denied") + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP, RTC_NO_SLEEP},
	{"SleepStateGone", [](Board& b) { b.files[PATH_POWER_STATE].open_write_errno = ENOENT; },
		255, true, false, false, false,
		WHOLE, path_error("cannot open", PATH_POWER_STATE, "No such file or directory") + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP, RTC_NO_SLEEP},
	{"SleepRefused", [](Board& b) { b.files[PATH_POWER_STATE].write_errno = EBUSY; }, 255, true, false, false, false,
		WHOLE, path_error("write error", PATH_POWER_STATE, "Device or resource busy") + NO_SLEEP, BOTH_SCRIPTS, UNITS_UP, RTC_NO_SLEEP},
	// An alarm that stays armed is a board not restored: the restoration
	// tries once more, ends with -1, and its record stays for the next run.
	{"AlarmNotReadBack", [](Board& b) { b.rtc.ioctl_errno[RTC_WKALM_RD] = EIO; }, 255, true, false, true, true,
		WHOLE, "read rtc alarm failed\nread rtc alarm failed\n", BOTH_SCRIPTS, UNITS_UP,
		{RTC_READ, RTC_ARM, "ioctl rtc0 RTC_WKALM_RD failed: Input/output error",
			"ioctl rtc0 RTC_WKALM_RD failed: Input/output error"}},
	{"AlarmNotDisarmed",
		[](Board& b) {
			b.rtc.ioctl_errno[RTC_WKALM_SET] = EIO;
			b.rtc.ioctl_fault_after[RTC_WKALM_SET] = 1;
		},
		255, true, false, true, true,
		WHOLE, "disable rtc alarm interrupt failed\ndisable rtc alarm interrupt failed\n", BOTH_SCRIPTS, UNITS_UP,
		{RTC_READ, RTC_ARM, RTC_READ_BACK_RANG, "ioctl rtc0 RTC_WKALM_SET failed: Input/output error",
			RTC_READ_BACK_RANG, "ioctl rtc0 RTC_WKALM_SET failed: Input/output error"}},

	// Restoration: the cycle ends with -1, and every later step runs still.
	{"PostStandbyHook", [](Board& b) { b.fail_command("modprobe sa2ul", 1); }, 255, true, false, false, true,
		WHOLE, "Failed to probe sa2ul module.\n", BOTH_SCRIPTS, UNITS_UP, FULL_RTC},
	{"UnitsStart", [](Board& b) { b.fail_command("systemctl start ModemManager.service", 5); },
		255, true, false, false, true,
		WHOLE, "Failed to start systemd ModemManager.service.\n", BOTH_SCRIPTS,
		{{"ModemManager.service", false}, {"avahi-daemon.service", true}}, FULL_RTC},
	{"ResumeScript", [](Board& b) { b.script_status[PATH_RESUME_SCRIPT] = 1; }, 255, true, false, false, true,
		WHOLE, "Failed to run resume script. rc=256\n", BOTH_SCRIPTS, UNITS_UP, FULL_RTC},
};

TEST_P(StandbyFailureTest, ReportsAndLeavesTheBoardAsExpected)
{
	const CycleCase& c = GetParam();
	c.setup(board);
	const time_t start = board.now;
	const std::string governor = board.read(PATH_GOVERNOR);

	EXPECT_EQ(c.status, standby());

	// A cycle that slept says what woke it, last on the screen and after
	// the records of the way in and out.
	std::vector<std::string> logged = LOGGED;
	if (c.slept)
		logged.push_back("syslog info \"Woke up after 60.0 s: RTC0\"");
	EXPECT_EQ(c.out + (c.slept ? "Woke up after 60.0 s: RTC0\n" : ""), out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(logged, effects("syslog"));
	EXPECT_EQ(c.scripts, effects("run /bin/sh"));
	EXPECT_EQ(c.units, board.units);
	EXPECT_EQ(c.wol_armed, wol_armed());
	EXPECT_TRUE(c.peripherals_off ? peripherals_off() : peripherals_on());
	EXPECT_EQ(c.rtc, effects("ioctl rtc0"));
	EXPECT_EQ(c.alarm_left_armed, board.rtc.alarm.enabled == 1);
	EXPECT_EQ(c.slept ? std::vector<std::string>{SLEPT_60} : std::vector<std::string>{}, effects("suspend"));
	EXPECT_EQ(c.slept ? start + 60 : start, board.now);
	// The cycle never touches the governor: the next run still sees the
	// mode the board had.
	EXPECT_EQ(governor, board.read(PATH_GOVERNOR));
	EXPECT_EQ(std::vector<std::string>(), board.open_handles());
}

INSTANTIATE_TEST_SUITE_P(Steps, StandbyFailureTest, ::testing::ValuesIn(CYCLE_CASES),
	[](const ::testing::TestParamInfo<CycleCase>& p) { return std::string(p.param.name); });

// ---- what a failure undoes, effect by effect

// The sample configuration with the cellular modem alone in both masks.
const std::string CELLULAR_ONLY =
	"[spnd_peripheral]\nconservation = Cellular1\nstandby = Cellular1\n"
	"[spnd_systemd]\nunit1 = ModemManager.service\nunit2 = avahi-daemon.service\n";

const Lines ENTERED = {"syslog info \"Entering Standby mode\"", UNITS_QUERY, SUSPEND_SCRIPT_RUN};
const Lines EXITED = {"syslog info \"Exited Standby mode\""};
Lines wol_armed_on(const std::string& port, const std::string& ifname)
{
	return cat({lan_queries(port),
		{"ioctl SIOCETHTOOL " + ifname + " ETHTOOL_GWOL -> supported 0x0021 wolopts 0x0000",
			"ioctl SIOCETHTOOL " + ifname + " ETHTOOL_SWOL wolopts 0x0020"}});
}
const Lines WOL = cat({wol_armed_on("LAN1", "eth0"), wol_armed_on("LAN2", "eth1")});
const Lines DETACHED = {"run rmmod sa2ul", unbind_write(QSPI, "fc40000.spi")};
const Lines ATTACHED = {"run modprobe sa2ul", bind_write(QSPI, "fc40000.spi")};
const Lines ALARM_AND_SLEEP = {RTC_READ, RTC_ARM, "sync", HANDSHAKE, "write /sys/power/state \"freeze\\n\"", SLEPT_60,
	RTC_READ_BACK_RANG, RTC_DISARM};
// A cycle that slept logs what woke it after its last record.
const Lines WOKEN = {"syslog info \"Woke up after 60.0 s: RTC0\""};

struct UndoCase {
	const char* name;
	std::function<void(Board&)> fault;
	std::string err;
	Lines journal;  // from the first syslog record on
};

void PrintTo(const UndoCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyUndoTest : public StandbyTest, public ::testing::WithParamInterface<UndoCase> {};

const UndoCase UNDO_CASES[] = {
	{"SuspendScriptLeavesNothingToUndo", [](Board& b) { b.script_status[PATH_SUSPEND_SCRIPT] = 1; },
		"Failed to run suspend script. rc=256\n", cat({ENTERED, EXITED})},
	// Only the unit that stopped is started again.
	{"SecondUnitDoesNotStop", [](Board& b) { b.fail_command("systemctl stop avahi-daemon.service", 1); },
		"Failed to stop systemd avahi-daemon.service.\n",
		cat({ENTERED, UNITS_STOP, {"run systemctl start ModemManager.service", RESUME_SCRIPT_RUN}, EXITED})},
	// LAN1 stays armed: Wake-on-LAN is not undone.
	{"WakeOnLanFailsAtLan2", [](Board& b) { b.netdevs["eth1"].wol_supported = WAKE_PHY; },
		"ERR: The eth1 does not support WOL settings\nFailed to set ethtool.\n",
		cat({ENTERED, UNITS_STOP, wol_armed_on("LAN1", "eth0"), lan_queries("LAN2"),
			{"ioctl SIOCETHTOOL eth1 ETHTOOL_GWOL -> supported 0x0001 wolopts 0x0000"}, UNITS_START,
			{RESUME_SCRIPT_RUN}, EXITED})},
	{"PreStandbyHookFails", [](Board& b) { b.fail_command("rmmod sa2ul", 1); },
		"Failed to remove sa2ul module.\n",
		// sa2ul is still loaded and the controller still bound: the undo
		// finds both done.
		cat({ENTERED, UNITS_STOP, WOL, cellular("off"), {"run rmmod sa2ul"},
			cellular("on"), UNITS_START, {RESUME_SCRIPT_RUN}, EXITED})},
	// Each restoration step fails, each is reported, and none stops the
	// rest.
	{"EveryRestorationStepFails",
		[](Board& b) {
			b.fail_command("modprobe sa2ul", 1);
			b.fail_command("systemctl start ModemManager.service", 1);
			b.script_status[PATH_RESUME_SCRIPT] = 1;
		},
		"Failed to probe sa2ul module.\nFailed to start systemd ModemManager.service.\n"
		"Failed to run resume script. rc=256\n",
		cat({ENTERED, UNITS_STOP, WOL, cellular("off"), DETACHED, ALARM_AND_SLEEP, {"run modprobe sa2ul"}, cellular("on"),
			UNITS_START, {RESUME_SCRIPT_RUN}, EXITED, WOKEN})},
	// The unit that fails to start keeps none of the others stopped.
	{"FirstUnitStartFails", [](Board& b) { b.fail_command("systemctl start avahi-daemon.service", 1); },
		"Failed to start systemd avahi-daemon.service.\n",
		cat({ENTERED, UNITS_STOP, WOL, cellular("off"), DETACHED, ALARM_AND_SLEEP, ATTACHED, cellular("on"),
			UNITS_START, {RESUME_SCRIPT_RUN}, EXITED, WOKEN})},
};

TEST_P(StandbyUndoTest, UndoesWhatWasDoneEveryStepReported)
{
	const UndoCase& c = GetParam();
	configure(CELLULAR_ONLY);
	c.fault(board);

	EXPECT_EQ(255, standby());

	EXPECT_EQ(c.err, err());
	Lines effects = journal();
	effects.erase(effects.begin());  // the version tool of start-up
	EXPECT_EQ(cat({{RUN_LOCKED}, c.journal, {RUN_UNLOCKED}}), effects);
}

INSTANTIATE_TEST_SUITE_P(Failures, StandbyUndoTest, ::testing::ValuesIn(UNDO_CASES),
	[](const ::testing::TestParamInfo<UndoCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
