// SPDX-License-Identifier: Apache-2.0
// The configured units, the user scripts, the CPU governor and the wake-up
// timer.  See units.h.
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qz/units.h"

#include "qz/helpers.h"
#include "qz/platform.h"
#include "qz/printable.h"

namespace qz {

namespace {

constexpr const char* WAKEUP_UNIT = "qz-pwr-wakeup";
constexpr const char* WAKEUP_TIMER = "qz-pwr-wakeup.timer";
// A unit entry is one line of the configuration: a tab separates its words
// as a blank does.
constexpr std::string_view UNIT_BLANKS = " \t";

// The timer is ordered before the service it starts, so a plain stop of it
// waits for any stop of that service in progress.  When systemd is stopping
// the timer's service, the run in it is what that stop waits for: the
// ordering is ignored, and the timer stops at once, as it does otherwise.
Argv stop_timer_argv()
{
	return {"systemctl", "stop", "--job-mode=ignore-dependencies", WAKEUP_TIMER};
}

bool timer_active()
{
	return run_cmd({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}) == 0;
}

int stop_timer()
{
	if (run_cmd(stop_timer_argv()) != 0) {
		fprintf(platform().err(), "Failed to stop %s\n", WAKEUP_TIMER);
		return -EPROTO;
	}
	return 0;
}

}  // namespace

std::vector<std::string> unit_words(const std::string& entry)
{
	return words_of(entry, UNIT_BLANKS);
}

int run_unit_command(bool start, const std::string& shown, const std::vector<std::string>& units)
{
	Platform& p = platform();
	// The entry is the configuration's, or a record's: shown printable.
	const std::string entry = printable(shown);
	fprintf(p.out(), start ? "Start %s systemd.\n" : "Stop %s systemd.\n", entry.c_str());
	Argv argv = {"systemctl", start ? "start" : "stop"};
	argv.insert(argv.end(), units.begin(), units.end());
	if (run_cmd(argv) != 0) {
		fprintf(p.err(), start ? "Failed to start systemd %s.\n" : "Failed to stop systemd %s.\n", entry.c_str());
		return -EPROTO;
	}
	return 0;
}

int run_unit_entry(bool start, const std::string& entry)
{
	return run_unit_command(start, entry, unit_words(entry));
}

int units_start_all(const std::vector<std::string>& entries)
{
	// One unit that cannot start keeps none of the others stopped.
	int result = 0;
	for (size_t i = entries.size(); i-- > 0;)
		if (const int r = run_unit_entry(true, entries[i]); r < 0 && result == 0)
			result = r;
	return result;
}

std::vector<UnitState> query_units(const std::vector<std::string>& entries)
{
	std::vector<UnitState> units;
	Argv argv = {"systemctl", "is-active"};
	for (const std::string& entry : entries)
		for (std::string& word : unit_words(entry)) {
			argv.push_back(word);
			units.emplace_back(std::move(word), "");
		}
	if (units.empty())
		return units;
	UniquePipe pipe(platform().popen(argv, false));
	if (!pipe)
		return units;
	char line[PWR_BUF];
	for (auto& [unit, state] : units) {
		if (!read_line(line, sizeof(line), pipe.get()))
			break;
		state = without_newline(line);
		if (state.find(' ') != std::string::npos)
			state.clear();
	}
	// Read to the end first: its status says only whether all are active.
	while (read_line(line, sizeof(line), pipe.get()))
		;
	static_cast<void>(pipe.close());
	return units;
}

int run_user_script(const char* path, const char* which)
{
	const int rc = run_script(path);
	if (rc != 0) {
		fprintf(platform().err(), "Failed to run %s script. rc=%d\n", which, rc);
		return -EPROTO;
	}
	return 0;
}

int write_governor(const char* name)
{
	int error = 0;
	UniqueFile f = open_for_writing(PATH_GOVERNOR, error);
	if (!f)
		return error;
	// Written as given: the kernel refuses a governor it does not offer.
	if (const int written = write_and_close(std::move(f), name); written < 0) {
		report_path_error("write error", PATH_GOVERNOR, -written);
		return written;
	}
	return 0;
}

int set_cpufreq_policy(Mode mode, const pwr_config& conf)
{
	if (mode != MODE_ACTIVE && mode != MODE_CONSERVATION)
		return -EINVAL;
	return write_governor(mode == MODE_ACTIVE ? GOVERNOR_ACTIVE : conf.governor.c_str());
}

std::string governor_now()
{
	const AttributeLine governor = read_attribute(PATH_GOVERNOR);
	if (!governor.line || governor.line->find(' ') != std::string::npos)
		return "";
	return *governor.line;
}

int start_wakeup_timer(int64_t seconds)
{
	char on_active[64];
	snprintf(on_active, sizeof(on_active), "--on-active=%ld", static_cast<long>(seconds));
	char unit[64];
	snprintf(unit, sizeof(unit), "--unit=%s", WAKEUP_UNIT);
	// systemd stopping the timer's service signals the utility alone, so
	// the way to Active it is on finishes its program in progress.
	const Argv timer = {"systemd-run", unit, "--quiet", "--collect", "--property=KillMode=mixed", on_active, PROG_NAME,
		"set", "-m", "active"};
	// systemd refuses a timer whose name is loaded: a leftover one of an
	// earlier run, still pending, is stopped and ours made in its place.
	if (run_cmd(timer) != 0 &&
	    (!timer_active() || run_cmd(stop_timer_argv()) != 0 || run_cmd(timer) != 0)) {
		fprintf(platform().err(), "Failed to set wakeup systemd.timer\n");
		return -EPROTO;
	}
	return 0;
}

int stop_recorded_timer()
{
	if (timer_active())
		return stop_timer();
	// is-active said no, or failed: ours is stopped all the same.  One
	// already gone ("not loaded") counts as stopped.
	static_cast<void>(run_cmd(stop_timer_argv(), Output::discard));
	return 0;
}

int stop_wakeup_timer()
{
	// A wake-up timer has nothing left to do once the board is back.
	return timer_active() ? stop_timer() : 0;
}

}  // namespace qz
