// SPDX-License-Identifier: Apache-2.0
// The simulated board's time zone.  See time_zone.h.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "time_zone.h"

namespace qz::sim {

namespace {

// Turns a TZ value into offsets and names, and converts instants to local time and back from them.
// Loading fills either the transition and type tables of a compiled zone file, a yearly rule, or
// both, and replaces whatever the object held before. Lookups use the tables up to the last
// transition and the rule from there on, or the rule alone when there are no types. The way back
// from a wall-clock reading has no table of its own: it tries candidate offsets through the
// forward lookup. A load must have succeeded before a conversion, because the lookups dereference
// the rule when the tables are empty.
constexpr const char* ZONEINFO = "/usr/share/zoneinfo/";
constexpr int64_t DAY = 86400;

// Days from 1970-01-01 to a civil date, negative before it. The year is counted from March, so a
// leap day falls at its end and the month lengths follow one formula. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
	y -= m <= 2;
	const int64_t era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = static_cast<unsigned>(y - era * 400);
	const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y)
{
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m)
{
	static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// A POSIX name: letters, or anything between '<' and '>'.
bool parse_name(const std::string& s, size_t& at, std::string& name)
{
	const size_t from = at;
	if (at < s.size() && s[at] == '<') {
		const size_t close = s.find('>', at);
		if (close == std::string::npos)
			return false;
		name = s.substr(at + 1, close - at - 1);
		at = close + 1;
		return name.size() >= 3;
	}
	while (at < s.size() && std::isalpha(static_cast<unsigned char>(s[at])))
		at++;
	name = s.substr(from, at - from);
	return name.size() >= 3;
}

// [+-]hh[:mm[:ss]] in seconds.
bool parse_seconds(const std::string& s, size_t& at, long& value)
{
	// The sign covers the whole value, minutes and seconds included: "-1" gives -3600 and "5:30"
	// gives 19800. `value` is written on success alone, so a caller's default survives a failure.
	int sign = 1;
	if (at < s.size() && (s[at] == '+' || s[at] == '-'))
		sign = s[at++] == '-' ? -1 : 1;
	long total = 0;
	for (int part = 0; part < 3; part++) {
		if (part > 0) {
			if (at >= s.size() || s[at] != ':')
				break;
			at++;
		}
		if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at])))
			return false;
		long n = 0;
		while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
			n = n * 10 + (s[at++] - '0');
		total += n * (part == 0 ? 3600 : part == 1 ? 60 : 1);
	}
	value = sign * total;
	return true;
}

bool parse_number(const std::string& s, size_t& at, int& value)
{
	if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at])))
		return false;
	value = 0;
	while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
		value = value * 10 + (s[at++] - '0');
	return true;
}

// Reads a big-endian number. Four-byte values are sign-extended from 32 bits, so ff ff f1 f0 gives
// -3600 and not a large positive offset.
int64_t read_be(const std::string& data, size_t at, int bytes)
{
	uint64_t v = 0;
	for (int i = 0; i < bytes; i++)
		v = (v << 8) | static_cast<unsigned char>(data.at(at + i));
	if (bytes == 4)
		return static_cast<int32_t>(v);
	return static_cast<int64_t>(v);
}

}  // namespace

// Each failed attempt is followed by a reset, since read_tzif() appends to the tables as it goes
// and can give up halfway. A name with ".." in it is not opened as a file but can still be tried
// as a rule.
std::string Zone::load(const std::string& tz)
{
	*this = Zone();
	// As glibc: a file first (a leading ':' says only a file), then a rule.
	const bool only_file = tz.starts_with(":");
	const std::string name = only_file ? tz.substr(1) : tz;
	if (!name.empty() && name.find("..") == std::string::npos) {
		std::ifstream in(name.starts_with("/") ? name : ZONEINFO + name, std::ios::binary);
		const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		if (read_tzif(data))
			return "";
		*this = Zone();
	}
	if (!only_file && parse_rule(tz))
		return "";
	*this = Zone();
	return "no zone file or rule \"" + tz + "\"";
}

