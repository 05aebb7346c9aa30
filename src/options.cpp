// SPDX-License-Identifier: Apache-2.0
// The command line: the command table, the option loop with its exclusion
// table, and the help texts.
#include "qz/options.h"

#include <getopt.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qz/modes.h"
#include "qz/platform.h"
#include "qz/status.h"
#include "qz/verify.h"
#include "qz/version.h"

namespace qz {

namespace {

// The leading "-" hands every word that is no option back in order (as
// letter 1) instead of permuting them to the end.  Without it,
// POSIXLY_CORRECT in the environment would stop the parser at the command
// word and every option after it would be silently ignored.
const char SHORT_OPTIONS[] = "-" PWR_SHORT_OPTIONS;
// Options without a short letter take values above every character.
constexpr int OPT_JSON = 256;
constexpr int OPT_PROMETHEUS = 257;
constexpr int OPT_OUTPUT = 258;
constexpr int OPT_LAST = OPT_OUTPUT;

}  // namespace

const option PWR_LONG_OPTIONS[] = {
	{"mode", required_argument, nullptr, 'm'},
	{"seconds", required_argument, nullptr, 's'},
	{"enable", required_argument, nullptr, 'e'},
	{"disable", required_argument, nullptr, 'd'},
	{"dry-run", no_argument, nullptr, 'n'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'v'},
	{"json", no_argument, nullptr, OPT_JSON},
	{"prometheus", no_argument, nullptr, OPT_PROMETHEUS},
	{"output", required_argument, nullptr, OPT_OUTPUT},
	{nullptr, 0, nullptr, 0},
};

namespace {

// Groups of options that exclude each other: letters in ascending order, a
// row ends at 0, rows in ascending order of their first letter, and an
// all-zero row ends the table.
constexpr int EXCL_ROW = 16;
const int OPT_EXCL[][EXCL_ROW] = {
	{'d', 'e'},
	{'h', 'v'},
	{OPT_JSON, OPT_PROMETHEUS},
	{0},
};
constexpr size_t EXCL_ROWS = sizeof(OPT_EXCL) / sizeof(OPT_EXCL[0]);

// Options that mean something only beside another: each row an option and
// the one it needs, wherever on the line either stands; a row of 0 ends
// the table.
const int OPT_NEEDS[][2] = {
	{OPT_OUTPUT, OPT_PROMETHEUS},
	{0},
};

// The help texts, all here: the usage of the utility, then each command's.
const char USAGE[] =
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

const char HELP_INFO[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt info\n"
	"\n"
	"Available Commands:\n"
	"  Show current power mode.\n"
	"    $ qz-pwr-mgmt info\n"
	"  Show it as one JSON object.\n"
	"    $ qz-pwr-mgmt info --json\n"
	"  Show it as Prometheus metrics, for node_exporter's textfile collector.\n"
	"    $ qz-pwr-mgmt info --prometheus\n"
	"  Write them into a file, whole, for the collector to read.\n"
	"    $ qz-pwr-mgmt info --prometheus --output <file>\n";

const char HELP_SET[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt set\n"
	"\n"
	"Available Commands:\n"
	"  Affect system power-saving policies.\n"
	"    $ qz-pwr-mgmt set --mode <active|conservation|standby>\n"
	"  Set power to conservation mode and wake up from Timer.\n"
	"    $ qz-pwr-mgmt set --mode conservation --second <second>\n"
	"  Set power to standby mode and wake up from RTC.\n"
	"    $ qz-pwr-mgmt set --mode standby --second <second>\n";

const char HELP_WAKEUPCTL[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt wakeupctl\n"
	"\n"
	"Available Commands:\n"
	"  List all available wakeup sources.\n"
	"    $ qz-pwr-mgmt wakeupctl\n"
	"  List them as one JSON object.\n"
	"    $ qz-pwr-mgmt wakeupctl --json\n"
	"  Enable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --enable <dev>\n"
	"  Disable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --disable <dev>\n";

const char HELP_VERIFY[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt verify\n"
	"\n"
	"Available Commands:\n"
	"  Check, changing nothing, what every mode needs; one line per check.\n"
	"    $ qz-pwr-mgmt verify\n"
	"  Show the checks as one JSON object.\n"
	"    $ qz-pwr-mgmt verify --json\n";

bool never(const pwr_options&)
{
	return false;
}

bool always(const pwr_options&)
{
	return true;
}

bool names_a_source(const pwr_options& opts)
{
	return wakeupctl_changes_board(opts);
}

const pwr_cmd PWR_COMMANDS[] = {
	{"info", opm_info, HELP_INFO, never, false},
	{"set", cmd_set, HELP_SET, always, true},
	{"wakeupctl", cmd_wakeupctl, HELP_WAKEUPCTL, names_a_source, false},
	{"verify", cmd_verify, HELP_VERIFY, never, false},
};

const char* long_name(int letter)
{
	for (const option* o = PWR_LONG_OPTIONS; o->name; o++)
		if (o->val == letter)
			return o->name;
	return nullptr;
}

// Returns false, after the conflict message, when `c` belongs to a group of
// which another option was already given.
bool check_exclusive(int c, int seen[EXCL_ROWS])
{
	for (size_t row = 0; row < EXCL_ROWS && OPT_EXCL[row][0] && OPT_EXCL[row][0] <= c; row++) {
		for (int i = 0; i < EXCL_ROW && OPT_EXCL[row][i] && OPT_EXCL[row][i] <= c; i++) {
			if (OPT_EXCL[row][i] != c)
				continue;
			if (seen[row] == 0)
				seen[row] = c;
			else if (seen[row] != c) {
				FILE* err = platform().err();
				fprintf(err, "%s: mutually exclusive arguments:", PROG_NAME);
				for (int j = 0; j < EXCL_ROW - 1 && OPT_EXCL[row][j]; j++)
					if (const char* name = long_name(OPT_EXCL[row][j]))
						fprintf(err, " --%s", name);
				fprintf(err, "\n");
				return false;
			}
		}
	}
	return true;
}

// Returns false, after its message, when an option was given without the
// one it needs.
bool check_needs(const std::bitset<OPT_LAST + 1>& given)
{
	for (const auto& row : OPT_NEEDS) {
		if (row[0] == 0)
			break;
		if (given[static_cast<size_t>(row[0])] && !given[static_cast<size_t>(row[1])]) {
			fprintf(platform().err(), "%s: argument --%s needs --%s\n", PROG_NAME, long_name(row[0]),
				long_name(row[1]));
			return false;
		}
	}
	return true;
}

// glibc's parser writes its diagnostics to `stderr` itself.  While it runs,
// `stderr` is the platform's error stream, so the text that reaches the user
// is glibc's own, for every argument vector, on the board and in a test.
class ParserDiagnostics {
public:
	ParserDiagnostics() : saved_(stderr) { stderr = platform().err(); }
	ParserDiagnostics(const ParserDiagnostics&) = delete;
	ParserDiagnostics& operator=(const ParserDiagnostics&) = delete;
	~ParserDiagnostics() { stderr = saved_; }

private:
	FILE* saved_;
};

}  // namespace

const pwr_cmd* find_command(const char* word)
{
	for (const pwr_cmd& c : PWR_COMMANDS)
		if (strcmp(word, c.name) == 0)
			return &c;
	return nullptr;
}

void print_usage()
{
	fputs(USAGE, platform().out());
}

OptionsEnd parse_options(pwr_control* ctl, const pwr_cmd* cmd, int argc, char** argv)
{
	Platform& p = platform();
	int seen[EXCL_ROWS] = {};
	std::bitset<OPT_LAST + 1> given;

	optind = 0;  // a full restart of the parser, for every run in one process
	opterr = 1;
	for (;;) {
		int c = 0;
		{
			const ParserDiagnostics diagnostics;
			c = getopt_long(argc, argv, SHORT_OPTIONS, PWR_LONG_OPTIONS, nullptr);
		}
		if (c == -1)
			return check_needs(given) ? OptionsEnd::go_on : OptionsEnd::bad;
		if (c == 1)
			continue;  // a word that is no option, the command word among them
		if (!check_exclusive(c, seen))
			return OptionsEnd::bad;
		if (c > 0 && c <= OPT_LAST)
			given[static_cast<size_t>(c)] = true;

		switch (c) {
		case 'm':
			ctl->opts.mode = mode_from_name(optarg);
			if (ctl->opts.mode == MODE_NONE) {
				fprintf(p.err(), "unrecognized power mode '%s'\n", optarg);
				return OptionsEnd::bad;
			}
			if (ctl->opts.mode == MODE_STANDBY && !offers_standby(ctl->board)) {
				fprintf(p.err(), "unsupported power mode '%s'\n", optarg);
				return OptionsEnd::bad;
			}
			break;
		case 's': {
			const long value = strtol(optarg, nullptr, 10);
			if (value < SECONDS_MIN || value > SECONDS_MAX) {
				fprintf(p.err(), "invalid seconds argument\n");
				return OptionsEnd::bad;
			}
			ctl->opts.seconds = value;
			break;
		}
		case 'e':
			ctl->opts.enable_dev = optarg;
			break;
		case 'd':
			ctl->opts.disable_dev = optarg;
			break;
		case 'n':
			ctl->opts.dryrun = true;
			break;
		case OPT_JSON:
			ctl->opts.json = true;
			break;
		case OPT_PROMETHEUS:
			ctl->opts.prometheus = true;
			break;
		case OPT_OUTPUT: {
			// A name that is no file's would make the temporary name
			// beside it another file's (".new", "DIR/.new").
			const std::string_view name(optarg);
			if (name.empty() || name.back() == '/') {
				fprintf(p.err(), "invalid output argument\n");
				return OptionsEnd::bad;
			}
			ctl->opts.output = optarg;
			break;
		}
		case 'h':
			fputs(cmd ? cmd->help : USAGE, p.out());
			return OptionsEnd::done;
		case 'v':
			fprintf(p.out(), "%s version %s\n", PROG_VERSION_NAME, PROG_VERSION);
			return OptionsEnd::done;
		default:
			// The parser has said what was wrong.
			fprintf(p.err(), "Try '%s --help' for more information.\n", PROG_NAME);
			return OptionsEnd::bad;
		}
	}
}

}  // namespace qz
