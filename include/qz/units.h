// SPDX-License-Identifier: Apache-2.0
// The programs a transition runs: the configured systemd units, the user
// scripts, the CPU governor and the wake-up timer.
//
// Each returns 0 or a negative errno; a program that ran and said no gives
// -EPROTO.  Where a step prints, it prints its own one line, in the
// behaviour's words, before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qz/context.h"

namespace qz {

// A unit and the state systemctl gave it ("active", "inactive", ...; empty
// when systemctl printed no line for it).
using UnitState = std::pair<std::string, std::string>;

// The words of a configured unit entry ("a.service b.service"), split at
// blanks and tabs as a shell would split them, but never read as shell
// syntax and never cut.
std::vector<std::string> unit_words(const std::string& entry);
// Stops or starts `units` (each one argument of systemctl, in order) after
// "Stop <shown> systemd." or "Start <shown> systemd."; -EPROTO after
// "Failed to stop systemd <shown>." when systemctl fails.
[[nodiscard]] int run_unit_command(bool start, const std::string& shown, const std::vector<std::string>& units);
// One configured entry, shown as it is written.
[[nodiscard]] int run_unit_entry(bool start, const std::string& entry);
// Starts every entry, last first, each whatever the others did: the first
// failure's result.
[[nodiscard]] int units_start_all(const std::vector<std::string>& entries);
// Which of the entries' units are active now: ONE systemctl run for all of
// them, one line per unit in order; a unit with no line is unknown.
[[nodiscard]] std::vector<UnitState> query_units(const std::vector<std::string>& entries);
// Runs a user script (`which` is "suspend" or "resume"): 0, or -EPROTO after
// "Failed to run <which> script. rc=<status>".
[[nodiscard]] int run_user_script(const char* path, const char* which);

// Writes `name` to the CPU governor: 0, or -errno after "cannot open:
// <path>: <reason>" or "write error: <path>: <reason>".
[[nodiscard]] int write_governor(const char* name);
// The governor of `mode` ("performance" for Active, the configured one for
// Conservation), written: write_governor()'s result; -EINVAL, printing
// nothing, for another mode.
[[nodiscard]] int set_cpufreq_policy(Mode mode, const pwr_config& conf);
// The governor as the kernel shows it now; empty when it cannot be read.
[[nodiscard]] std::string governor_now();

// Makes the timer that runs `set -m active` after `seconds`: a leftover
// timer of an earlier run, still pending, is stopped and ours made in its
// place.  0, or -EPROTO after "Failed to set wakeup systemd.timer".
[[nodiscard]] int start_wakeup_timer(int64_t seconds);
// Stops the wake-up timer when it is there: 0, or -EPROTO after "Failed to
// stop <timer>".
[[nodiscard]] int stop_wakeup_timer();
// Stops the wake-up timer a record names: as stop_wakeup_timer() while
// systemd calls it active; otherwise stopped whatever is-active said (a
// query that failed must not leave it pending), one already gone counting
// as stopped.
[[nodiscard]] int stop_recorded_timer();

}  // namespace qz
