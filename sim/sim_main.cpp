// SPDX-License-Identifier: Apache-2.0
// qz-pwr-mgmt-sim: qz-pwr-mgmt on a simulated HV-7210E.
//
// The board lives in a directory (QZ_SIM_BOARD, default ".board") between
// runs, created as a stock board the first time, its state in one JSON
// file.  Each run prints the utility's own output, then what the run did
// to the board.
//
//   qz-pwr-mgmt-sim [arguments of qz-pwr-mgmt]
//   qz-pwr-mgmt-sim board show          the board's state file
//   qz-pwr-mgmt-sim board reset         back to a stock board
//   qz-pwr-mgmt-sim board write PATH TEXT
//                                       put TEXT and a newline in a file,
//                                       e.g. another governor
//   qz-pwr-mgmt-sim board write PATH -  put standard input in it, as it is
//                                       (longer than one argument may be)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "run_main.h"
#include "qz/context.h"
#include "qz/standby_log.h"

namespace {

using qz::sim::Board;

std::string board_dir()
{
	const char* dir = getenv("QZ_SIM_BOARD");
	return dir && *dir ? dir : ".board";
}

// A stock board as the package leaves it: with the utility's own state
// directory, so a Standby cycle is kept for info and each transition is
// counted, as on a board.  The in-process tests' board has none unless a
// test makes it, which keeps their journals to the effects they prove.
void installed(Board& board)
{
	board.dirs.insert(qz::PATH_STATE_DIR);
}

// The board's clock runs on between runs as the real one does.
void catch_up_clock(Board& board, const std::string& state)
{
	struct stat st;
	if (stat(state.c_str(), &st) == 0 && time(nullptr) > st.st_mtime)
		board.now += time(nullptr) - st.st_mtime;
}

int run_utility(Board& board, std::vector<std::string> args)
{
	board.clear_effects();
	const int status = qz::sim::run_main(std::move(args));
	std::cout << board.out_text() << std::flush;
	std::cerr << board.err_text();
	std::cerr << "--- simulated HV-7210E: what this run did (exit status " << status << ") ---\n";
	if (board.journal.empty())
		std::cerr << "  nothing\n";
	for (const std::string& effect : board.journal)
		std::cerr << "  " << effect << "\n";
	for (const std::string& handle : board.open_handles())
		std::cerr << "  still open: " << handle << "\n";
	return status;
}

// A transient timer whose time has come starts its command, as systemd
// would have done in the meantime.  The board is kept before the command
// runs, since the run reloads it when it takes the lock, and after it.
bool fire_due_timers(Board& board, const std::string& state)
{
	for (const std::string& timer : board.fire_due_timers()) {
		// A command run before may have stopped this timer.
		auto it = board.timers.find(timer);
		if (it == board.timers.end())
			continue;
		const std::string command = it->second.command;
		std::cerr << "--- simulated HV-7210E: " << timer << " fired: " << command << " ---\n";
		std::vector<std::string> args;
		for (size_t pos = 0; pos != std::string::npos;) {
			const size_t end = command.find(' ', pos);
			args.push_back(command.substr(pos, end == std::string::npos ? end : end - pos));
			pos = end == std::string::npos ? end : end + 1;
		}
		if (!board.save(state))
			return false;
		run_utility(board, args);
		board.timer_service_ended(timer);
		if (!board.save(state))
			return false;
	}
	return true;
}

int board_command(Board& board, const std::string& state, int argc, char** argv)
{
	const std::string verb = argc > 2 ? argv[2] : "";
	if (verb == "show") {
		std::ifstream f(state);
		std::cout << f.rdbuf();
		return 0;
	}
	if (verb == "reset") {
		Board stock;
		installed(stock);
		return stock.save(state) ? 0 : 1;
	}
	if (verb == "write" && argc == 5) {
		if (std::string(argv[4]) == "-")
			board.put_file(argv[3], std::string(std::istreambuf_iterator<char>(std::cin), {}));
		else
			board.put_file(argv[3], std::string(argv[4]) + "\n");
		return board.save(state) ? 0 : 1;
	}
	std::cerr << "usage: qz-pwr-mgmt-sim board show | reset | write PATH TEXT|-\n";
	return 1;
}

}  // namespace

int main(int argc, char** argv)
{
	// Its lock is a real file opened through the real platform, so a
	// closed standard descriptor would be it, as on the board.
	if (qz::prepare_process() != 0) {
		std::cerr << "qz-pwr-mgmt-sim: cannot prepare the standard streams\n";
		return 1;
	}
	const std::string dir = board_dir();
	const std::string state = dir + "/board.state";
	mkdir(dir.c_str(), 0755);

	const bool board_verb = argc > 1 && std::string(argv[1]) == "board";
	Board board;
	struct stat st;
	if (stat(state.c_str(), &st) != 0) {
		installed(board);
		if (!board.save(state)) {
			std::cerr << "qz-pwr-mgmt-sim: cannot keep the board in " << dir << "\n";
			return 1;
		}
		std::cerr << "--- simulated HV-7210E: a stock board was created in " << dir << " ---\n";
	} else if (const std::string why = board.load(state); !why.empty()) {
		// Edited into something else, or kept in an older format: refused
		// rather than replaced, so nothing is lost unasked.  Showing the
		// file and making a stock board still work.
		const std::string verb = board_verb && argc > 2 ? argv[2] : "";
		if (verb != "show" && verb != "reset") {
			std::cerr << "qz-pwr-mgmt-sim: no board this qz-pwr-mgmt-sim reads: " << why << "\n"
				  << "qz-pwr-mgmt-sim: 'qz-pwr-mgmt-sim board reset' makes it a stock board\n";
			return 1;
		}
	} else {
		catch_up_clock(board, state);
	}

	if (board_verb)
		return board_command(board, state, argc, argv);

	// Programs are looked up as the real utility would look them up from
	// this environment.
	const char* path = getenv("PATH");
	board.path_env = path ? std::optional<std::string>(path) : std::nullopt;
	// And the files it makes get what this process's umask leaves them.
	const mode_t mask = ::umask(0);
	::umask(mask);
	board.umask = mask;
	// So is the time zone: TZ, or the system's own without it, and UTC for
	// one glibc could not read either.
	const char* tz = getenv("TZ");
	board.time_zone = tz ? tz : ":/etc/localtime";
	if (qz::sim::Zone zone; !zone.load(board.time_zone).empty())
		board.time_zone = "UTC0";

	// Two runs on one board directory take one real lock, and a run that
	// had to wait for it finds the board as the other run left it.
	board.lock_dir = dir;
	board.lock_through = &qz::real_platform();
	board.after_lock = [&board, &state]() {
		if (board.load(state).empty())
			catch_up_clock(board, state);
	};

	const qz::sim::ScopedPlatform installed(board);
	if (!fire_due_timers(board, state)) {
		std::cerr << "qz-pwr-mgmt-sim: cannot keep the board in " << dir << "\n";
		return 1;
	}

	std::vector<std::string> args = {"qz-pwr-mgmt"};
	for (int i = 1; i < argc; i++)
		args.emplace_back(argv[i]);
	const int status = run_utility(board, args);
	if (!board.save(state)) {
		std::cerr << "qz-pwr-mgmt-sim: cannot keep the board in " << dir << "\n";
		return 1;
	}
	return status;
}
