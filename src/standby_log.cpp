// SPDX-License-Identifier: Apache-2.0
// The last Standby cycle and the transitions' counts, kept in
// /var/lib/qz-pwr-mgmt.  See standby_log.h.
#include "qz/standby_log.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "qz/helpers.h"
#include "qz/options.h"
#include "qz/platform.h"
#include "qz/stop_signals.h"
#include "qz/whole_file.h"

namespace qz {

namespace {

using json = nlohmann::ordered_json;

// The most either file holds is a few hundred bytes; a longer one is not
// ours, and the bound keeps a hostile one from costing the run.
constexpr size_t KEPT_MAX = size_t{16} * 1024;

// The ranges a kept value must be in to be shown: those of the schema of
// `info --json`.  Up to the last second of the year 9999 in any zone, as
// its four-digit years allow.
constexpr long long STARTED_MAX = 253402214400;  // 9999-12-31 00:00:00 UTC
constexpr double SLEPT_MAX = 1e9;
constexpr long IRQ_MAX = 1048575;                 // the kernel's largest interrupt number
constexpr size_t WHAT_MAX = 4096;

// A kept file as read: its text, or why what stands at its path is not
// trusted.  The text, not its JSON value, so that the record of it is
// plain data; value_of() gives the value where it is looked at.
struct KeptFile {
	bool present = false;
	std::string fault;  // empty when the text is valid JSON
	std::string text;
};

json value_of(const KeptFile& kept)
{
	return json::parse(kept.text, nullptr, false);
}

KeptFile read_kept(const char* path)
{
	KeptFile kept;
	std::string text;
	if (const int r = read_regular_file(path, KEPT_MAX, text); r < 0) {
		kept.present = r != -ENOENT;
		if (r == -EISDIR || r == -ELOOP || r == -EINVAL)
			kept.fault = "not a regular file";
		else if (r == -EFBIG)
			kept.fault = "longer than " + std::to_string(KEPT_MAX) + " bytes";
		else
			kept.fault = strerror(-r);
		return kept;
	}
	kept.present = true;
	kept.text = std::move(text);
	if (!json::accept(kept.text))
		kept.fault = "not valid JSON";
	return kept;
}

// An integer member in [low, high]: false for anything else, a number
// written as 1.0 or 1e3 included.
bool integer_in(const json& object, const char* key, long long low, long long high, long long& value)
{
	const auto it = object.find(key);
	if (it == object.end() || !it->is_number_integer())
		return false;
	if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
		return false;
	value = it->get<long long>();
	return value >= low && value <= high;
}

std::string out_of_range(const char* key)
{
	return std::string("\"") + key + "\" is missing or out of range";
}

// The last cycle from its kept value: an empty fault, or which value is
// out of its range.
std::string parse_last_standby(const json& j, LastStandby& last)
{
	if (!j.is_object())
		return "not a JSON object";
	long long value = 0;
	if (!integer_in(j, "started", 0, STARTED_MAX, value))
		return out_of_range("started");
	last.started = static_cast<time_t>(value);
	if (!integer_in(j, "asked_seconds", 0, SECONDS_MAX, value))
		return out_of_range("asked_seconds");
	last.asked_seconds = static_cast<long>(value);
	WakeReport& woke = last.woke;
	woke.slept = true;
	const auto slept = j.find("slept_seconds");
	if (slept == j.end() || !slept->is_number() || !(slept->get<double>() >= 0 && slept->get<double>() <= SLEPT_MAX))
		return out_of_range("slept_seconds");
	woke.slept_seconds = slept->get<double>();
	const auto by = j.find("woken_by");
	if (by == j.end() || !(by->is_null() || by->is_string()))
		return out_of_range("woken_by");
	if (by->is_string()) {
		const auto& name = by->get_ref<const std::string&>();
		const auto known = std::find_if(std::begin(WAKEUP_SOURCES), std::end(WAKEUP_SOURCES),
			[&name](const wakeup_src& src) { return name == src.name; });
		if (known == std::end(WAKEUP_SOURCES))
			return out_of_range("woken_by");
		woke.woken_by = name;
	}
	const auto irq = j.find("wake_irq");
	if (irq == j.end())
		return out_of_range("wake_irq");
	if (!irq->is_null()) {
		if (!integer_in(j, "wake_irq", 0, IRQ_MAX, value))
			return out_of_range("wake_irq");
		woke.wake_irq = static_cast<long>(value);
	}
	const auto what = j.find("what");
	if (what == j.end() || !what->is_string() || what->get_ref<const std::string&>().empty() ||
	    what->get_ref<const std::string&>().size() > WHAT_MAX)
		return out_of_range("what");
	woke.what = what->get<std::string>();
	return "";
}

// The counts from their kept value.  A transition or outcome the file
// does not name was never counted (an older utility's file); one it names
// must be a count.
std::string parse_counts(const json& j, TransitionCounts& counts)
{
	counts = {};
	if (!j.is_object())
		return "not a JSON object";
	for (size_t t = 0; t < std::size(TRANSITIONS); t++) {
		const auto transition = j.find(TRANSITIONS[t]);
		if (transition == j.end())
			continue;
		if (!transition->is_object())
			return out_of_range(TRANSITIONS[t]);
		for (size_t o = 0; o < std::size(OUTCOMES); o++) {
			if (!transition->contains(OUTCOMES[o]))
				continue;
			long long value = 0;
			if (!integer_in(*transition, OUTCOMES[o], 0, LONG_MAX, value))
				return std::string("\"") + TRANSITIONS[t] + "\"." + out_of_range(OUTCOMES[o]);
			counts[t][o] = static_cast<long>(value);
		}
	}
	return "";
}

void warn_unread(const char* path, const std::string& fault)
{
	fprintf(platform().err(), "Warning: cannot read %s: %s; it is not shown\n", path, fault.c_str());
}

// Writes `value` whole at `path`, durably.  A file there that could not be
// read is first set aside as PATH.bad, so replacing it loses no trace of
// it.  0, or -errno after a warning; nothing at all when the directory is
// missing, as on a board without the package's directory.
int keep_json(const char* path, const KeptFile& before, const json& value)
{
	Platform& p = platform();
	if (before.present && !before.fault.empty()) {
		const std::string aside = std::string(path) + ".bad";
		if (p.rename(path, aside.c_str()) == 0)
			fprintf(p.err(), "Warning: cannot read %s: %s; set aside as %s\n", path, before.fault.c_str(),
				aside.c_str());
	}
	// Outside text (an interrupt's name) may be anything: what is not
	// UTF-8 is kept as U+FFFD rather than ending the run.
	const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
	// As the record: read by `info` of any user.
	const int r = write_whole_file(path, text, Storage::persistent, 0644);
	if (r == -ENOENT && p.access(PATH_STATE_DIR, F_OK) != 0)
		return r;
	if (r < 0)
		fprintf(p.err(), "Warning: cannot keep %s: %s\n", path, strerror(-r));
	return r;
}

}  // namespace

int keep_last_standby(const LastStandby& last)
{
	KeptFile before = read_kept(PATH_LAST_STANDBY);
	if (LastStandby unused; before.fault.empty())
		before.fault = parse_last_standby(value_of(before), unused);
	return keep_json(PATH_LAST_STANDBY, before, json{
		{"started", static_cast<long long>(last.started)},
		{"asked_seconds", last.asked_seconds},
		{"slept_seconds", last.woke.slept_seconds},
		{"woken_by", last.woke.woken_by ? json(*last.woke.woken_by) : json(nullptr)},
		{"wake_irq", last.woke.wake_irq ? json(*last.woke.wake_irq) : json(nullptr)},
		{"what", last.woke.what},
	});
}

std::optional<LastStandby> read_last_standby()
{
	KeptFile kept = read_kept(PATH_LAST_STANDBY);
	LastStandby last;
	if (kept.fault.empty())
		kept.fault = parse_last_standby(value_of(kept), last);
	if (!kept.present)
		return std::nullopt;
	if (!kept.fault.empty()) {
		warn_unread(PATH_LAST_STANDBY, kept.fault);
		return std::nullopt;
	}
	return last;
}

std::optional<TransitionCounts> read_counts()
{
	KeptFile kept = read_kept(PATH_COUNTS);
	TransitionCounts counts{};
	if (kept.fault.empty())
		kept.fault = parse_counts(value_of(kept), counts);
	if (kept.present && !kept.fault.empty()) {
		warn_unread(PATH_COUNTS, kept.fault);
		return std::nullopt;
	}
	return counts;
}

int count_outcome(const std::string& transition, const std::string& outcome)
{
	const auto t = std::find(std::begin(TRANSITIONS), std::end(TRANSITIONS), transition);
	const auto o = std::find(std::begin(OUTCOMES), std::end(OUTCOMES), outcome);
	if (t == std::end(TRANSITIONS) || o == std::end(OUTCOMES))
		return -EINVAL;
	KeptFile kept = read_kept(PATH_COUNTS);
	TransitionCounts counts{};
	if (kept.fault.empty())
		kept.fault = parse_counts(value_of(kept), counts);
	if (!kept.fault.empty())
		counts = {};
	// A count at its largest stays there rather than wrapping round.
	long& count = counts[t - std::begin(TRANSITIONS)][o - std::begin(OUTCOMES)];
	if (count < LONG_MAX)
		count++;
	json j = json::object();
	for (size_t i = 0; i < counts.size(); i++)
		for (size_t k = 0; k < counts[i].size(); k++)
			j[TRANSITIONS[i]][OUTCOMES[k]] = counts[i][k];
	return keep_json(PATH_COUNTS, kept, j);
}

const char* outcome_of(int result, bool stopped)
{
	if (result == 0)
		return "done";
	if (result == -EINTR && stopped)
		return "interrupted";
	if (result == -EALREADY || result == -ENODEV)
		return "refused";
	return "failed";
}

void count_transition(const pwr_control& ctl, int result)
{
	if (ctl.opts.dryrun)
		return;
	if (const char* transition = mode_key(ctl.opts.mode))
		(void)count_outcome(transition, outcome_of(result, stop_signal() != 0));
}

}  // namespace qz
