// SPDX-License-Identifier: Apache-2.0
// The arithmetic of Standby's RTC alarm: from the RTC's reading, the system
// time, the RTC's scale and the time zone to the lines printed and the
// alarm the RTC is given.  Touches nothing: the zone's conversions are its
// only way out.
#pragma once

#include <linux/rtc.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "qz/platform.h"

namespace qz {

// The alarm of a Standby without --seconds: 0xfff000 s, about 194 days.
constexpr int64_t DEFAULT_WAKE = 16773120;

struct AlarmPlan {
	// The instant the reading stands for on the RTC's scale.
	time_t rtc_time = 0;
	// rtc_time plus the offset: the wake-up instant the lines show.
	time_t alarm = 0;
	// What the zone says of itself at the reading: timezone and
	// tzname[daylight].
	long tzone = 0;
	std::string tzname;
	// "tdelta   = ..." up to the "rtctime" line, and with --seconds the
	// "alarm ..." line.
	std::string clocks;
	// The local time of `alarm` as ctime(3) prints it, newline included.
	std::string wakeup_at;
	// The RTC's alarm: the reading plus the offset on the RTC's own
	// calendar, enabled, with the fields the RTC does not use at -1.
	rtc_wkalrm wake{};
};

// plan_alarm()'s failure when the reading converts to -1 and nothing says
// why: the one instant, 1969-12-31 23:59:59 UTC, that the libc calls cannot
// tell from their error value.
constexpr int ALARM_TIME_IS_ERROR_VALUE = -EDOM;

// The plan for an RTC that reads `reading` while the system clock says
// `sys_time`; `rtc_local` when the RTC keeps local time (else UTC);
// `seconds` as --seconds gave them (0: the default wake).  0, or -errno
// when the reading has no instant on the RTC's scale (or
// ALARM_TIME_IS_ERROR_VALUE).
[[nodiscard]] int plan_alarm(const rtc_time& reading, time_t sys_time, bool rtc_local, int64_t seconds,
	const TimeZone& zone, AlarmPlan& plan);

}  // namespace qz
