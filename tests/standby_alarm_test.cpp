// SPDX-License-Identifier: Apache-2.0
// The RTC alarm of the Standby cycle: the kernel's requests, the alarm armed
// for the RTC's own reading across scales, zones and daylight saving, and
// disarmed after the wake-up, whatever woke the board.
#include <linux/rtc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "standby_fixture.h"

namespace qz::sim {
namespace {

// A second zone's DST rules spelled out, as TZ_BERLIN's, so the tests need
// no zoneinfo files.
const char* const TZ_NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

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

}  // namespace
}  // namespace qz::sim
