// SPDX-License-Identifier: Apache-2.0
// Start-up of one run: the model check, the configuration, the command word,
// the probes of the board's present state and the option loop, then the
// handler of the chosen command.
#include <getopt.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <ini.h>

#include "qz/startup.h"

#include "qz/config.h"
#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/lock_file.h"
#include "qz/modes.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/status.h"
#include "qz/version.h"

namespace qz {

namespace {

constexpr int EXIT_BAD = 1;
constexpr const char* UNSUPPORTED = "Ollira Power Manager does not support this device";

// The leading "-" hands every word that is no option back in order (as
// letter 1) instead of permuting them to the end.  Without it,
// POSIXLY_CORRECT in the environment would stop the parser at the command
// word and every option after it would be silently ignored.
const char SHORT_OPTIONS[] = "-" PWR_SHORT_OPTIONS;
// Options without a short letter take values above every character.
constexpr int OPT_JSON = 256;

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
	{0},
};
constexpr size_t EXCL_ROWS = sizeof(OPT_EXCL) / sizeof(OPT_EXCL[0]);

// The help texts, all here: the usage of the utility, then each command's.
const char USAGE[] =
	"OLLIRA Power Management Command-line Utility\n\n"
	"Usage:\n"
	"  qz-pwr-mgmt [command]\n\n"
	"Available Commands:\n"
	"  info         Show current power mode.\n"
	"  set          Affect system performance and power usage.\n"
	"  wakeupctl    Control the wakeup sources.\n"
	"Flags:\n"
	" -n, --dry-run Does everything, but suspend.\n"
	" -h, --help    Display help for qz-pwr-mgmt.\n"
	" -v, --version Display version for qz-pwr-mgmt.\n"
	"     --json    Print info and the wakeupctl listing as JSON.\n";

const char HELP_INFO[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt info\n"
	"\n"
	"Available Commands:\n"
	"  Show current power mode.\n"
	"    $ qz-pwr-mgmt info\n"
	"  Show it as one JSON object.\n"
	"    $ qz-pwr-mgmt info --json\n";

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

const pwr_cmd PWR_COMMANDS[] = {
	{"info", opm_info, HELP_INFO, never, false},
	{"set", cmd_set, HELP_SET, always, true},
	{"wakeupctl", cmd_wakeupctl, HELP_WAKEUPCTL, names_a_source, false},
};

int print_usage()
{
	fputs(USAGE, platform().out());
	return 0;
}

// What the option loop decided: go on to the handler, or end the run now
// with `status`.
struct LoopOutcome {
	bool stop;
	int status;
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

LoopOutcome option_loop(pwr_control* ctl, const pwr_cmd* cmd, int argc, char** argv)
{
	Platform& p = platform();
	int seen[EXCL_ROWS] = {};

	optind = 0;  // a full restart of the parser, for every run in one process
	opterr = 1;
	for (;;) {
		int c = 0;
		{
			const ParserDiagnostics diagnostics;
			c = getopt_long(argc, argv, SHORT_OPTIONS, PWR_LONG_OPTIONS, nullptr);
		}
		if (c == -1)
			return {false, 0};
		if (c == 1)
			continue;  // a word that is no option, the command word among them
		if (!check_exclusive(c, seen))
			return {true, EXIT_BAD};

		switch (c) {
		case 'm':
			ctl->opts.mode = mode_from_name(optarg);
			if (ctl->opts.mode == MODE_NONE) {
				fprintf(p.err(), "unrecognized power mode '%s'\n", optarg);
				return {true, EXIT_BAD};
			}
			if (ctl->opts.mode == MODE_STANDBY && !offers_standby(ctl->board)) {
				fprintf(p.err(), "unsupported power mode '%s'\n", optarg);
				return {true, EXIT_BAD};
			}
			break;
		case 's': {
			const long value = strtol(optarg, nullptr, 10);
			if (value < 30 || value > 864000) {
				fprintf(p.err(), "invalid seconds argument\n");
				return {true, EXIT_BAD};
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
		case 'h':
			if (!cmd)
				return {true, print_usage()};
			fputs(cmd->help, p.out());
			return {true, 0};
		case 'v':
			fprintf(p.out(), "%s version %s\n", PROG_VERSION_NAME, PROG_VERSION);
			return {true, 0};
		default:
			// The parser has said what was wrong.
			fprintf(p.err(), "Try '%s --help' for more information.\n", PROG_NAME);
			return {true, EXIT_BAD};
		}
	}
}

// Reads and drops what is left of a popen() stream, then closes it: the
// wait status of pclose(), or -1.
int close_pipe(UniquePipe& pipe)
{
	// Only the first line is wanted, but a program whose pipe is closed
	// while it still has more to say dies by SIGPIPE: let it finish.
	char rest[PWR_BUF];
	while (fread(rest, 1, sizeof(rest), pipe.get()) > 0) {
	}
	return pipe.close();
}

// The board must say it is an HV-7210E: the version tool must be there and
// print that model.
bool check_model(pwr_control* ctl)
{
	Platform& p = platform();
	FILE* err = p.err();
	if (p.access(PATH_VER_TOOL, F_OK) != 0) {
		fprintf(err, "ERR: %s doesn't exist\n", PATH_VER_TOOL);
		fprintf(err, "%s\n", UNSUPPORTED);
		return false;
	}
	UniquePipe pipe(p.popen({PATH_VER_TOOL, "-s"}, true));
	if (!pipe) {
		print_perror("popen");
		fprintf(err, "%s\n", UNSUPPORTED);
		return false;
	}
	char model[PWR_BUF];
	if (!read_line(model, sizeof(model), pipe.get())) {
		if (errno == 0)
			fprintf(err, "ERR: %s printed no model\n", PATH_VER_TOOL);
		else
			print_perror((std::string("ERR: cannot read the model from ") + PATH_VER_TOOL).c_str());
		static_cast<void>(close_pipe(pipe));
		fprintf(err, "%s\n", UNSUPPORTED);
		return false;
	}
	const int status = close_pipe(pipe);
	if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(err, "%s\n", UNSUPPORTED);
		return false;
	}
	model[strcspn(model, "\n")] = '\0';
	ctl->board.model = model;
	if (ctl->board.model != BOARD_MODEL) {
		fprintf(err, "%s %s\n", UNSUPPORTED, model);
		return false;
	}
	return true;
}

bool load_config(pwr_control* ctl, char* path)
{
	Platform& p = platform();
	snprintf(path, PWR_PATH, PATH_CONF_FMT, ctl->board.model.c_str());
	if (p.access(path, F_OK) != 0) {
		fprintf(p.err(), "ERR: No %s\n", path);
		return false;
	}
	const UniqueFile f(p.fopen(path, "r"));
	int result = f ? ini_parse_file(f.get(), conf_handler, ctl) : -1;
	// A file that opens but cannot be read (a directory, an I/O error)
	// looks to the parser like a short file; taking it for the whole
	// configuration would switch off every peripheral by default.
	if (f && ferror(f.get()))
		result = -1;
	if (result < 0) {
		fprintf(p.err(), "ERR: failed to read configure %s\n", path);
		return false;
	}
	return true;
}

// Read failures that the probes have reported: when the board is read again
// after the run lock is taken, only a new failure is reported.
struct ProbeNotes {
	bool governor = false;
	uint32_t wakeup = 0;  // a bit per wake-up source
};

// The governor gives the current mode.
bool probe_governor(pwr_control* ctl, ProbeNotes& notes)
{
	std::optional<std::string> line;
	if (read_attribute(PATH_GOVERNOR, line) < 0) {
		report_cannot_open(PATH_GOVERNOR);
		return false;
	}
	if (!line) {
		if (!notes.governor)
			print_perror("ERR: failed to get current governor");
		notes.governor = true;
		ctl->board.cur_mode = MODE_CONSERVATION;
	} else {
		ctl->board.cur_mode = mode_of_governor(*line);
	}
	return true;
}

// Whether each wake-up source may wake the board.
bool probe_wakeup(pwr_control* ctl, ProbeNotes& notes)
{
	for (uint32_t i = 0; i < ctl->board.wakeup_srcs.size(); i++) {
		wakeup_src& src = ctl->board.wakeup_srcs[i];
		const std::string path = std::string(src.path) + "/power/wakeup";
		std::optional<std::string> line;
		if (read_attribute(path.c_str(), line) < 0) {
			report_cannot_open(path.c_str());
			return false;
		}
		if (!line) {
			if (!(notes.wakeup & (1u << i)))
				print_perror("ERR: failed to get wakeup information");
			notes.wakeup |= 1u << i;
			src.enabled = false;
		} else {
			src.enabled = line->starts_with("enabled");
		}
	}
	return true;
}

// The governor, then the kernel's sleep states and the wake-up sources'
// state.
bool probe_state(pwr_control* ctl, ProbeNotes& notes)
{
	if (!probe_governor(ctl, notes))
		return false;

	std::optional<std::string> line;
	if (read_attribute(PATH_POWER_STATE, line) < 0) {
		report_cannot_open(PATH_POWER_STATE);
		return false;
	}
	if (!line) {
		print_perror("ERR: failed to get sleep states");
		return false;
	}
	ctl->board.sleep_states = words_of(*line);

	return probe_wakeup(ctl, notes);
}

// Whether `pid` is a process that is still there.  Only the kernel's "no
// such process" says it is gone: one we may not signal is still alive.
bool process_alive(pid_t pid)
{
	return pid > 0 && (platform().kill(pid, 0) == 0 || errno == EPERM);
}

// The run that started this one and holds the run lock meanwhile, or 0
// when there is none.  The variable alone is not enough: it outlives its
// run in any daemon that a script started, so the lock file must still
// name that pid, and the process must still be there.
pid_t nested_in()
{
	Platform& p = platform();
	const char* holder = p.getenv(ENV_RUN_HOLDER);
	if (!holder)
		return 0;
	const std::string text = holder;
	const size_t colon = text.find(':');
	if (colon == std::string::npos || text.compare(colon + 1, std::string::npos, PATH_RUN_LOCK) != 0)
		return 0;
	const pid_t pid = parse_pid(std::string_view(text).substr(0, colon)).value_or(0);
	std::optional<std::string> line;
	if (pid == 0 || read_attribute(PATH_RUN_LOCK, line) < 0 || !line || parse_pid(*line) != pid)
		return 0;
	return process_alive(pid) ? pid : 0;
}

void announce_wait(pid_t holder)
{
	FILE* err = platform().err();
	// The file keeps the pid of a holder that was killed before it could
	// clear it, and a pid the kernel has not handed out again names no
	// one.
	if (process_alive(holder))
		fprintf(err, "Waiting for another %s run to finish (pid %d)...\n", PROG_NAME, static_cast<int>(holder));
	else
		fprintf(err, "Waiting for another %s run to finish...\n", PROG_NAME);
	fflush(err);
}

// The run lock, given back on every way out of the run, and the holder
// variable that the programs of the run see while it is held.
class RunLock {
public:
	RunLock() = default;
	RunLock(const RunLock&) = delete;
	RunLock& operator=(const RunLock&) = delete;
	~RunLock()
	{
		if (fd_ < 0)
			return;
		Platform& p = platform();
		p.setenv(ENV_RUN_HOLDER, nullptr);
		p.unlock(fd_);
	}

	// 0, or -1 with errno when the lock could not be taken.
	int take()
	{
		Platform& p = platform();
		fd_ = p.lock_exclusive(PATH_RUN_LOCK, announce_wait);
		if (fd_ < 0)
			return -1;
		const std::string holder = std::to_string(p.getpid()) + ":" + PATH_RUN_LOCK;
		// Without it a nested run waits for this one, as it always did.
		static_cast<void>(p.setenv(ENV_RUN_HOLDER, holder.c_str()));
		return 0;
	}

private:
	int fd_ = -1;
};

int run(pwr_control* ctl, int argc, char** argv)
{
	Platform& p = platform();
	char path[PWR_PATH];

	if (!check_model(ctl))
		return EXIT_BAD;

	pwr_install_hooks(ctl);

	if (!load_config(ctl, path))
		return EXIT_BAD;

	if (argc <= 1)
		return print_usage();

	const pwr_cmd* cmd = nullptr;
	if (argv[1][0] != '-') {
		for (const pwr_cmd& c : PWR_COMMANDS)
			if (strcmp(argv[1], c.name) == 0) {
				cmd = &c;
				break;
			}
		if (!cmd) {
			fprintf(p.err(), "unknown command: %s\n", argv[1]);
			return EXIT_BAD;
		}
	}

	ProbeNotes notes;
	if (!probe_state(ctl, notes))
		return EXIT_BAD;

	const LoopOutcome outcome = option_loop(ctl, cmd, argc, argv);
	if (outcome.stop)
		return outcome.status;
	if (!cmd)
		return print_usage();

	// One change of the board at a time.  The lock is taken here, once the
	// options have said whether this run changes anything (help, version,
	// `info` and the listing never wait), and what start-up probed is then
	// read again: while this run waited, or even before it asked, another
	// run may have changed the governor or a wake-up source.  The sleep
	// states are the kernel's and no run changes them.
	//
	// A run started by one of the programs of a run holding the lock (a
	// user script, a maker's tool) would wait for the run that waits for
	// it.  That run already keeps every other change out, so a
	// wake-up source is changed at once, and a transition is refused.
	RunLock lock;
	const pid_t holder = cmd->changes_board(ctl->opts) ? nested_in() : 0;
	if (holder && cmd->refused_when_nested) {
		fprintf(p.err(),
			"Refused: %s %s runs under %s (pid %d), which holds the board until its programs end; "
			"run it after that run.\n",
			PROG_NAME, cmd->name, PROG_NAME, static_cast<int>(holder));
		return -1;
	}
	if (cmd->changes_board(ctl->opts) && !holder) {
		if (lock.take() < 0) {
			char text[PWR_PATH + 32];
			snprintf(text, sizeof(text), "ERR: cannot lock %s", PATH_RUN_LOCK);
			print_perror(text);
			return -1;
		}
		if (!probe_governor(ctl, notes) || !probe_wakeup(ctl, notes))
			return EXIT_BAD;
	}

	p.openlog(SYSLOG_IDENT, LOG_CONS | LOG_PID, LOG_USER);
	const int result = cmd->handler(ctl);
	p.closelog();
	return result;
}

}  // namespace

int pwr_close_stdout(int status)
{
	Platform& p = platform();
	FILE* out = p.out();
	errno = 0;
	const bool flushed = fflush(out) == 0;
	const int error = flushed ? 0 : errno;
	const bool failed = !flushed || ferror(out);
	// The next run in this process starts with a clean stream.
	clearerr(out);
	// A reader that went away wanted no more: as util-linux's tools, say
	// nothing then.
	if (!failed || error == EPIPE)
		return status;
	if (error)
		fprintf(p.err(), "%s: write error: %s\n", PROG_NAME, strerror(error));
	else
		fprintf(p.err(), "%s: write error\n", PROG_NAME);
	return status == 0 ? 1 : status;
}

int pwr_main(int argc, char** argv)
{
	// A fresh record per run: a run in the same process after this one
	// starts from the defaults and the table of wake-up sources again.
	pwr_control record;
	const int result = pwr_close_stdout(run(&record, argc, argv) & 0xff);
	fflush(platform().err());
	return result;
}

}  // namespace qz
