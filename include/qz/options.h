// SPDX-License-Identifier: Apache-2.0
// The command line: the command table, the option loop and the help texts.
#pragma once

#include "qz/context.h"

struct option;

namespace qz {

// The option table: each long option returns its short letter.  Exported
// so that a test can hold glibc's own diagnostics for the same table
// against what a run prints.
#define PWR_SHORT_OPTIONS "d:e:hm:ns:v"

// The range of --seconds: the shortest wait a timer or the RTC alarm is set
// for, and the longest (ten days).  A kept cycle asked for more is not ours.
constexpr long SECONDS_MIN = 30;
constexpr long SECONDS_MAX = 864000;
extern const ::option PWR_LONG_OPTIONS[];

// A command word and what a run of it needs.
struct pwr_cmd {
	const char* name;
	int (*handler)(pwr_control* ctl);
	const char* help;
	// Whether the run changes the board, given its options: such a run
	// holds the run lock.
	bool (*changes_board)(const pwr_options& opts);
	// Whether such a run is refused when a run holding the lock started
	// it.  One wake-up source changed from a suspend script is a step of
	// the holder's own transition; a whole transition inside another is
	// not, and would run its scripts and units under the first one's feet.
	bool refused_when_nested;
};

// The command `word` names, or nullptr.
const pwr_cmd* find_command(const char* word);

// The utility's usage on standard output.
void print_usage();

// Where the option loop leaves a run.
enum class OptionsEnd {
	go_on,  // the options are in `ctl->opts`
	done,   // help or the version was printed: the run ends well
	bad,    // a bad option or value, after its message
};

// Reads the options of `argv` into `ctl->opts` (the probes have filled
// `ctl->board`, which says whether Standby is offered) for the command
// `cmd` (nullptr before any command word), printing help, the version and
// every diagnostic itself.
[[nodiscard]] OptionsEnd parse_options(pwr_control* ctl, const pwr_cmd* cmd, int argc, char** argv);

}  // namespace qz
