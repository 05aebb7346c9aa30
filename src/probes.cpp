// SPDX-License-Identifier: Apache-2.0
// Start-up's probes: the model check, then the board's present state read
// from the kernel's attributes.
#include "qz/probes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qz/helpers.h"
#include "qz/platform.h"
#include "qz/printable.h"
#include "qz/transition_record.h"

namespace qz {

namespace {

constexpr const char* UNSUPPORTED = "Ollira Power Manager does not support this device";

// Reads and drops what is left of a popen() stream, then closes it: the
// wait status of pclose(), or -1.
int drain_and_close(UniquePipe& pipe)
{
	// Only the first line is wanted, but a program whose pipe is closed
	// while it still has more to say dies by SIGPIPE: let it finish.
	char rest[PWR_BUF];
	while (fread(rest, 1, sizeof(rest), pipe.get()) > 0) {
	}
	return pipe.close();
}

// The line that ends every failed model check, and its result.
int unsupported(int error)
{
	fprintf(platform().err(), "%s\n", UNSUPPORTED);
	return error;
}

}  // namespace

int check_model(pwr_board& board)
{
	Platform& p = platform();
	FILE* err = p.err();
	if (p.access(PATH_VER_TOOL, F_OK) != 0) {
		const int error = errno ? -errno : -ENOENT;
		fprintf(err, "ERR: %s doesn't exist\n", PATH_VER_TOOL);
		return unsupported(error);
	}
	UniquePipe pipe(p.popen({PATH_VER_TOOL, "-s"}, true));
	if (!pipe) {
		const int error = errno ? -errno : -EIO;
		print_error("popen", -error);
		return unsupported(error);
	}
	char model[PWR_BUF];
	if (!read_line(model, sizeof(model), pipe.get())) {
		const int error = errno;
		if (error == 0)
			fprintf(err, "ERR: %s printed no model\n", PATH_VER_TOOL);
		else
			print_error((std::string("ERR: cannot read the model from ") + PATH_VER_TOOL).c_str(), error);
		static_cast<void>(drain_and_close(pipe));
		return unsupported(error ? -error : -ENODATA);
	}
	const int status = drain_and_close(pipe);
	if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return unsupported(-ENODEV);
	board.model = without_newline(model);
	if (board.model != BOARD_MODEL) {
		fprintf(err, "%s %s\n", UNSUPPORTED, printable(board.model).c_str());
		return -ENODEV;
	}
	return 0;
}

int probe_governor(pwr_board& board, ProbeNotes& notes)
{
	const AttributeLine governor = read_attribute(PATH_GOVERNOR);
	if (governor.open_error) {
		report_cannot_open(PATH_GOVERNOR);
		return governor.open_error;
	}
	if (!governor.line) {
		if (!notes.governor)
			print_error("ERR: failed to get current governor", -governor.read_error);
		notes.governor = true;
		board.cur_mode = MODE_CONSERVATION;
	} else {
		board.cur_mode = mode_of_governor(*governor.line);
	}
	// The record of a clean mode comes first: the governor says only what
	// one attribute holds.
	if (TransitionRecord rec; read_transition(rec) == RecordState::found && rec.holds)
		board.cur_mode = rec.mode;
	return 0;
}

int probe_wakeup(pwr_board& board, ProbeNotes& notes)
{
	for (uint32_t i = 0; i < board.wakeup_srcs.size(); i++) {
		wakeup_src& src = board.wakeup_srcs[i];
		const std::string path = wakeup_attribute(src);
		const AttributeLine wakeup = read_attribute(path.c_str());
		if (wakeup.open_error) {
			report_cannot_open(path.c_str());
			return wakeup.open_error;
		}
		if (!wakeup.line) {
			if (!(notes.wakeup & (1u << i)))
				print_error("ERR: failed to get wakeup information", -wakeup.read_error);
			notes.wakeup |= 1u << i;
			src.enabled = false;
		} else {
			src.enabled = wakeup.line->starts_with("enabled");
		}
	}
	return 0;
}

int probe_state(pwr_board& board, ProbeNotes& notes)
{
	if (int r = probe_governor(board, notes))
		return r;

	const AttributeLine states = read_attribute(PATH_POWER_STATE);
	if (states.open_error) {
		report_cannot_open(PATH_POWER_STATE);
		return states.open_error;
	}
	if (!states.line) {
		print_error("ERR: failed to get sleep states", -states.read_error);
		return states.read_error ? states.read_error : -ENODATA;
	}
	board.sleep_states = words_of(*states.line);

	return probe_wakeup(board, notes);
}

}  // namespace qz