bool Zone::parse_rule(const std::string& text)
{
	// The rule is built aside and stored at the end, so a text that fails to parse leaves rule_ as
	// it was.
	Rule r;
	size_t at = 0;
	long west = 0;
	if (!parse_name(text, at, r.standard.abbr) || !parse_seconds(text, at, west))
		return false;
	// POSIX counts offsets west of UTC and utoff counts east, hence the sign: "CET-1" reads as
	// -3600 and is kept as 3600.
	r.standard.utoff = -west;
	if (at < text.size()) {
		if (!parse_name(text, at, r.daylight.abbr))
			return false;
		r.has_daylight = true;
		r.daylight.isdst = true;
		// Daylight time is an hour ahead unless the text gives its own offset: CEST after "CET-1"
		// gets 7200.
		r.daylight.utoff = r.standard.utoff + 3600;
		if (at < text.size() && text[at] != ',') {
			if (!parse_seconds(text, at, west))
				return false;
			r.daylight.utoff = -west;
		}
		// A daylight time without its dates follows the US rules, as
		// glibc's default.
		std::string dates = ",M3.2.0,M11.1.0";
		if (at < text.size())
			dates = text.substr(at);
		size_t d = 0;
		for (Change* c : {&r.start, &r.end}) {
			if (d >= dates.size() || dates[d++] != ',')
				return false;
			if (d < dates.size() && (dates[d] == 'M' || dates[d] == 'J'))
				c->kind = dates[d++];
			else
				c->kind = 'n';
			if (!parse_number(dates, d, c->kind == 'M' ? c->month : c->day))
				return false;
			if (c->kind == 'M') {
				if (d >= dates.size() || dates[d++] != '.' || !parse_number(dates, d, c->week) ||
				    d >= dates.size() || dates[d++] != '.' || !parse_number(dates, d, c->day))
					return false;
				if (c->month < 1 || c->month > 12 || c->week < 1 || c->week > 5 || c->day > 6)
					return false;
			}
			if (d < dates.size() && dates[d] == '/') {
				d++;
				if (!parse_seconds(dates, d, c->time))
					return false;
			}
		}
		if (d != dates.size())
			return false;
	} else {
		// Equal types make names_at() report no daylight time and the same name twice.
		r.daylight = r.standard;
	}
	rule_ = r;
	return true;
}

bool Zone::read_tzif(const std::string& data)
{
	// The header: "TZif", the version, 15 reserved bytes and six counts.
	const auto counts = [&data](size_t at, int64_t c[6]) {
		for (size_t i = 0; i < 6; i++)
			c[i] = read_be(data, at + 20 + 4 * i, 4);
	};
	if (data.size() < 44 || data.compare(0, 4, "TZif") != 0)
		return false;
	int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
	counts(0, c);
	size_t at = 44;
	int width = 4;
	if (data[4] >= '2') {
		// Past the 32-bit block to the 64-bit one glibc reads.
		at += c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
		// The second header must stand exactly where the first block ends; its counts replace the
		// first ones, and values are eight bytes wide from here.
		if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0)
			return false;
		counts(at, c);
		at += 44;
		width = 8;
	}
	if (c[4] < 1 || data.size() < at + c[3] * (width + 1) + c[4] * 6 + c[5])
		return false;
	for (int64_t i = 0; i < c[3]; i++)
		transitions_.push_back(read_be(data, at + i * width, width));
	at += c[3] * width;
	for (int64_t i = 0; i < c[3]; i++)
		type_index_.push_back(static_cast<uint8_t>(data[at + i]));
	at += c[3];
	const size_t abbrs = at + c[4] * 6;
	for (int64_t i = 0; i < c[4]; i++) {
		Type t;
		t.utoff = static_cast<long>(read_be(data, at + i * 6, 4));
		t.isdst = data[at + i * 6 + 4] != 0;
		// A six-byte type record holds the offset, the daylight flag and an index into the
		// abbreviation block, where a NUL ends each name and so ends this copy.
		t.abbr = data.c_str() + abbrs + static_cast<unsigned char>(data[at + i * 6 + 5]);
		types_.push_back(t);
	}
	// The lookups index types_ through type_index_ without a further check, so a file with an
	// index past the types is refused here.
	if (std::any_of(type_index_.begin(), type_index_.end(), [this](uint8_t i) { return i >= types_.size(); }))
		return false;
	// Skips the abbreviations, the leap-second records (a time of `width` bytes and a four-byte
	// correction) and the two indicator arrays to reach the footer.
	at = abbrs + c[5] + c[2] * (width + 4) + c[1] + c[0];
	// The rule after the last transition, between two newlines.
	if (width == 8 && at < data.size() && data[at] == '\n') {
		const size_t end = data.find('\n', at + 1);
		const std::string footer = data.substr(at + 1, end - at - 1);
		// An empty footer is accepted: rule_ stays unset, and type_at() keeps the last
		// transition's type from then on.
		if (!footer.empty() && !parse_rule(footer))
			return false;
	}
	return true;
}

