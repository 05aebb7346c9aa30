// SPDX-License-Identifier: Apache-2.0
// The Standby cycle: `set --mode standby` run whole on the simulated board,
// from the preparation through the RTC alarm and the sleep to the
// restoration.
#include <linux/ethtool.h>
#include <linux/rtc.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "sim_fixture.h"
#include "qz/standby_log.h"

namespace qz::sim {
namespace {

// DST rules spelled out, so the tests need no zoneinfo files.
const char* const TZ_BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const TZ_NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

// The board's clock and RTC agree, in UTC, with --seconds 60.
const std::string CLOCKS =
	"tdelta   = 0\n"
	"\ttzone   = 0\n"
	"\ttzname  = UTC\n"
	"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
	"\trtctime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
	"alarm 1781676060, sys_time 1781676000, rtc_time 1781676000, seconds 60\n";
const std::string WAKEUP_LINE = "wakeup using /dev/rtc0 at Wed Jun 17 06:01:00 2026\n";
// At LOG_INFO, through the connection the run opened.
const std::vector<std::string> LOGGED = {
	"syslog info \"Entering Standby mode\"",
	"syslog info \"Exited Standby mode\"",
};
const std::string NOT_ACTIVE = "Warning: Power mode switch requires starting from Active mode!\n";

const std::string RTC_READ = "ioctl rtc0 RTC_RD_TIME -> 2026-06-17 06:00:00";
const std::string RTC_ARM = "ioctl rtc0 RTC_WKALM_SET enabled 1 2026-06-17 06:01:00";
const std::string RTC_READ_BACK = "ioctl rtc0 RTC_WKALM_RD -> enabled 1 pending 0 2026-06-17 06:01:00";
const std::string RTC_READ_BACK_RANG = "ioctl rtc0 RTC_WKALM_RD -> enabled 1 pending 1 2026-06-17 06:01:00";
const std::string RTC_DISARM = "ioctl rtc0 RTC_WKALM_SET enabled 0 2026-06-17 06:01:00";
const std::string SLEPT_60 = "suspend freeze for 60 s, woken by RTC0 alarm";
const std::string HANDSHAKE = "write /sys/power/wakeup_count \"0\"";

using Units = std::map<std::string, bool>;
const Units UNITS_UP = {{"ModemManager.service", true}, {"avahi-daemon.service", true}};
const Units UNITS_DOWN = {{"ModemManager.service", false}, {"avahi-daemon.service", false}};

class StandbyTest : public SimTest {
protected:
	int standby(std::vector<std::string> extra = {"--seconds", "60"})
	{
		std::vector<std::string> args = {"set", "--mode", "standby"};
		args.insert(args.end(), extra.begin(), extra.end());
		return run(args);
	}

	// The journal entries after the first one equal to `from`, up to but
	// not including the first that starts with one of `until`.
	std::vector<std::string> between(const std::string& from, const std::vector<std::string>& until) const
	{
		std::vector<std::string> picked;
		bool in = false;
		for (const std::string& e : journal()) {
			if (!in) {
				in = e == from;
				continue;
			}
			for (const std::string& u : until)
				if (e.compare(0, u.size(), u) == 0)
					return picked;
			picked.push_back(e);
		}
		return picked;
	}

	bool wol_armed() { return board.netdevs["eth0"].wolopts == WAKE_MAGIC && board.netdevs["eth1"].wolopts == WAKE_MAGIC; }

