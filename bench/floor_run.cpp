// SPDX-License-Identifier: Apache-2.0
// The floor of one command, run as one process the way the utility runs:
// the start of a C++ program of this build (as floor.cpp), then each step
// the command must take, in its order, and nothing else:
//
//   floor-run STEP...
//     read:PATH            the file read whole
//     run:PROGRAM ARGS...  the program started by its name (PATH), without a
//                          shell, its standard output read to its end, and
//                          waited for; the words split at spaces
//     pause:MICROSECONDS   a settle time the hardware needs
//
// Any step that fails (a file that does not open, a program that does not
// exit 0) ends the run with 1 and a line on standard error: a floor that
// skipped a step would be measured low.  bench/in-sandbox.sh writes the
// steps from bench/floors.txt and tests/stock/steps.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

bool read_file(const char* path)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[4096];
	ssize_t n = 0;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
	}
	close(fd);
	return n == 0;
}

bool run_program(const std::string& line)
{
	std::vector<std::string> words;
	for (size_t at = 0; at < line.size();) {
		const size_t end = std::min(line.find(' ', at), line.size());
		if (end > at)
			words.emplace_back(line, at, end - at);
		at = end + 1;
	}
	if (words.empty())
		return false;
	std::vector<char*> argv;
	for (std::string& w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return false;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	pid_t pid = 0;
	const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	if (r != 0) {
		close(out[0]);
		return false;
	}
	char buf[4096];
	while (read(out[0], buf, sizeof buf) > 0) {
	}
	close(out[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool pause_for(const char* text)
{
	char* end = nullptr;
	const long us = strtol(text, &end, 10);
	if (*text == '\0' || *end != '\0' || us < 0)
		return false;
	timespec left{us / 1000000, (us % 1000000) * 1000};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
	return true;
}

}  // namespace

int main(int argc, char** argv)
{
	for (int i = 1; i < argc; i++) {
		const std::string_view step = argv[i];
		bool done = false;
		if (step.starts_with("read:"))
			done = read_file(argv[i] + 5);
		else if (step.starts_with("run:"))
			done = run_program(std::string(step.substr(4)));
		else if (step.starts_with("pause:"))
			done = pause_for(argv[i] + 6);
		if (!done) {
			fprintf(stderr, "floor-run: step %d failed: %s\n", i, argv[i]);
			return 1;
		}
	}
	return 0;
}