const Zone::Type& Zone::rule_type(int64_t t) const
{
	const Rule& r = *rule_;
	if (!r.has_daylight)
		return r.standard;
	// The year of the instant in UTC, as glibc takes it.
	int64_t days = t >= 0 ? t / DAY : (t - DAY + 1) / DAY;
	// Dividing by 366 lands on the right year or on one nearer to 1970, and the loops step the
	// rest of the way. Day 365 starts at 1970 and moves up to 1971; day -1 starts at 1970 and
	// moves down to 1969.
	int64_t y = 1970 + days / 366;
	while (days_from_civil(y + 1, 1, 1) <= days)
		y++;
	while (days_from_civil(y, 1, 1) > days)
		y--;
	// Gives the change as a wall-clock reading counted as if it were UTC; the offset is taken off
	// by the caller. "J60" is March 1 in every year, so a leap year adds a day from there on,
	// while "n" is already a zero-based day.
	const auto local_seconds = [y](const Change& c) {
		int64_t day = 0;
		if (c.kind == 'J')
			day = c.day - 1 + (leap(y) && c.day >= 60 ? 1 : 0);
		else if (c.kind == 'n')
			day = c.day;
		else {
			const int64_t first = days_from_civil(y, c.month, 1);
			const int weekday_first = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
			int mday = 1 + (c.day - weekday_first + 7) % 7 + (c.week - 1) * 7;
			// Week 5 means the last such weekday, so a day past the month's end steps back a week.
			// For M10.5.0 in 2024, October 1 is a Tuesday, giving 1 + 5 + 28 = 34, then 27.
			while (mday > days_in_month(y, c.month))
				mday -= 7;
			day = first - days_from_civil(y, 1, 1) + mday - 1;
		}
		return (days_from_civil(y, 1, 1) + day) * DAY + c.time;
	};
	// Each change is read on the clock in force before it: the start in standard time, the end in
	// daylight time. For "CET-1CEST,M3.5.0,M10.5.0/3", 02:00 less one hour and 03:00 less two both
	// give 01:00 UTC.
	const int64_t start = local_seconds(r.start) - r.standard.utoff;
	const int64_t end = local_seconds(r.end) - r.daylight.utoff;
	// When the start comes later in the year than the end, daylight time runs across New Year, so
	// it is everything outside the span from end to start.
	const bool dst = start < end ? start <= t && t < end : !(end <= t && t < start);
	return dst ? r.daylight : r.standard;
}

const Zone::Type& Zone::type_at(int64_t t) const
{
	if (types_.empty())
		return rule_type(t);
	if (transitions_.empty() || t < transitions_.front()) {
		// Before any transition glibc takes the first standard-time type.
		for (const Type& type : types_)
			if (!type.isdst)
				return type;
		return types_.front();
	}
	if (t >= transitions_.back() && rule_)
		return rule_type(t);
	return types_[type_index_[transition_before(t)]];
}

size_t Zone::transition_before(int64_t t) const
{
	// upper_bound finds the first transition after `t`, so one step back is the one in force, and
	// a change counts from its own second. With transitions 100 and 200, 150 gives 0 and 200 gives
	// 1. A `t` before the first would wrap around.
	return static_cast<size_t>(std::upper_bound(transitions_.begin(), transitions_.end(), t) - transitions_.begin() - 1);
}

std::optional<long> Zone::offset_of_kind(int isdst) const
{
	if (rule_) {
		if (isdst == 0)
			return rule_->standard.utoff;
		if (rule_->has_daylight)
			return rule_->daylight.utoff;
		return std::nullopt;
	}
	// Without a rule, the type nearest the end of the table answers for its kind.
	for (auto it = types_.rbegin(); it != types_.rend(); ++it)
		if (it->isdst == (isdst != 0))
			return it->utoff;
	return std::nullopt;
}