	// The cellular modem and an LED stand for the peripherals of the
	// Standby mask.
	bool peripherals_off() { return board.devices["cellular Cellular1"].power == "off" && board.leds["status"] == "off"; }
	bool peripherals_on() { return board.devices["cellular Cellular1"].power == "on" && board.leds["status"] == "on"; }
};

TEST(RtcRequests, UseTheKernelNumbersAndRecordLayouts)
{
	EXPECT_EQ(0x80247009u, RTC_RD_TIME);
	EXPECT_EQ(0x4028700fu, RTC_WKALM_SET);
	EXPECT_EQ(0x80287010u, RTC_WKALM_RD);
	// struct rtc_time: nine ints, seconds first; struct rtc_wkalrm: the
	// enabled and pending bytes, then the time on an int boundary.
	EXPECT_EQ(36u, sizeof(rtc_time));
	EXPECT_EQ(0u, offsetof(rtc_time, tm_sec));
	EXPECT_EQ(20u, offsetof(rtc_time, tm_year));
	EXPECT_EQ(32u, offsetof(rtc_time, tm_isdst));
	EXPECT_EQ(40u, sizeof(rtc_wkalrm));
	EXPECT_EQ(0u, offsetof(rtc_wkalrm, enabled));
	EXPECT_EQ(1u, offsetof(rtc_wkalrm, pending));
	EXPECT_EQ(4u, offsetof(rtc_wkalrm, time));
}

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

// Whatever wakes the board, the alarm is read back and disarmed after.
struct WakeCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::string slept;
	int64_t seconds;
	std::string read_back;
};

void PrintTo(const WakeCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyWakeTest : public StandbyTest, public ::testing::WithParamInterface<WakeCase> {};

const WakeCase WAKE_CASES[] = {
	{"LanMagicPacketBeforeTheAlarm",
		[](Board& b) {
			b.wake_event_source = "LAN1";
			b.wake_event_after = 20;
		},
		"suspend freeze for 20 s, woken by LAN1", 20, RTC_READ_BACK},
	{"LanEventAfterTheAlarm",
		[](Board& b) {
			b.wake_event_source = "LAN2";
			b.wake_event_after = 90;
		},
		SLEPT_60, 60, RTC_READ_BACK_RANG},
	// A port the interface manager does not offer gets no Wake-on-LAN, so
	// its magic packet goes unheard.
	{"LanPortNotOfferedSleepsThrough",
		[](Board& b) {
			b.devices["ethernet LAN1"].io_state = "disabled";
			b.wake_event_source = "LAN1";
			b.wake_event_after = 20;
		},
		SLEPT_60, 60, RTC_READ_BACK_RANG},
	{"RtcNotAWakeupSource",
		[](Board& b) {
			b.put_file(wakeup_attribute(WAKEUP_SOURCES[0]), "disabled\n");
			b.wake_event_source = "LAN2";
			b.wake_event_after = 90;
		},
		"suspend freeze for 90 s, woken by LAN2", 90, RTC_READ_BACK},
};

TEST_P(StandbyWakeTest, DisarmsTheAlarmAfterTheWakeUp)
{
	const WakeCase& c = GetParam();
	c.setup(board);
	const time_t start = board.now;

	EXPECT_EQ(0, standby());

	EXPECT_EQ(start + c.seconds, board.now);
	EXPECT_EQ(std::vector<std::string>({c.slept, c.read_back, RTC_DISARM}),
		between("write /sys/power/state \"freeze\\n\"", {"run modprobe"}));
	EXPECT_EQ(0, board.rtc.alarm.enabled);
}

INSTANTIATE_TEST_SUITE_P(Sources, StandbyWakeTest, ::testing::ValuesIn(WAKE_CASES),
	[](const ::testing::TestParamInfo<WakeCase>& p) { return std::string(p.param.name); });

TEST_F(StandbyTest, ArmsTheAlarmWithTheKernelRecordLaidOutForTheAlarmInstant)
{
	// A failed read-back leaves the armed record in the RTC as written (and
	// the run ends with 255: an armed alarm is a board not restored).
	board.rtc.ioctl_errno[RTC_WKALM_RD] = EIO;

	EXPECT_EQ(255, standby({"--dry-run", "--seconds", "60"}));

	const rtc_wkalrm& a = board.rtc.alarm;
	EXPECT_EQ(1, a.enabled);
	EXPECT_EQ(0, a.pending);
	EXPECT_EQ(0, a.time.tm_sec);
	EXPECT_EQ(1, a.time.tm_min);
	EXPECT_EQ(6, a.time.tm_hour);
	EXPECT_EQ(17, a.time.tm_mday);
	EXPECT_EQ(5, a.time.tm_mon);
	EXPECT_EQ(126, a.time.tm_year);
	EXPECT_EQ(-1, a.time.tm_wday);
	EXPECT_EQ(-1, a.time.tm_yday);
	EXPECT_EQ(-1, a.time.tm_isdst);
}

// /etc/adjtime as hwclock writes it: drift, last calibration, the scale.
const char* const ADJTIME_UTC = "0.000000 1781676000 0.000000\n1781676000\nUTC\n";
const char* const ADJTIME_LOCAL = "0.000000 1781676000 0.000000\n1781676000\nLOCAL\n";
// What every Tokyo row prints: the 06:00 UTC reading, on either scale,
// and the wake-up at 15:01 local time, a minute later.
const char* const TOKYO_REPORT =
	"tdelta   = 0\n"
	"\ttzone   = -32400\n"
	"\ttzname  = JST\n"
	"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
	"\trtctime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
	"alarm 1781676060, sys_time 1781676000, rtc_time 1781676000, seconds 60\n"
	"wakeup using /dev/rtc0 at Wed Jun 17 15:01:00 2026\n";

// The alarm lies the offset after the RTC's own reading on the RTC's scale,
// however far the RTC is from the system clock and across a change of
// daylight saving.  The diagnostics take the reading on the scale
// /etc/adjtime gives (UTC without it) and show the local time of the wake.
struct ClockCase {
	const char* name;
	const char* tz;
	const char* adjtime;  // nullptr: no /etc/adjtime
	int64_t rtc_offset;  // the RTC's reading minus the system clock
	std::vector<std::string> seconds;
	std::string clocks;  // the diagnostics, up to the wakeup line included
	std::string armed;   // the alarm's calendar time
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyClockTest : public StandbyTest, public ::testing::WithParamInterface<ClockCase> {};

const ClockCase CLOCK_CASES[] = {
	{"UtcRtcBehind", "UTC0", nullptr, -90, {"--seconds", "60"},
		"tdelta   = 90\n"
		"\ttzone   = 0\n"
		"\ttzname  = UTC\n"
		"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
		"\trtctime = 1781675910, (UTC) Wed Jun 17 05:58:30 2026\n"
		"alarm 1781675970, sys_time 1781676000, rtc_time 1781675910, seconds 60\n"
		"wakeup using /dev/rtc0 at Wed Jun 17 05:59:30 2026\n",
		"2026-06-17 05:59:30"},
	{"UtcRtcAheadDefaultWake", "UTC0", ADJTIME_UTC, 3600, {},
		"tdelta   = -3600\n"
		"\ttzone   = 0\n"
		"\ttzname  = UTC\n"
		"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
		"\trtctime = 1781679600, (UTC) Wed Jun 17 07:00:00 2026\n"
		"wakeup using /dev/rtc0 at Mon Dec 28 10:12:00 2026\n",
		"2026-12-28 10:12:00"},
	// An RTC kept in local time (summer time: two hours ahead of UTC), 90 s
	// behind the system clock.
	{"BerlinRtcBehind", TZ_BERLIN, ADJTIME_LOCAL, 7200 - 90, {"--seconds", "60"},
		"tdelta   = 90\n"
		"\ttzone   = -3600\n"
		"\ttzname  = CEST\n"
		"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
		"\trtctime = 1781675910, (UTC) Wed Jun 17 05:58:30 2026\n"
		"alarm 1781675970, sys_time 1781676000, rtc_time 1781675910, seconds 60\n"
		"wakeup using /dev/rtc0 at Wed Jun 17 07:59:30 2026\n",
		"2026-06-17 07:59:30"},
	// The default wake ends in winter time: the alarm is the summer reading
	// plus the offset on the RTC's scale, while the printed wake-up time is
	// the local winter time of that moment, an hour earlier.
	{"BerlinRtcAheadDefaultWakeIntoWinter", TZ_BERLIN, ADJTIME_LOCAL, 7200 + 120, {},
		"tdelta   = -120\n"
		"\ttzone   = -3600\n"
		"\ttzname  = CEST\n"
		"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
		"\trtctime = 1781676120, (UTC) Wed Jun 17 06:02:00 2026\n"
		"wakeup using /dev/rtc0 at Mon Dec 28 10:14:00 2026\n",
		"2026-12-28 11:14:00"},
	{"NewYorkRtcBehindLongestWake", TZ_NEW_YORK, ADJTIME_LOCAL, -4 * 3600 - 45, {"--seconds", "864000"},
		"tdelta   = 45\n"
		"\ttzone   = 18000\n"
		"\ttzname  = EDT\n"
		"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
		"\trtctime = 1781675955, (UTC) Wed Jun 17 05:59:15 2026\n"
		"alarm 1782539955, sys_time 1781676000, rtc_time 1781675955, seconds 864000\n"
		"wakeup using /dev/rtc0 at Sat Jun 27 01:59:15 2026\n",
		"2026-06-27 01:59:15"},
	// Tokyo, nine hours ahead of UTC and without daylight saving, with the
	// RTC in UTC (no file, or its third line UTC): the board wakes at 15:01
	// local time, a minute after the 06:00 UTC reading.
	{"TokyoUtcRtcWithoutAdjtime", "Asia/Tokyo", nullptr, 0, {"--seconds", "60"},
		TOKYO_REPORT,
		"2026-06-17 06:01:00"},
	{"TokyoUtcRtc", "Asia/Tokyo", ADJTIME_UTC, 0, {"--seconds", "60"},
		TOKYO_REPORT,
		"2026-06-17 06:01:00"},
	// The same board with its RTC in local time: it reads 15:00 and is
	// armed for 15:01; the same moment, the same line.
	{"TokyoLocalRtc", "Asia/Tokyo", ADJTIME_LOCAL, 9 * 3600, {"--seconds", "60"},
		TOKYO_REPORT,
		"2026-06-17 15:01:00"},
	// A file whose third line is neither word, or that stops short, leaves
	// the RTC in UTC, as hwclock does.
	{"TokyoAdjtimeWithoutScale", "Asia/Tokyo", "0.000000 1781676000 0.000000\n1781676000\n", 0,
		{"--seconds", "60"},
		TOKYO_REPORT,
		"2026-06-17 06:01:00"},
	{"TokyoAdjtimeLocalPrefixOnly", "Asia/Tokyo", "0.0 0 0.0\n0\nLOCALTIME\n", 0, {"--seconds", "60"},
		TOKYO_REPORT,
		"2026-06-17 06:01:00"},
};

TEST_P(StandbyClockTest, AlarmLiesTheOffsetAfterTheRtcReading)
{
	const ClockCase& c = GetParam();
	board.time_zone = c.tz;
	if (c.adjtime)
		board.put_file(PATH_ADJTIME, c.adjtime);
	board.rtc.offset = c.rtc_offset;
	std::vector<std::string> args = {"--dry-run"};
	args.insert(args.end(), c.seconds.begin(), c.seconds.end());

	EXPECT_EQ(0, standby(args));

	EXPECT_EQ(UNITS_STOP_OUT + c.clocks + UNITS_START_OUT, out());
	EXPECT_EQ(std::vector<std::string>({"ioctl rtc0 RTC_WKALM_SET enabled 1 " + c.armed}),
		effects("ioctl rtc0 RTC_WKALM_SET enabled 1"));

	// The same, measured on the RTC's own count of seconds.
	const int64_t offset = c.seconds.empty() ? 16773120 : std::stoll(c.seconds[1]);
	EXPECT_EQ(board.now + c.rtc_offset + offset, rtc_seconds(board.rtc.alarm.time));
}

INSTANTIATE_TEST_SUITE_P(Zones, StandbyClockTest, ::testing::ValuesIn(CLOCK_CASES),
	[](const ::testing::TestParamInfo<ClockCase>& p) { return std::string(p.param.name); });

// Across a change of daylight saving the board sleeps exactly the asked
// seconds by the RTC's count: the alarm is the reading plus the seconds in
// calendar arithmetic, while the printed wake-up time is the local time of
// the moment the reading stands for on the RTC's scale, plus the seconds.
struct DstCase {
	const char* name;
	const char* adjtime;
	const char* now;  // the system clock, UTC
	const char* rtc;  // the RTC's reading
	int64_t seconds;
	const char* armed;
	std::string wakeup_line;
	long tdelta;  // the system clock minus the reading on the RTC's scale
};

void PrintTo(const DstCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyDstTest : public StandbyTest, public ::testing::WithParamInterface<DstCase> {};

const DstCase DST_CASES[] = {
	// An RTC kept in local time reads 01:30 an hour before the clocks go
	// forward; one hour later it reads 02:30, and the wall clock 03:30.
	{"SpringForwardRtcInLocalTime", ADJTIME_LOCAL, "2026-03-29 00:30:00", "2026-03-29 01:30:00", 3600,
		"2026-03-29 02:30:00", "wakeup using /dev/rtc0 at Sun Mar 29 03:30:00 2026\n", 0},
	{"FallBackRtcInLocalTime", ADJTIME_LOCAL, "2026-10-24 23:30:00", "2026-10-25 01:30:00", 7200,
		"2026-10-25 03:30:00", "wakeup using /dev/rtc0 at Sun Oct 25 02:30:00 2026\n", 0},
	// 02:30 happens twice; the reading is taken as the second, winter-time
	// one, whatever earlier conversions in the process left behind.
	{"FallBackAmbiguousReading", ADJTIME_LOCAL, "2026-10-25 01:30:00", "2026-10-25 02:30:00", 3600,
		"2026-10-25 03:30:00", "wakeup using /dev/rtc0 at Sun Oct 25 03:30:00 2026\n", 0},
	// An RTC kept in UTC: two hours after 00:30 UTC is 02:30 UTC, 04:30
	// summer time.
	{"SpringForwardRtcInUtc", nullptr, "2026-03-29 00:30:00", "2026-03-29 00:30:00", 7200, "2026-03-29 02:30:00",
		"wakeup using /dev/rtc0 at Sun Mar 29 04:30:00 2026\n", 0},
	{"FallBackRtcInUtc", ADJTIME_UTC, "2026-10-24 23:30:00", "2026-10-24 23:30:00", 7200, "2026-10-25 01:30:00",
		"wakeup using /dev/rtc0 at Sun Oct 25 02:30:00 2026\n", 0},
	{"IntoTheNewYear", ADJTIME_LOCAL, "2026-12-31 22:30:00", "2026-12-31 23:30:00", 3600, "2027-01-01 00:30:00",
		"wakeup using /dev/rtc0 at Fri Jan  1 00:30:00 2027\n", 0},
};

time_t utc_seconds(const char* text)
{
	tm b{};
	strptime(text, "%Y-%m-%d %H:%M:%S", &b);
	return timegm(&b);
}

std::string line_starting(const std::string& text, const std::string& head)
{
	const size_t at = text.find(head);
	return at == std::string::npos ? "<none>" : text.substr(at, text.find('\n', at) + 1 - at);
}

TEST_P(StandbyDstTest, SleepsExactlyTheAskedSecondsByTheRtc)
{
	const DstCase& c = GetParam();
	board.time_zone = "Europe/Berlin";
	if (c.adjtime)
		board.put_file(PATH_ADJTIME, c.adjtime);
	board.now = utc_seconds(c.now);
	board.rtc.offset = utc_seconds(c.rtc) - board.now;
	const time_t start = board.now;

	EXPECT_EQ(0, standby({"--seconds", std::to_string(c.seconds)}));

	EXPECT_EQ(std::vector<std::string>{"ioctl rtc0 RTC_WKALM_SET enabled 1 " + std::string(c.armed)},
		effects("ioctl rtc0 RTC_WKALM_SET enabled 1"));
	EXPECT_EQ(std::vector<std::string>{"suspend freeze for " + std::to_string(c.seconds) + " s, woken by RTC0 alarm"},
		effects("suspend"));
	EXPECT_EQ(start + c.seconds, board.now);
	EXPECT_EQ(c.wakeup_line, line_starting(out(), "wakeup using"));
	EXPECT_EQ("tdelta   = " + std::to_string(c.tdelta) + "\n", line_starting(out(), "tdelta"));
}

INSTANTIATE_TEST_SUITE_P(Changes, StandbyDstTest, ::testing::ValuesIn(DST_CASES),
	[](const ::testing::TestParamInfo<DstCase>& p) { return std::string(p.param.name); });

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
const std::string NO_SLEEP = "Standby did not sleep: the board was restored.\n";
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

// ---- what woke the board, as the kernel counted it

struct WokenCase {
	const char* name;
	std::function<void(Board&)> setup;
	int status;
	std::string line;  // the line after the restoration; empty for none
	// `info --json`'s last_standby after the run, and `info`'s line.
	nlohmann::ordered_json last_standby;
	std::string info_line;
};

void PrintTo(const WokenCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyWokenTest : public StandbyTest, public ::testing::WithParamInterface<WokenCase> {};

nlohmann::ordered_json kept(const char* started, double slept, nlohmann::ordered_json woken_by,
	nlohmann::ordered_json irq)
{
	return {{"started", started}, {"asked_seconds", 60}, {"slept_seconds", slept}, {"woken_by", woken_by},
		{"wake_irq", irq}};
}

void wake_by(Board& b, const std::string& source, int64_t after)
{
	b.wake_event_source = source;
	b.wake_event_after = after;
}

const char* const STARTED = "2026-06-17T06:00:00+00:00";

const WokenCase WOKEN_CASES[] = {
	{"RtcAlarm", [](Board&) {}, 0, "Woke up after 60.0 s: RTC0", kept(STARTED, 60.0, "RTC0", 38),
		"Last Standby: 2026-06-17 06:00:00, slept 60.0 s of 60, woken by RTC0\n"},
	{"Lan1", [](Board& b) { wake_by(b, "LAN1", 20); }, 0, "Woke up after 20.0 s: LAN1",
		kept(STARTED, 20.0, "LAN1", 39), "Last Standby: 2026-06-17 06:00:00, slept 20.0 s of 60, woken by LAN1\n"},
	{"Lan2EarlyAfterFiveSeconds", [](Board& b) { wake_by(b, "LAN2", 5); }, 0, "Woke up after 5.0 s: LAN2",
		kept(STARTED, 5.0, "LAN2", 40), "Last Standby: 2026-06-17 06:00:00, slept 5.0 s of 60, woken by LAN2\n"},
	// An interrupt no wake-up source of the board counts: named by its
	// number and, where the kernel lists it, its handler.
	{"ConsoleIrq", [](Board& b) { wake_by(b, "IRQ 42", 10); }, 0, "Woke up after 10.0 s: IRQ 42 (uart-pl011)",
		kept(STARTED, 10.0, nullptr, 42),
		"Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by IRQ 42 (uart-pl011)\n"},
	{"IrqWithoutHandlerName",
		[](Board& b) {
			b.remove_file("/sys/kernel/irq/42/actions");
			wake_by(b, "IRQ 42", 10);
		},
		0, "Woke up after 10.0 s: IRQ 42", kept(STARTED, 10.0, nullptr, 42),
		"Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by IRQ 42\n"},
	// An interrupt the kernel does not name as the one that woke it.
	{"NothingTheKernelNames", [](Board& b) { wake_by(b, "IRQ 77", 10); }, 0, "Woke up after 10.0 s: unknown",
		kept(STARTED, 10.0, nullptr, nullptr),
		"Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by unknown\n"},
	// The sleep write returned, but the kernel counted no suspend: the
	// board never slept, and nothing is kept.
	{"SuspendNotCounted", [](Board& b) { b.suspend_not_counted = true; }, 255, "", nullptr, ""},
	// An event while the board was prepared: the handshake's write-back is
	// refused and the cycle ends at once, woken by that source.
	{"EventDuringPreparation", [](Board& b) { b.wake_event_in_preparation = "LAN2"; }, 0,
		"Woke up after 0.0 s: LAN2", kept(STARTED, 0.0, "LAN2", nullptr),
		"Last Standby: 2026-06-17 06:00:00, slept 0.0 s of 60, woken by LAN2\n"},
	// An event after the handshake, just before the sleep state is
	// written: the kernel refuses the sleep, and the cycle names the event.
	{"EventJustBeforeTheSleep", [](Board& b) { b.wake_event_before_sleep = "LAN1"; }, 0,
		"Woke up after 0.0 s: LAN1", kept(STARTED, 0.0, "LAN1", nullptr),
		"Last Standby: 2026-06-17 06:00:00, slept 0.0 s of 60, woken by LAN1\n"},
	// The start in the board's own zone, with its offset.
	{"LocalZone", [](Board& b) { b.time_zone = TZ_BERLIN; }, 0, "Woke up after 60.0 s: RTC0",
		kept("2026-06-17T08:00:00+02:00", 60.0, "RTC0", 38),
		"Last Standby: 2026-06-17 08:00:00, slept 60.0 s of 60, woken by RTC0\n"},
};

TEST_P(StandbyWokenTest, SaysKeepsAndShowsWhatWokeTheBoard)
{
	const WokenCase& c = GetParam();
	board.dirs.insert(PATH_STATE_DIR);
	c.setup(board);
	const time_t start = board.now;

	EXPECT_EQ(c.status, standby());

	const std::string printed = out();
	std::vector<std::string> logged = LOGGED;
	if (c.line.empty()) {
		EXPECT_EQ(std::string::npos, printed.find("Woke up"));
		EXPECT_EQ(NO_SLEEP, err());
		EXPECT_EQ(start, board.now);
	} else {
		EXPECT_TRUE(printed.ends_with(UNITS_START_OUT + c.line + "\n")) << printed;
		EXPECT_EQ("", err());
		logged.push_back("syslog info \"" + c.line + "\"");
	}
	EXPECT_EQ(logged, effects("syslog"));

	board.clear_effects();
	ASSERT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ(c.last_standby, nlohmann::ordered_json::parse(out()).at("last_standby"));
	board.clear_effects();
	ASSERT_EQ(0, run({"info"}));
	const std::string report = out();
	if (c.info_line.empty())
		EXPECT_EQ(std::string::npos, report.find("Last Standby"));
	else
		EXPECT_NE(std::string::npos, report.find("  status wwan \n" + c.info_line + "\n")) << report;
}

INSTANTIATE_TEST_SUITE_P(Wakes, StandbyWokenTest, ::testing::ValuesIn(WOKEN_CASES),
	[](const ::testing::TestParamInfo<WokenCase>& p) { return std::string(p.param.name); });

// Keeping the cycle is never the cycle's failure: a directory that refuses
// the file is a warning, a board without the package's directory keeps
// nothing and says nothing; a dry run measures and keeps nothing.
struct KeepCase {
	const char* name;
	std::vector<std::string> extra;
	std::function<void(Board&)> setup;
	std::string err;
	bool kept;
};

void PrintTo(const KeepCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyKeepTest : public StandbyTest, public ::testing::WithParamInterface<KeepCase> {};

const std::string LAST = PATH_LAST_STANDBY;

const KeepCase KEEP_CASES[] = {
	{"Kept", {"--seconds", "60"}, [](Board& b) { b.dirs.insert(PATH_STATE_DIR); }, "", true},
	{"NoDirectory", {"--seconds", "60"}, [](Board&) {}, "", false},
	{"ReadOnly", {"--seconds", "60"},
		[](Board& b) {
			b.dirs.insert(PATH_STATE_DIR);
			b.read_only_dirs.insert(PATH_STATE_DIR);
		},
		"Warning: cannot keep " + LAST + ": Read-only file system\n"
		"Warning: cannot keep /var/lib/qz-pwr-mgmt/transitions.json: Read-only file system\n",
		false},
	{"DryRun", {"--dry-run", "--seconds", "60"}, [](Board& b) { b.dirs.insert(PATH_STATE_DIR); }, "", false},
};

TEST_P(StandbyKeepTest, NeverFailsTheCycle)
{
	const KeepCase& c = GetParam();
	c.setup(board);

	EXPECT_EQ(0, standby(c.extra));

	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.kept, board.exists(LAST));
	EXPECT_FALSE(board.exists(LAST + ".new"));
	EXPECT_EQ(c.extra[0] != "--dry-run", out().find("Woke up after") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keeping, StandbyKeepTest, ::testing::ValuesIn(KEEP_CASES),
	[](const ::testing::TestParamInfo<KeepCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
