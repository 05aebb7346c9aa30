// SPDX-License-Identifier: Apache-2.0
// The transition record in /run and the stop signals.  See transition.h.
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

#include "qz/transition.h"

#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

namespace {

// The first line says whose record it is and its format's version: a
// record of another version is not read as this one.
constexpr const char* RECORD_HEADER = "qz-pwr-mgmt transition 1";
constexpr const char* RECORD_TEMP = "/run/qz-pwr-mgmt.transition.new";

// Longer than any record this utility writes: more is not ours.
constexpr size_t RECORD_MAX = size_t{64} * 1024;

volatile sig_atomic_t noted_signal = 0;

extern "C" void note_stop_signal(int sig)
{
	if (noted_signal == 0)
		noted_signal = sig;
}

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction saved_actions[3];

bool parse_effect(std::string_view effect)
{
	for (const char* plain : {"suspend-script", "wol", "qspi-off", "governor", "timer", "alarm", "sleep"})
		if (effect == plain)
			return true;
	if (effect.starts_with("stop ")) {
		const std::string_view n = effect.substr(5);
		return !n.empty() && n.size() < 4 && n.find_first_not_of("0123456789") == std::string_view::npos;
	}
	if (effect.starts_with("off ")) {
		for (const periph_desc& d : PERIPH_TABLE)
			if (effect.substr(4) == d.token)
				return true;
	}
	return false;
}

// One line "KEY VALUE" of the record into `record`: false for anything
// this version does not write.
bool parse_line(const std::string& line, transition_record& record)
{
	const size_t blank = line.find(' ');
	if (blank == std::string::npos)
		return false;
	const std::string key = line.substr(0, blank);
	const std::string value = line.substr(blank + 1);
	if (key == "mode") {
		record.mode = mode_from_name(value.c_str());
		return record.mode != MODE_NONE;
	}
	if (key == "seconds") {
		if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos)
			return false;
		record.seconds = std::stoll(value);
		return true;
	}
	if (key == "dry-run") {
		record.dryrun = value == "1";
		return value == "0" || value == "1";
	}
	if (key == "governor") {
		record.governor = value == "-" ? "" : value;
		return value.find(' ') == std::string::npos;
	}
	if (key == "unit") {
		const size_t sep = value.find(' ');
		if (sep == std::string::npos || sep == 0)
			return false;
		const std::string state = value.substr(sep + 1);
		record.units.emplace_back(value.substr(0, sep), state == "-" ? "" : state);
		return true;
	}
	if (key == "did" && parse_effect(value)) {
		record.effects.push_back(value);
		return true;
	}
	return false;
}

}  // namespace

bool transition_record::has(const std::string& effect) const
{
	for (const std::string& e : effects)
		if (e == effect)
			return true;
	return false;
}

const char* transition_mode_name(uint32_t mode)
{
	switch (mode) {
	case MODE_ACTIVE: return "Active";
	case MODE_CONSERVATION: return "Conservation";
	case MODE_STANDBY: return "Standby";
	default: return nullptr;
	}
}

RecordState read_transition(transition_record& record)
{
	Platform& p = platform();
	if (p.access(PATH_TRANSITION, F_OK) != 0 && errno == ENOENT)
		return RecordState::none;
	const UniqueFile f(p.fopen(PATH_TRANSITION, "r"));
	if (!f)
		return RecordState::unreadable;
	std::string text;
	char buf[PWR_BUF];
	size_t n = 0;
	while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0 && text.size() <= RECORD_MAX)
		text.append(buf, n);
	const bool read_error = ferror(f.get()) != 0;
	if (read_error || text.size() > RECORD_MAX || !text.ends_with('\n'))
		return RecordState::unreadable;

	transition_record read;
	size_t at = 0;
	bool first = true;
	bool ended = false;
	while (at < text.size()) {
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		at = end + 1;
		if (first) {
			if (line != RECORD_HEADER)
				return RecordState::unreadable;
			first = false;
		} else if (line == "end")
			ended = true;
		else if (ended || !parse_line(line, read))
			return RecordState::unreadable;
	}
	// A record is written whole and ends with its "end" line: one without
	// it was cut short, and one without a mode names no transition.
	if (!ended || read.mode == MODE_NONE)
		return RecordState::unreadable;
	record = read;
	return RecordState::found;
}

int write_transition(const transition_record& record)
{
	Platform& p = platform();
	UniqueFile out(p.fopen(RECORD_TEMP, "w"));
	if (!out)
		return -errno;
	FILE* f = out.get();
	fprintf(f, "%s\n", RECORD_HEADER);
	fprintf(f, "mode %s\n", mode_key(record.mode));
	fprintf(f, "seconds %lld\n", static_cast<long long>(record.seconds));
	fprintf(f, "dry-run %d\n", record.dryrun ? 1 : 0);
	fprintf(f, "governor %s\n", record.governor.empty() ? "-" : record.governor.c_str());
	for (const auto& [unit, state] : record.units)
		fprintf(f, "unit %s %s\n", unit.c_str(), state.empty() ? "-" : state.c_str());
	for (const std::string& effect : record.effects)
		fprintf(f, "did %s\n", effect.c_str());
	fprintf(f, "end\n");
	if (const int r = close_attribute(std::move(out)); r < 0)
		return r;
	if (p.rename(RECORD_TEMP, PATH_TRANSITION) != 0)
		return -errno;
	return 0;
}

int remove_transition()
{
	Platform& p = platform();
	int result = 0;
	if (p.unlink(PATH_TRANSITION) != 0 && errno != ENOENT)
		result = -errno;
	if (p.access(RECORD_TEMP, F_OK) == 0 && p.unlink(RECORD_TEMP) != 0 && result == 0)
		result = -errno;
	return result;
}

StopSignals::StopSignals()
{
	noted_signal = 0;
	struct sigaction note{};
	note.sa_handler = note_stop_signal;
	sigemptyset(&note.sa_mask);
	// Interrupted waits and reads are retried: the step in progress runs
	// to its end, and only then is the signal looked at.
	note.sa_flags = SA_RESTART;
	for (size_t i = 0; i < std::size(STOP_SIGNALS); i++) {
		sigaction(STOP_SIGNALS[i], &note, &saved_actions[i]);
		// A signal the utility was started with ignored (a background job
		// of a script, nohup) stays ignored.
		if (saved_actions[i].sa_handler == SIG_IGN)
			sigaction(STOP_SIGNALS[i], &saved_actions[i], nullptr);
	}
}

StopSignals::~StopSignals()
{
	for (size_t i = 0; i < std::size(STOP_SIGNALS); i++)
		sigaction(STOP_SIGNALS[i], &saved_actions[i], nullptr);
}

int stop_signal()
{
	return noted_signal;
}

const char* stop_signal_name(int sig)
{
	switch (sig) {
	case SIGTERM: return "SIGTERM";
	case SIGHUP: return "SIGHUP";
	case SIGINT: return "SIGINT";
	default: return "a signal";
	}
}

}  // namespace qz
