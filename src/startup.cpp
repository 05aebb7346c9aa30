// SPDX-License-Identifier: Apache-2.0
// One run: the model check, the configuration, the command word, the probes
// of the board's present state and the option loop, the run lock, then the
// handler of the chosen command; and the exit status all of it comes to.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "qz/startup.h"

#include "qz/config.h"
#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/hv7210e.h"
#include "qz/options.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/probes.h"
#include "qz/run_lock.h"

namespace qz {

namespace {

// How a run ended, which pwr_main() alone turns into the exit status.
struct RunEnd {
	enum Kind {
		done,          // usage, help or the version: 0
		start_failed,  // start-up or the options, after their message: 1
		refused,       // nested in a holder, or no lock, after the message: 255
		handled,       // the handler ran: its result
	} kind;
	int result = 0;  // the handler's: 0, 1, -1 or 128 + a signal
};

// Reads the model configuration into `ctl->conf`: 0, or -errno after the
// line that names the file.
[[nodiscard]] int load_config(pwr_control* ctl, char* path)
{
	Platform& p = platform();
	snprintf(path, PWR_PATH, PATH_CONF_FMT, ctl->board.model.c_str());
	if (p.access(path, F_OK) != 0) {
		const int error = errno ? -errno : -ENOENT;
		fprintf(p.err(), "ERR: No %s\n", path);
		return error;
	}
	const UniqueFile f(p.fopen(path, "r"));
	int result = f ? conf_read(path, f.get(), ctl) : -1;
	// A file that opens but cannot be read (a directory, an I/O error)
	// looks to the parser like a short file; taking it for the whole
	// configuration would switch off every peripheral by default.
	if (f && ferror(f.get()))
		result = -1;
	if (result < 0) {
		fprintf(p.err(), "ERR: failed to read configure %s\n", path);
		return -EIO;
	}
	return 0;
}

// The whole run up to its exit status.
RunEnd run(pwr_control* ctl, int argc, char** argv)
{
	Platform& p = platform();
	char path[PWR_PATH];

	if (check_model(ctl->board) != 0)
		return {RunEnd::start_failed};

	pwr_install_hooks(ctl);

	if (load_config(ctl, path) != 0)
		return {RunEnd::start_failed};

	if (argc <= 1) {
		print_usage();
		return {RunEnd::done};
	}

	const pwr_cmd* cmd = nullptr;
	if (argv[1][0] != '-') {
		cmd = find_command(argv[1]);
		if (!cmd) {
			fprintf(p.err(), "unknown command: %s\n", argv[1]);
			return {RunEnd::start_failed};
		}
	}

	ProbeNotes notes;
	if (probe_state(ctl->board, notes) != 0)
		return {RunEnd::start_failed};

	switch (parse_options(ctl, cmd, argc, argv)) {
	case OptionsEnd::go_on:
		break;
	case OptionsEnd::done:
		return {RunEnd::done};
	case OptionsEnd::bad:
		return {RunEnd::start_failed};
	}
	if (!cmd) {
		print_usage();
		return {RunEnd::done};
	}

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
		return {RunEnd::refused};
	}
	if (cmd->changes_board(ctl->opts) && !holder) {
		if (const int r = lock.take(); r < 0) {
			fprintf(p.err(), "ERR: cannot lock %s: %s\n", PATH_RUN_LOCK, strerror(-r));
			// The lock file is root's alone (mode 0600): another user is
			// refused its open (EACCES), or its mode (EPERM).
			if (r == -EACCES || r == -EPERM)
				fputs("Changing the board's power state needs root.\n", p.err());
			return {RunEnd::refused};
		}
		if (probe_governor(ctl->board, notes) != 0 || probe_wakeup(ctl->board, notes) != 0)
			return {RunEnd::start_failed};
	}

	p.openlog(SYSLOG_IDENT, LOG_CONS | LOG_PID, LOG_USER);
	const int result = cmd->handler(ctl);
	p.closelog();
	return {RunEnd::handled, result};
}

// The documented exit statuses: 0; 1 for a start-up or option error (and a
// handler's own 1); 255 for a refusal or a failure (a handler's -1); 128 + n
// for a transition that signal n interrupted.
int exit_status(RunEnd end)
{
	switch (end.kind) {
	case RunEnd::done:
		return 0;
	case RunEnd::start_failed:
		return 1;
	case RunEnd::refused:
		return 255;
	case RunEnd::handled:
		break;
	}
	return end.result < 0 ? 255 : end.result & 0xff;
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
	int status = 255;
	try {
		status = exit_status(run(&record, argc, argv));
	} catch (const std::exception& e) {
		// Nothing of ours throws; what a library throws (memory that ran
		// out) ends the run with its reason, never an abort.  The lock and
		// the streams are let go on the way out, and a transition's record
		// still names what was begun, for the next `set --mode active`.
		fprintf(platform().err(), "ERR: %s\n", e.what());
	}
	const int result = pwr_close_stdout(status);
	fflush(platform().err());
	return result;
}

}  // namespace qz
