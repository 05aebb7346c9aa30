// SPDX-License-Identifier: Apache-2.0
// A program's output on the real system: a pipe read through a stdio
// stream whose end is the program's end, not that of whatever it left
// behind.
#include "platform/pipe_reader.h"

#include "platform/program_lookup.h"
#include "platform/spawn.h"
#include "platform/system_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qz {

namespace {

// How long a program's output may still arrive once the program has
// ended.  What it wrote before it ended is in the pipe already; a
// background child it left holding the pipe must not hold the run, and the
// lock, until that child ends.
constexpr int OUTPUT_GRACE_MS = 200;
// How often a reader that finds nothing to read looks whether the program
// has ended.
constexpr int EXIT_CHECK_MS = 50;

}  // namespace

// The reading end of a program's output pipe, as a stdio stream's cookie:
// a read gives what the pipe has, and end of file when the pipe ends or
// when the program has ended and the pipe stayed silent for the grace.
struct PipeReader {
	int fd = -1;
	pid_t pid = -1;       // -1: the program never ran
	int status = STATUS_NOT_RUN;
	bool reaped = false;  // `status` is the wait status (or -1, `error`)
	int error = 0;

	// Reaps the program if it has ended, without blocking.
	void look_for_exit()
	{
		int st = 0;
		const pid_t done = ::waitpid(pid, &st, WNOHANG);
		if (done == pid) {
			reaped = true;
			status = st;
		} else if (done < 0 && errno != EINTR) {
			reaped = true;
			status = -1;
			error = errno;
		}
	}

	static ssize_t read(void* cookie, char* buf, size_t size)
	{
		auto* r = static_cast<PipeReader*>(cookie);
		for (;;) {
			pollfd p{r->fd, POLLIN, 0};
			const int ready = ::poll(&p, 1, r->reaped ? OUTPUT_GRACE_MS : EXIT_CHECK_MS);
			if (ready < 0 && errno != EINTR)
				return -1;
			if (ready > 0) {
				// Text, or the end of the pipe (POLLHUP).
				ssize_t n;
				do
					n = ::read(r->fd, buf, size);
				while (n < 0 && errno == EINTR);
				return n;
			}
			if (ready == 0 && (r->reaped || r->pid < 0))
				return 0;
			if (ready == 0)
				r->look_for_exit();
		}
	}

	static int close(void* cookie)
	{
		auto* r = static_cast<PipeReader*>(cookie);
		const int rc = ::close(r->fd);
		delete r;
		return rc;
	}
};

FILE* ProgramPipes::open(const Argv& argv, bool merge_stderr)
{
	if (argv.empty()) {
		errno = EINVAL;
		return nullptr;
	}
	int fds[2];
	if (::pipe2(fds, O_CLOEXEC) < 0)
		return nullptr;
	SystemFd reader(fds[0]);
	SystemFd writer(fds[1]);

	// Everything that can fail in this process is done before the child
	// exists, so no error path has a child left to reap.
	auto* cookie = new PipeReader{reader.get()};
	const cookie_io_functions_t io = {PipeReader::read, nullptr, nullptr, PipeReader::close};
	UniqueFile stream(::fopencookie(cookie, "r", io));
	if (!stream) {
		delete cookie;
		return nullptr;
	}
	reader.release();
	children_.push_back({stream.get(), cookie});

	pid_t pid = -1;
	const auto [error, setup] = spawn_writing_to(argv, writer.get(), merge_stderr, &pid);
	// The reader sees end of file only once no writer is left, and the
	// child holds its own copy.
	writer.reset();

	if (error != 0 && (setup || no_child_created(error))) {
		forget(stream.get());
		stream.reset();
		errno = -error;
		return nullptr;
	}
	// A program that cannot run still gets its stream: an empty one whose
	// close reports 127, as the shell behind popen(3) would.
	if (error == 0)
		cookie->pid = pid;
	else
		print_cannot_run(stderr, argv[0], -error);
	return stream.release();
}

int ProgramPipes::close(FILE* stream)
{
	auto it = find(stream);
	if (it == children_.end()) {
		// Not ours to close: the caller still owns it.
		errno = EINVAL;
		return -1;
	}
	const PipeReader c = *it->second;
	forget(stream);
	// Closed before the wait, so a child still writing gets EPIPE or
	// SIGPIPE and ends instead of blocking on a full pipe.
	std::fclose(stream);
	if (c.pid < 0 || c.reaped) {
		errno = c.error;
		return c.status;
	}
	return wait_for(c.pid);
}

std::vector<ProgramPipes::Entry>::iterator ProgramPipes::find(FILE* stream)
{
	return std::find_if(children_.begin(), children_.end(), [stream](const Entry& e) { return e.first == stream; });
}

void ProgramPipes::forget(FILE* stream)
{
	std::erase_if(children_, [stream](const Entry& e) { return e.first == stream; });
}

}  // namespace qz
