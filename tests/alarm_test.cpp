// SPDX-License-Identifier: Apache-2.0
// The alarm arithmetic alone: a reading, a system time, a scale and a zone
// in; the lines and the RTC's alarm out.  The whole cycle's rows are in
// standby_alarm_test.cpp; these are the readings a run cannot reach easily.
#include <gtest/gtest.h>

#include <string>

#include "qz/alarm.h"
#include "rows.h"
#include "time_zone.h"

namespace qz {
namespace {

struct AlarmRow {
	const char* name;
	const char* zone;
	rtc_time reading;  // tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year
	time_t sys_time;
	bool rtc_local;
	int64_t seconds;
	int result;
	std::string clocks;
	std::string wakeup_at;
	rtc_time armed;
};

void PrintTo(const AlarmRow& row, std::ostream* os)
{
	*os << row.name;
}

std::string calendar(const rtc_time& t)
{
	char text[64];
	snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d isdst %d", t.tm_year + 1900,
		t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst);
	return text;
}

class AlarmTest : public ::testing::TestWithParam<AlarmRow> {};

TEST_P(AlarmTest, PlansTheLinesAndTheAlarm)
{
	const AlarmRow& row = GetParam();
	sim::Zone zone;
	ASSERT_EQ("", zone.load(row.zone));
	AlarmPlan plan;
	ASSERT_EQ(row.result, plan_alarm(row.reading, row.sys_time, row.rtc_local, row.seconds, zone, plan));
	if (row.result != 0)
		return;
	EXPECT_EQ(row.clocks, plan.clocks);
	EXPECT_EQ(row.wakeup_at, plan.wakeup_at);
	EXPECT_EQ(1, plan.wake.enabled);
	EXPECT_EQ(calendar(row.armed), calendar(plan.wake.time));
}

const AlarmRow ALARM_ROWS[] = {
	// An RTC in local time that reads an hour the clocks skipped: the
	// reading is taken after the skip, while the RTC is still armed the
	// asked seconds after its own reading.
	{"SkippedHourOnALocalRtc", "Europe/Berlin", {0, 30, 2, 29, 2, 126, 0, 0, 0}, 1774747800, true, 60, 0,
		"tdelta   = 0\n"
		"\ttzone   = -3600\n"
		"\ttzname  = CEST\n"
		"\tsystime = 1774747800, (UTC) Sun Mar 29 01:30:00 2026\n"
		"\trtctime = 1774747800, (UTC) Sun Mar 29 01:30:00 2026\n"
		"alarm 1774747860, sys_time 1774747800, rtc_time 1774747800, seconds 60\n",
		"Sun Mar 29 03:31:00 2026\n", {0, 31, 2, 29, 2, 126, -1, -1, -1}},
	// The offset crosses the end of a month on the RTC's calendar.
	{"DefaultWakeOnAUtcRtcInSydney", "Australia/Sydney", {59, 59, 23, 31, 0, 126, 0, 0, 0}, 1769903999, false, 0, 0,
		"tdelta   = 0\n"
		"\ttzone   = -36000\n"
		"\ttzname  = AEDT\n"
		"\tsystime = 1769903999, (UTC) Sat Jan 31 23:59:59 2026\n"
		"\trtctime = 1769903999, (UTC) Sat Jan 31 23:59:59 2026\n",
		"Fri Aug 14 13:11:59 2026\n", {59, 11, 3, 14, 7, 126, -1, -1, -1}},
	// The one reading that converts to the calls' error value, on either
	// scale.
	{"ErrorValueOnAUtcRtc", "UTC0", {59, 59, 23, 31, 11, 69, 0, 0, 0}, 0, false, 60, ALARM_TIME_IS_ERROR_VALUE, "",
		"", {}},
	{"ErrorValueOnALocalRtc", "UTC0", {59, 59, 23, 31, 11, 69, 0, 0, 0}, 0, true, 60, ALARM_TIME_IS_ERROR_VALUE,
		"", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, AlarmTest, ::testing::ValuesIn(ALARM_ROWS), RowName());

}  // namespace
}  // namespace qz
