// SPDX-License-Identifier: Apache-2.0
// What the utility keeps between runs in /var/lib/qz-pwr-mgmt: the last
// Standby cycle and the count of each transition's outcomes since
// installation.  Both are written whole and on storage before the run
// ends (write_whole_file), read on no trust (every value in the range of
// the schema of `info --json`), and neither ever fails a transition.
#pragma once

#include <ctime>
#include <iterator>
#include <array>
#include <optional>
#include <string>

#include "qz/context.h"
#include "qz/wake_report.h"

namespace qz {

constexpr const char* PATH_STATE_DIR = "/var/lib/qz-pwr-mgmt";
constexpr const char* PATH_LAST_STANDBY = "/var/lib/qz-pwr-mgmt/last-standby.json";
constexpr const char* PATH_COUNTS = "/var/lib/qz-pwr-mgmt/transitions.json";

struct LastStandby {
	time_t started = 0;  // the system time at the sleep write
	long asked_seconds = 0;
	WakeReport woke;     // as the run reported it; it slept
	bool operator==(const LastStandby&) const = default;
};

// Keeps `last`: 0, or -errno after a warning.  A missing directory (the
// package is not installed) keeps nothing and says nothing.
int keep_last_standby(const LastStandby& last);
// The last cycle kept; none when there is none or it cannot be read.
std::optional<LastStandby> read_last_standby();

// The transitions counted, and the outcomes each is counted by.
constexpr const char* const TRANSITIONS[] = {"active", "conservation", "standby"};
constexpr const char* const OUTCOMES[] = {"done", "failed", "interrupted", "refused"};
// The count of each transition's outcome, both in the orders above.  Plain
// arrays: a std::map here would cost every transition its tree's code
// pages, about 128 KB of resident memory.
using TransitionCounts = std::array<std::array<long, std::size(OUTCOMES)>, std::size(TRANSITIONS)>;

// Adds one to `transition`'s `outcome`: 0, or -errno after a warning, as
// keep_last_standby().
int count_outcome(const std::string& transition, const std::string& outcome);
// The counts kept, every transition and outcome present (0 when never
// counted, all 0 when there is no file yet); none, after a warning, when
// the file cannot be read.
std::optional<TransitionCounts> read_counts();

// The outcome a transition's result stands for: 0 done, -EINTR with a stop
// signal interrupted, -EALREADY and -ENODEV (nothing changed) refused,
// anything else failed.
const char* outcome_of(int result, bool stopped);

// Counts the outcome of the transition `ctl` asked for, `result` as its
// recipe gave it; a dry run changes nothing and is not counted.
void count_transition(const pwr_control& ctl, int result);

}  // namespace qz