ZoneNames Zone::names_at(int64_t t) const
{
	ZoneNames names;
	// A rule answers for itself: alone, or after the file's last transition.
	if (rule_ && (types_.empty() || (!transitions_.empty() && t >= transitions_.back()))) {
		const Rule& r = *rule_;
		return {-r.standard.utoff, r.standard.utoff != r.daylight.utoff, r.standard.abbr, r.daylight.abbr};
	}
	// Otherwise the offsets of the last standard and daylight types the
	// file changes to, and the names around the instant.
	long standard = types_.front().utoff, daylight = standard;
	bool have_standard = false, have_daylight = false;
	for (size_t i = transitions_.size(); i-- > 0 && !(have_standard && have_daylight);) {
		const Type& type = types_[type_index_[i]];
		if (!type.isdst && !have_standard) {
			standard = type.utoff;
			have_standard = true;
		} else if (type.isdst && !have_daylight) {
			daylight = type.utoff;
			have_daylight = true;
		}
	}
	// `daylight` began as the first type's offset, while `standard` may have moved on since. With
	// a first type at 3208 and a later standard one at 3600, leaving it would report a daylight
	// time the zone lacks.
	if (!have_daylight)
		daylight = standard;
	names.seconds_west = -standard;
	names.daylight = standard != daylight;
	// Index 0 holds the standard name and index 1 the daylight one.
	std::optional<std::string> found[2];
	size_t next = 0;  // the first transition still to look at
	if (transitions_.empty() || t < transitions_.front()) {
		size_t i = 0;
		for (; i < types_.size() && types_[i].isdst; i++)
			if (!found[1])
				found[1] = types_[i].abbr;
		found[0] = types_[i < types_.size() ? i : 0].abbr;
		for (size_t k = i; !found[1] && k < types_.size(); k++)
			if (types_[k].isdst)
				found[1] = types_[k].abbr;
		next = transitions_.size();
	} else {
		const size_t i = transition_before(t);
		const Type& type = types_[type_index_[i]];
		found[type.isdst ? 1 : 0] = type.abbr;
		next = i + 1;
	}
	// The type in force gave one name; the other comes from the nearest later transition of the
	// other kind.
	for (size_t k = next; k < transitions_.size() && !(found[0] && found[1]); k++) {
		const Type& type = types_[type_index_[k]];
		if (!found[type.isdst ? 1 : 0])
			found[type.isdst ? 1 : 0] = type.abbr;
	}
	if (!found[0])
		found[0] = found[1];
	names.standard = *found[0];
	names.daylight_name = found[1] ? *found[1] : *found[0];
	return names;
}

int Zone::local_time(time_t t, tm& local, ZoneNames& names) const
{
	const Type& type = type_at(t);
	const time_t shifted = t + type.utoff;
	if (!gmtime_r(&shifted, &local))
		return -EOVERFLOW;
	local.tm_isdst = type.isdst ? 1 : 0;
	local.tm_gmtoff = type.utoff;
	// The pointer goes into this zone's own storage, so it lasts no longer than the zone or its
	// next load.
	local.tm_zone = type.abbr.c_str();
	names = names_at(t);
	return 0;
}

time_t Zone::make_time(tm& local) const
{
	// timegm() normalises its argument and overwrites tm_isdst, which is still needed below, so it
	// works on a copy. `w` is the reading counted as if it were UTC.
	tm wall = local;
	const int64_t w = timegm(&wall);
	// The offsets in force a day either side cover any change near the
	// reading: a zone is never a day away from UTC.
	std::set<long> offsets;
	for (const int64_t probe : {w - DAY, w, w + DAY})
		offsets.insert(type_at(probe).utoff);
	// An offset fits if it is in force at the instant it yields. An ordinary reading has one such
	// instant, a skipped one none and a repeated one two. The offsets ascend, so the later instant
	// comes first.
	std::vector<int64_t> instants;
	for (const long u : offsets)
		if (type_at(w - u).utoff == u)
			instants.push_back(w - u);

	int64_t t = 0;
	const int asked = local.tm_isdst;
	const auto of_kind = std::find_if(instants.begin(), instants.end(),
		[this, asked](int64_t i) { return type_at(i).isdst == (asked > 0); });
	if (asked >= 0 && of_kind != instants.end()) {
		t = *of_kind;
	} else if (asked >= 0) {
		// A kind the zone does not have then is counted in its offset
		// nearby; a zone without daylight time takes it as an hour ahead.
		const std::optional<long> u = offset_of_kind(asked);
		// Taking off the largest offset gives the earliest candidate, which lies before the
		// change. For a skipped 02:30 between offsets 3600 and 7200 that is 00:30 UTC, where 3600
		// still holds.
		const long base = instants.empty() ? type_at(w - *offsets.rbegin()).utoff : type_at(instants.front()).utoff;
		// Noon asked as daylight time in a CET winter is counted at 7200, giving 10:00 UTC, which
		// local_time() then writes back as 11:00 standard time.
		t = w - (u ? *u : base + (asked > 0 ? 3600 : -3600));
	} else if (instants.empty()) {
		// The hour skipped going forward: counted in the offset before it.
		t = w - type_at(w - *offsets.rbegin()).utoff;
	} else {
		// The hour that happens twice: the daylight-time one first, as glibc
		// answers in a fresh process.
		t = instants.front();
		for (const int64_t i : instants)
			if (type_at(i).isdst)
				t = i;
	}
	ZoneNames names;
	if (local_time(static_cast<time_t>(t), local, names) < 0) {
		// -1 is also the instant one second before 1970, so errno tells the two apart for a caller
		// that cleared it first, as plan_alarm() does.
		errno = EOVERFLOW;
		return -1;
	}
	return static_cast<time_t>(t);
}

}  // namespace qz::sim
