// SPDX-License-Identifier: Apache-2.0
// The time-zone conversions glibc gives, as rows: the real platform's zone
// must give them under TZ, and the simulated board's zone must give them
// without TZ.  A skipped hour, a repeated one, a zone south of the
// equator, a zone without daylight time, and instants inside a zone file's
// table and after it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

#include "qz/platform.h"

namespace qz {

struct ZoneRow {
	const char* name;
	const char* zone;  // as TZ names it
	// A conversion of `instant` to local time, or, with `reading` ("YYYY-MM-DD
	// HH:MM"), of that wall-clock reading with `isdst` to an instant.
	time_t instant;
	const char* reading;
	int isdst;
	// "<instant> <local time> dst=<tm_isdst> off=<tm_gmtoff>", and after a
	// conversion to local time what it leaves in timezone, daylight and
	// tzname.
	const char* expected;
};

inline void PrintTo(const ZoneRow& row, std::ostream* os)
{
	*os << row.name;
}

inline std::string zone_row_result(const TimeZone& zone, const ZoneRow& row)
{
	tm local{};
	time_t t = row.instant;
	ZoneNames names;
	if (row.reading) {
		if (std::sscanf(row.reading, "%d-%d-%d %d:%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
			    &local.tm_hour, &local.tm_min) != 5)
			return "bad reading";
		local.tm_year -= 1900;
		local.tm_mon -= 1;
		local.tm_isdst = row.isdst;
		errno = 0;
		t = zone.make_time(local);
		if (t == static_cast<time_t>(-1))
			return "-1 errno " + std::to_string(errno);
	} else if (const int r = zone.local_time(t, local, names); r < 0) {
		return "error " + std::to_string(r);
	}
	char text[128];
	std::snprintf(text, sizeof(text), "%lld %04d-%02d-%02d %02d:%02d:%02d dst=%d off=%ld", static_cast<long long>(t),
		local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
		local.tm_isdst, static_cast<long>(local.tm_gmtoff));
	std::string result = text;
	if (!row.reading)
		result += " timezone=" + std::to_string(names.seconds_west) + " daylight=" + (names.daylight ? "1" : "0") +
			  " tzname=" + names.standard + "/" + names.daylight_name;
	return result;
}

const char* const BERLIN_RULE = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr time_t JUNE_17_0600 = 1781676000;  // 2026-06-17 06:00:00 UTC
constexpr time_t DECEMBER_17_1933 = 1766000000;  // 2025-12-17 19:33:20 UTC

const ZoneRow ZONE_ROWS[] = {
	{"BerlinSummer", "Europe/Berlin", JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 08:00:00 dst=1 off=7200 timezone=-3600 daylight=1 tzname=CET/CEST"},
	{"BerlinRuleSummer", BERLIN_RULE, JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 08:00:00 dst=1 off=7200 timezone=-3600 daylight=1 tzname=CET/CEST"},
	{"BerlinWinter", "Europe/Berlin", DECEMBER_17_1933, nullptr, 0,
		"1766000000 2025-12-17 20:33:20 dst=0 off=3600 timezone=-3600 daylight=1 tzname=CET/CEST"},
	{"BerlinEpoch", "Europe/Berlin", 0, nullptr, 0,
		"0 1970-01-01 01:00:00 dst=0 off=3600 timezone=-3600 daylight=1 tzname=CET/CEST"},
	{"TokyoNow", "Asia/Tokyo", JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 15:00:00 dst=0 off=32400 timezone=-32400 daylight=0 tzname=JST/JST"},
	// Inside the file's table, which still holds the daylight time of the
	// years after the war.
	{"Tokyo1938", "Asia/Tokyo", -1000000000, nullptr, 0,
		"-1000000000 1938-04-25 07:13:20 dst=0 off=32400 timezone=-32400 daylight=1 tzname=JST/JDT"},
	{"SydneyWinter", "Australia/Sydney", JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 16:00:00 dst=0 off=36000 timezone=-36000 daylight=1 tzname=AEST/AEDT"},
	{"SydneySummer", "Australia/Sydney", DECEMBER_17_1933, nullptr, 0,
		"1766000000 2025-12-18 06:33:20 dst=1 off=39600 timezone=-36000 daylight=1 tzname=AEST/AEDT"},
	{"SydneyRuleSummer", "AEST-10AEDT,M10.1.0,M4.1.0/3", DECEMBER_17_1933, nullptr, 0,
		"1766000000 2025-12-18 06:33:20 dst=1 off=39600 timezone=-36000 daylight=1 tzname=AEST/AEDT"},
	{"NewYorkFileNamedLikeARule", "EST5EDT", JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 02:00:00 dst=1 off=-14400 timezone=18000 daylight=1 tzname=EST/EDT"},
	{"QuotedNameHalfHour", "<+0330>-3:30", JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 09:30:00 dst=0 off=12600 timezone=-12600 daylight=0 tzname=+0330/+0330"},
	{"Utc", "UTC0", JUNE_17_0600, nullptr, 0,
		"1781676000 2026-06-17 06:00:00 dst=0 off=0 timezone=0 daylight=0 tzname=UTC/UTC"},

	// The hour skipped going forward: counted in the offset before it, or
	// in the one asked for.
	{"BerlinSkippedUnknown", "Europe/Berlin", 0, "2026-03-29 02:30", -1, "1774747800 2026-03-29 03:30:00 dst=1 off=7200"},
	{"BerlinSkippedStandard", "Europe/Berlin", 0, "2026-03-29 02:30", 0, "1774747800 2026-03-29 03:30:00 dst=1 off=7200"},
	{"BerlinSkippedDaylight", "Europe/Berlin", 0, "2026-03-29 02:30", 1, "1774744200 2026-03-29 01:30:00 dst=0 off=3600"},
	{"BerlinRuleSkipped", BERLIN_RULE, 0, "2026-03-29 02:30", -1, "1774747800 2026-03-29 03:30:00 dst=1 off=7200"},
	{"NewYorkSkipped", "America/New_York", 0, "2026-03-08 02:30", -1, "1772955000 2026-03-08 03:30:00 dst=1 off=-14400"},
	{"SydneySkipped", "Australia/Sydney", 0, "2026-10-04 02:30", -1, "1791045000 2026-10-04 03:30:00 dst=1 off=39600"},
	// The hour that happens twice: each of its two instants, as asked.
	{"BerlinRepeatedStandard", "Europe/Berlin", 0, "2026-10-25 02:30", 0, "1792891800 2026-10-25 02:30:00 dst=0 off=3600"},
	{"BerlinRepeatedDaylight", "Europe/Berlin", 0, "2026-10-25 02:30", 1, "1792888200 2026-10-25 02:30:00 dst=1 off=7200"},
	{"NewYorkRepeatedStandard", "America/New_York", 0, "2026-11-01 01:30", 0, "1793514600 2026-11-01 01:30:00 dst=0 off=-18000"},
	{"SydneyRepeatedStandard", "Australia/Sydney", 0, "2026-04-05 02:30", 0, "1775320200 2026-04-05 02:30:00 dst=0 off=36000"},
	{"SydneyRepeatedDaylight", "Australia/Sydney", 0, "2026-04-05 02:30", 1, "1775316600 2026-04-05 02:30:00 dst=1 off=39600"},
	// A kind of time the date does not have: counted in that kind's offset,
	// and in a zone without daylight time as an hour ahead.
	{"BerlinSummerAsStandard", "Europe/Berlin", 0, "2026-06-17 08:00", 0, "1781679600 2026-06-17 09:00:00 dst=1 off=7200"},
	{"BerlinWinterAsDaylight", "Europe/Berlin", 0, "2026-12-17 08:00", 1, "1797487200 2026-12-17 07:00:00 dst=0 off=3600"},
	{"TokyoAsDaylight", "Asia/Tokyo", 0, "2026-06-17 08:00", 1, "1781647200 2026-06-17 07:00:00 dst=0 off=32400"},
	{"TokyoAsStandard", "Asia/Tokyo", 0, "2026-06-17 08:00", 0, "1781650800 2026-06-17 08:00:00 dst=0 off=32400"},
	{"UtcAsDaylight", "UTC0", 0, "2026-06-17 08:00", 1, "1781679600 2026-06-17 07:00:00 dst=0 off=0"},
	// Fields past their range are carried, as mktime carries them.
	{"MinutesCarried", "Europe/Berlin", 0, "2026-06-17 08:90", 1, "1781681400 2026-06-17 09:30:00 dst=1 off=7200"},
};

}  // namespace qz
