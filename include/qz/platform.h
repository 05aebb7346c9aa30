// The seam between the utility and everything outside its process.
//
// Every effect on the board (files, programs, ioctls, the clock, pauses,
// syslog and the standard streams) goes through one Platform.  The real one
// is a thin pass-through to libc and the kernel; the simulated board in sim/
// implements the same calls so the same logic runs in tests.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace qz {

// Where a program's standard output and error go while it runs.
enum class Output {
	inherit,  // the utility's own streams
	discard,  // both to /dev/null (the "> /dev/null 2>&1" of a command text)
};

using Argv = std::vector<std::string>;

class Platform {
public:
	virtual ~Platform() = default;

	// A stdio stream on `path`, or nullptr with errno set.  Streams opened for
	// writing report a refused write when they are closed.
	virtual FILE* fopen(const char* path, const char* mode) = 0;
	// 0 when `path` exists (F_OK) or allows `mode`; -1 with errno otherwise.
	virtual int access(const char* path, int mode) = 0;
	// A close-on-exec descriptor, or -1 with errno.
	virtual int open(const char* path, int flags) = 0;
	// A close-on-exec socket, or -1 with errno.
	virtual int socket(int domain, int type, int protocol) = 0;
	// The request's result: 0 or more on success, -1 with errno.
	virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
	virtual int close(int fd) = 0;

	// Runs `argv` (argv[0] without a '/' is looked up on PATH) and waits for
	// it.  The wait status as system() returns it: a program that cannot be
	// found or started gives exit code 127, as the shell would; -1 only when
	// no child could be created.
	virtual int run(const Argv& argv, Output output) = 0;
	// Starts `argv` with its standard output (and, with `merge_stderr`, its
	// standard error) on a pipe, and returns the reading end as a stream;
	// nullptr with errno when no child could be created.
	virtual FILE* popen(const Argv& argv, bool merge_stderr) = 0;
	// Closes a stream of popen() and waits for its program: the wait
	// status, or -1 with errno.
	virtual int pclose(FILE* stream) = 0;

	// Standard input as a terminal: isatty(0), poll(0, POLLIN, timeout) with
	// poll's result, tcflush(0, TCIFLUSH) with its result.
	virtual bool stdin_is_tty() = 0;
	virtual int poll_stdin(int timeout_ms) = 0;
	virtual int flush_stdin() = 0;

	// time(nullptr): seconds since the epoch, or -1.
	virtual time_t time() = 0;
	virtual void usleep(useconds_t microseconds) = 0;
	virtual void sync() = 0;

	virtual void openlog(const char* ident, int option, int facility) = 0;
	// One record, already formatted.
	virtual void syslog(int priority, const char* text) = 0;
	virtual void closelog() = 0;

	// The utility's standard output and error.
	virtual FILE* out() = 0;
	virtual FILE* err() = 0;

	// An exclusive flock on `path` (created if missing, mode 0644), held
	// through a close-on-exec descriptor until it is closed or the process
	// ends.  While another process holds it, `waiting` is called once with
	// the holder's pid (0 when the file does not name one) before the call
	// blocks.  The holder's pid is kept in the file.  The descriptor, or -1
	// with errno.
	virtual int lock_exclusive(const char* path, void (*waiting)(pid_t holder)) = 0;
};

// The platform of this process.  main() installs the real one; a test
// fixture installs a simulated board.  Board hooks take no arguments, so this
// is how they reach it.
Platform& platform();
// Installs `p` and returns the platform it replaces.
Platform* set_platform(Platform* p);
// The board itself: libc and the kernel.
Platform& real_platform();

}  // namespace qz
