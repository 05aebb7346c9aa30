// SPDX-License-Identifier: Apache-2.0
// The help texts as a user reads them: the usage, and each command's help.
#pragma once

namespace qz::sim {

// Holds the usage and the help of each command as constants, to the last blank and newline, for
// comparison with what the utility prints. The compiler joins the adjacent literals without adding
// anything, so every line break has to be written out. Being inline, the constants can be included
// by several test files and remain one definition. The usage opens with a title, while each
// command's help opens with an empty line.
inline constexpr char USAGE[] =
	"OLLIRA Power Management Command-line Utility\n\n"
	"Usage:\n"
	"  qz-pwr-mgmt [command]\n\n"
	"Available Commands:\n"
	"  info         Show current power mode.\n"
	"  set          Affect system performance and power usage.\n"
	"  wakeupctl    Control the wakeup sources.\n"
	"  verify       Check, changing nothing, that every mode can be entered and left.\n"
	"Flags:\n"
	" -n, --dry-run Does everything, but suspend.\n"
	" -h, --help    Display help for qz-pwr-mgmt.\n"
	" -v, --version Display version for qz-pwr-mgmt.\n"
	"     --json    Print info and the wakeupctl listing as JSON.\n"
	"     --prometheus Print info as Prometheus metrics.\n"
	"     --output FILE Write the metrics into FILE, whole.\n";

// Here --output appears only together with --prometheus, matching the usage, where it writes the
// metrics.
inline constexpr char HELP_INFO[] =
	"\nUsage:\n  qz-pwr-mgmt info\n\nAvailable Commands:\n  Show current power mode.\n    $ qz-pwr-mgmt info\n"
	"  Show it as one JSON object.\n    $ qz-pwr-mgmt info --json\n"
	"  Show it as Prometheus metrics, for node_exporter's textfile collector.\n"
	"    $ qz-pwr-mgmt info --prometheus\n"
	"  Write them into a file, whole, for the collector to read.\n"
	"    $ qz-pwr-mgmt info --prometheus --output <file>\n";

// The three mode words are the exact lower-case names that mode_from_name accepts. The --second
// examples cover conservation and standby, not active.
inline constexpr char HELP_SET[] =
	"\nUsage:\n  qz-pwr-mgmt set\n\nAvailable Commands:\n"
	"  Affect system power-saving policies.\n"
	"    $ qz-pwr-mgmt set --mode <active|conservation|standby>\n"
	"  Set power to conservation mode and wake up from Timer.\n"
	"    $ qz-pwr-mgmt set --mode conservation --second <second>\n"
	"  Set power to standby mode and wake up from RTC.\n"
	"    $ qz-pwr-mgmt set --mode standby --second <second>\n";

// Without an option the command lists the sources; --enable and --disable each take one <dev>.
inline constexpr char HELP_WAKEUPCTL[] =
	"\nUsage:\n  qz-pwr-mgmt wakeupctl\n\nAvailable Commands:\n"
	"  List all available wakeup sources.\n"
	"    $ qz-pwr-mgmt wakeupctl\n"
	"  List them as one JSON object.\n"
	"    $ qz-pwr-mgmt wakeupctl --json\n"
	"  Enable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --enable <dev>\n"
	"  Disable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --disable <dev>\n";

// The same layout as the other helps, ending in a newline.
inline constexpr char HELP_VERIFY[] =
	"\nUsage:\n  qz-pwr-mgmt verify\n\nAvailable Commands:\n"
	"  Check, changing nothing, what every mode needs; one line per check.\n"
	"    $ qz-pwr-mgmt verify\n"
	"  Show the checks as one JSON object.\n"
	"    $ qz-pwr-mgmt verify --json\n";

}  // namespace qz::sim
