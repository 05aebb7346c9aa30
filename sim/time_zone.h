// SPDX-License-Identifier: Apache-2.0
// A time zone as glibc reads TZ, kept by the simulated board so that no
// test changes the process's own.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "qz/platform.h"

namespace qz::sim {

// A POSIX rule ("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3") or the name of a
// compiled zone under /usr/share/zoneinfo ("Europe/Berlin"), read from its
// TZif file: its transitions, then the rule that closes the file.  The
// conversions answer as glibc's do, a skipped or repeated hour included.
class Zone : public TimeZone {
public:
	// Loads `tz`, a value of TZ: empty when it loaded, otherwise why it did not.
	std::string load(const std::string& tz);

	int local_time(time_t t, tm& local, ZoneNames& names) const override;
	time_t make_time(tm& local) const override;

private:
	struct Type {
		long utoff = 0;  // seconds east of UTC
		bool isdst = false;
		std::string abbr;
	};
	// When a rule's daylight time begins or ends in a year: "Mm.w.d",
	// "Jn" (Feb 29 never counted) or "n" (counted), at `time` local
	// seconds.
	struct Change {
		char kind = 'M';
		int month = 0, week = 0, day = 0;
		long time = 7200;
	};
	struct Rule {
		Type standard, daylight;
		bool has_daylight = false;
		Change start, end;
	};

	bool parse_rule(const std::string& text);
	bool read_tzif(const std::string& data);
	const Type& rule_type(int64_t t) const;
	const Type& type_at(int64_t t) const;
	// The index of the last transition at or before `t`, which is past
	// the first.
	size_t transition_before(int64_t t) const;
	// What glibc's conversion of `t` leaves in timezone, daylight and
	// tzname.
	ZoneNames names_at(int64_t t) const;
	// The offset of the zone's standard (0) or daylight (1) time, when it
	// has that kind.
	std::optional<long> offset_of_kind(int isdst) const;

	std::vector<int64_t> transitions_;
	std::vector<uint8_t> type_index_;
	std::vector<Type> types_;
	std::optional<Rule> rule_;
};

}  // namespace qz::sim
