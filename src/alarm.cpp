// SPDX-License-Identifier: Apache-2.0
// The arithmetic of Standby's RTC alarm.  See alarm.h.
#include <cstdio>
#include <cstring>

#include "qz/alarm.h"

#include "qz/context.h"

namespace qz {

namespace {

// The instant of a local wall-clock reading.  A reading that happens twice
// (the hour the clocks go back) is taken as the later, standard-time one,
// whatever glibc guessed in an earlier call: with tm_isdst -1, mktime's
// choice depends on the state its previous calls left.  A reading that
// never happens (the hour skipped going forward) is left to mktime.
time_t local_instant(const TimeZone& zone, tm& reading)
{
	for (const int isdst : {0, 1}) {
		tm probe = reading;
		probe.tm_isdst = isdst;
		const time_t t = zone.make_time(probe);
		if (t != static_cast<time_t>(-1) && probe.tm_isdst == isdst && probe.tm_hour == reading.tm_hour &&
		    probe.tm_min == reading.tm_min && probe.tm_mday == reading.tm_mday) {
			reading = probe;
			return t;
		}
	}
	return zone.make_time(reading);
}

std::string utc_text(time_t t)
{
	char text[PWR_BUF];
	tm utc;
	// What printf makes of the null pointer the calls give for a year
	// they cannot show.
	const char* shown = gmtime_r(&t, &utc) ? asctime_r(&utc, text) : nullptr;
	return shown ? shown : "(null)";
}

}  // namespace

int plan_alarm(const rtc_time& reading, time_t sys_time, bool rtc_local, int64_t seconds, const TimeZone& zone,
	AlarmPlan& plan)
{
	tm local;
	memset(&local, 0, sizeof(local));
	local.tm_sec = reading.tm_sec;
	local.tm_min = reading.tm_min;
	local.tm_hour = reading.tm_hour;
	local.tm_mday = reading.tm_mday;
	local.tm_mon = reading.tm_mon;
	local.tm_year = reading.tm_year;
	local.tm_isdst = -1;
	// The reading on the RTC's own scale, before a conversion normalises
	// the record: the alarm is counted from it.
	tm on_rtc = local;
	errno = 0;
	const time_t rtc_time = rtc_local ? local_instant(zone, local) : timegm(&local);
	if (rtc_time == static_cast<time_t>(-1))
		return errno != 0 ? -errno : ALARM_TIME_IS_ERROR_VALUE;
	plan.rtc_time = rtc_time;

	// The zone printed is the one at the reading, on either scale.
	ZoneNames names;
	tm at_reading;
	if (zone.local_time(rtc_time, at_reading, names) == 0) {
		plan.tzone = names.seconds_west;
		plan.tzname = names.name();
	}

	char line[PWR_BUF];
	plan.clocks.clear();
	snprintf(line, sizeof(line), "tdelta   = %ld\n\ttzone   = %ld\n\ttzname  = %s\n",
		static_cast<long>(sys_time - rtc_time), plan.tzone, plan.tzname.c_str());
	plan.clocks += line;
	plan.clocks += "\tsystime = " + std::to_string(sys_time) + ", (UTC) " + utc_text(sys_time);
	plan.clocks += "\trtctime = " + std::to_string(rtc_time) + ", (UTC) " + utc_text(rtc_time);

	// rtc_time is the instant the reading stands for on the RTC's scale,
	// so the lines show the local time at which the board wakes; this
	// instant is only printed.
	const int64_t offset = seconds != 0 ? seconds : DEFAULT_WAKE;
	plan.alarm = rtc_time + offset;
	if (seconds != 0) {
		snprintf(line, sizeof(line), "alarm %ld, sys_time %ld, rtc_time %ld, seconds %lu\n",
			static_cast<long>(plan.alarm), static_cast<long>(sys_time), static_cast<long>(rtc_time),
			static_cast<unsigned long>(seconds));
		plan.clocks += line;
	}
	tm wake_local;
	char text[PWR_BUF];
	plan.wakeup_at = zone.local_time(plan.alarm, wake_local, names) == 0 ? asctime_r(&wake_local, text) : "(null)";

	// The RTC counts plain seconds and knows no time zone: its alarm is the
	// reading plus the offset in calendar arithmetic no daylight-saving
	// change can move (a local-time round trip would put it an hour off
	// whenever a change falls in between), so the board sleeps exactly the
	// asked seconds by the RTC's own count.
	const time_t alarm_on_rtc = timegm(&on_rtc) + offset;
	tm at;
	gmtime_r(&alarm_on_rtc, &at);
	memset(&plan.wake, 0, sizeof(plan.wake));
	plan.wake.enabled = 1;
	plan.wake.time.tm_sec = at.tm_sec;
	plan.wake.time.tm_min = at.tm_min;
	plan.wake.time.tm_hour = at.tm_hour;
	plan.wake.time.tm_mday = at.tm_mday;
	plan.wake.time.tm_mon = at.tm_mon;
	plan.wake.time.tm_year = at.tm_year;
	plan.wake.time.tm_wday = -1;
	plan.wake.time.tm_yday = -1;
	plan.wake.time.tm_isdst = -1;
	return 0;
}

}  // namespace qz
