// SPDX-License-Identifier: Apache-2.0
// The last Standby cycle and the transitions' counts, kept in
// /var/lib/qz-pwr-mgmt.  See standby_log.h.
#include "qz/standby_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "qz/helpers.h"
#include "qz/platform.h"
#include "qz/stop_signals.h"

namespace qz {

namespace {

using json = nlohmann::ordered_json;

// The most either file holds is a few hundred bytes.
constexpr size_t KEPT_MAX = size_t{64} * 1024;

// The whole file as JSON; a discarded value when it is missing, is no
// regular file of a kept file's size or does not parse.
json read_json(const char* path)
{
	std::string text;
	if (read_regular_file(path, KEPT_MAX, text) < 0)
		return json(json::value_t::discarded);
	return json::parse(text, nullptr, false);
}

// Writes `value` whole at `path`: a temporary file beside it, then the
// rename.  0, or -errno after a warning; nothing at all when the
// directory is missing, as on a board without the package's directory.
int keep_json(const char* path, const json& value)
{
	Platform& p = platform();
	const std::string temp = std::string(path) + ".new";
	UniqueFile out(p.fopen(temp.c_str(), "w"));
	int r = 0;
	if (!out) {
		r = -errno;
		if (r == -ENOENT && p.access(PATH_STATE_DIR, F_OK) != 0)
			return r;
	} else {
		fprintf(out.get(), "%s\n", value.dump().c_str());
		r = close_written(std::move(out));
		if (r == 0 && p.rename(temp.c_str(), path) != 0)
			r = -errno;
	}
	if (r < 0)
		fprintf(p.err(), "Warning: cannot keep %s: %s\n", path, strerror(-r));
	return r;
}

}  // namespace

int keep_last_standby(const LastStandby& last)
{
	return keep_json(PATH_LAST_STANDBY, json{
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
	const json j = read_json(PATH_LAST_STANDBY);
	if (!j.is_object())
		return std::nullopt;
	try {
		LastStandby last;
		last.started = static_cast<time_t>(j.at("started").get<long long>());
		last.asked_seconds = j.at("asked_seconds").get<long>();
		WakeReport& woke = last.woke;
		woke.slept = true;
		woke.slept_seconds = j.at("slept_seconds").get<double>();
		if (!j.at("woken_by").is_null())
			woke.woken_by = j.at("woken_by").get<std::string>();
		if (!j.at("wake_irq").is_null())
			woke.wake_irq = j.at("wake_irq").get<long>();
		woke.what = j.at("what").get<std::string>();
		return last;
	} catch (const json::exception&) {
		return std::nullopt;
	}
}

TransitionCounts read_counts()
{
	const json j = read_json(PATH_COUNTS);
	TransitionCounts counts{};
	for (size_t t = 0; t < counts.size(); t++)
		for (size_t o = 0; o < counts[t].size(); o++) {
			const char* tk = TRANSITIONS[t];
			const char* ok = OUTCOMES[o];
			if (j.is_object() && j.contains(tk) && j[tk].is_object() && j[tk].contains(ok) &&
			    j[tk][ok].is_number_integer() && j[tk][ok].get<long>() >= 0)
				counts[t][o] = j[tk][ok].get<long>();
		}
	return counts;
}

int count_outcome(const std::string& transition, const std::string& outcome)
{
	const auto t = std::find(std::begin(TRANSITIONS), std::end(TRANSITIONS), transition);
	const auto o = std::find(std::begin(OUTCOMES), std::end(OUTCOMES), outcome);
	if (t == std::end(TRANSITIONS) || o == std::end(OUTCOMES))
		return -EINVAL;
	TransitionCounts counts = read_counts();
	counts[t - std::begin(TRANSITIONS)][o - std::begin(OUTCOMES)]++;
	json j = json::object();
	for (size_t i = 0; i < counts.size(); i++)
		for (size_t k = 0; k < counts[i].size(); k++)
			j[TRANSITIONS[i]][OUTCOMES[k]] = counts[i][k];
	return keep_json(PATH_COUNTS, j);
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
