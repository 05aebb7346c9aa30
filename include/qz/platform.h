// SPDX-License-Identifier: Apache-2.0
// The seam between the utility and everything outside its process.
//
// Every effect on the board (files, programs, ioctls, the clock, pauses,
// syslog and the standard streams) goes through one Platform.  The real one
// is a thin pass-through to libc and the kernel; the simulated board in sim/
// implements the same calls so the same logic runs in tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qz {

// Where a program's standard output and error go while it runs.
enum class Output {
	inherit,  // the utility's own streams
	discard,  // both to /dev/null (the "> /dev/null 2>&1" of a command text)
};

using Argv = std::vector<std::string>;

// What a conversion to local time leaves in libc's `timezone`, `daylight`
// and `tzname` (tzset(3)).
struct ZoneNames {
	long seconds_west = 0;     // timezone: the zone's standard time, west of UTC
	bool daylight = false;     // daylight: whether the zone has a daylight time
	std::string standard;      // tzname[0]
	std::string daylight_name; // tzname[1]: the standard name in a zone without one

	// tzname[daylight].
	const std::string& name() const { return daylight ? daylight_name : standard; }
};

// The local time zone: the two conversions between an instant and a
// wall-clock reading, as the libc calls give them.
class TimeZone {
public:
	virtual ~TimeZone() = default;
	// localtime_r(3): `t` as local time in `local`, tm_isdst and tm_gmtoff
	// set, and what the conversion leaves in libc's globals in `names`.  0,
	// or -errno (EOVERFLOW: the year does not fit).
	virtual int local_time(time_t t, tm& local, ZoneNames& names) const = 0;
	// mktime(3): the instant of the wall-clock reading `local`, whose
	// tm_isdst says standard time (0), daylight time (1) or unknown
	// (negative), with `local` normalised to that instant's local time.  A
	// reading in the hour skipped going forward is counted in the offset
	// before it, and lands after the skip; one whose tm_isdst the zone does
	// not have at that date is counted in the offset of that kind nearest
	// to it.  -1 with errno set when it has no instant; -1 with errno as it
	// was is the instant 1969-12-31 23:59:59 UTC itself.
	virtual time_t make_time(tm& local) const = 0;
};

// Every call keeps libc's convention: a failure is -1 (or nullptr) with
// errno set, never -errno; the callers turn errno into a result
// (failed_errno()) where they need one.
class Platform {
public:
	virtual ~Platform() = default;

	// A stdio stream on `path`, or nullptr with errno set.  On a stream
	// opened for writing, a write the kernel refuses fails the flush that
	// carries it (EOF, the error flag set, errno from the kernel) and the
	// buffered text is dropped; the fclose after that flush returns 0.
	// Attribute writers therefore finish with close_written(), which
	// checks the flush, the error flag and the close.
	virtual FILE* fopen(const char* path, const char* mode) = 0;
	// 0 when `path` exists (F_OK) or allows `mode`; -1 with errno otherwise.
	virtual int access(const char* path, int mode) = 0;
	// A close-on-exec descriptor, or -1 with errno.  A file that O_CREAT
	// makes gets `mode` less the process's umask, as open(2) gives it.
	virtual int open(const char* path, int flags, mode_t mode) = 0;
	// The same with mode 0666: the umask decides, as for fopen's files.
	int open(const char* path, int flags) { return open(path, flags, 0666); }
	// fchmod(2): the file gets `mode` (its permission bits) whole, whatever
	// the umask; 0, or -1 with errno.
	virtual int fchmod(int fd, mode_t mode) = 0;
	// write(2): the bytes written, which may be fewer than `size`, or -1
	// with errno.
	virtual ssize_t write(int fd, const void* data, size_t size) = 0;
	// fsync(2): 0 once what was written through `fd` is on storage, for a
	// directory its entries (a file made, renamed or removed there); -1
	// with errno.  A rename alone is not durable: after a power cut a file
	// system may show the old file, or an empty new one.
	virtual int fsync(int fd) = 0;
	// A close-on-exec socket, or -1 with errno.
	virtual int socket(int domain, int type, int protocol) = 0;
	// The request's result: 0 or more on success, -1 with errno.
	virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
	virtual int close(int fd) = 0;
	// rename(2) and unlink(2): 0, or -1 with errno.  A file written whole
	// under a temporary name and then renamed is never seen half written.
	virtual int rename(const char* from, const char* to) = 0;
	virtual int unlink(const char* path) = 0;
	// rmdir(2): 0, or -1 with errno.
	virtual int rmdir(const char* path) = 0;
	// stat(2), a symlink followed: 0 with `st` filled (its type, mode and
	// owner are what `verify` reads of a user script), or -1 with errno.
	virtual int stat(const char* path, struct stat* st) = 0;
	// A stream reading `path` only when it is a regular file of at most
	// `max_size` bytes, opened without following a symlink and without
	// waiting (a FIFO with no writer, a device): what a run cannot trust
	// is never read, and nothing at the path can hold the run.  nullptr
	// with errno otherwise: ENOENT nothing there, ELOOP a symlink, EISDIR
	// a directory, EINVAL another kind of file, EFBIG a file too long, or
	// the open's own error.
	virtual FILE* fopen_regular(const char* path, size_t max_size) = 0;

	// Runs `argv` and waits for it, keeping system()'s promises to its
	// caller without a shell between: while the program runs, SIGINT and
	// SIGQUIT are ignored and SIGCHLD is blocked here, so a Ctrl-C reaches
	// the program in front and the utility sees it die by that signal; all
	// three are restored before returning.  The program starts with the
	// dispositions and the mask the utility had before the call (SIGINT and
	// SIGQUIT back to default unless the utility was itself started with
	// them ignored).  argv[0] without a '/' is looked up as execvp does, in
	// PATH and then in the system directories PATH lacks (see
	// program_dirs() in program_lookup.h); a found file the kernel will
	// not execute as it is (no binary, no "#!") runs through /bin/sh.  The result is the wait
	// status, read with the <sys/wait.h> macros.  A program that cannot be
	// found or started gives exit code 127, as the shell's, after one line on
	// the utility's standard error (print_cannot_run()), whatever `output`
	// says; -1 with errno, after the same line, when no child could be
	// created.
	virtual int run(const Argv& argv, Output output) = 0;
	// Starts `argv`, found as run() finds it, with its standard output (and,
	// with `merge_stderr`, its standard error) on a pipe, and returns the
	// reading end as a stream.  As with popen(3), nothing changes in the
	// utility's signal handling, and the program starts with the
	// dispositions and mask the utility has.  A program that cannot be found
	// or started gets the print_cannot_run() line on the utility's standard
	// error and an empty stream whose pclose() reports exit code 127;
	// nullptr with errno, and no line, when no pipe or child could be made.
	virtual FILE* popen(const Argv& argv, bool merge_stderr) = 0;
	// Closes a stream of popen() and waits for its program: the wait
	// status, or -1 with errno.  What the program has not yet written is
	// lost: one still writing gets EPIPE or dies by SIGPIPE, so a caller
	// that wants a clean status reads to the end first.
	virtual int pclose(FILE* stream) = 0;

	// Standard input as a terminal: isatty(0), poll(0, POLLIN, timeout) with
	// poll's result, tcflush(0, TCIFLUSH) with its result.
	virtual bool stdin_is_tty() = 0;
	virtual int poll_stdin(int timeout_ms) = 0;
	virtual int flush_stdin() = 0;

	// time(nullptr): seconds since the epoch, or -1.
	virtual time_t time() = 0;
	// clock_gettime(2) of CLOCK_MONOTONIC or CLOCK_BOOTTIME: 0, or -1 with
	// errno.  BOOTTIME runs on through a suspend, MONOTONIC stops.
	virtual int clock_gettime(clockid_t clock, timespec* now) = 0;
	// The names in a directory, "." and ".." left out, in no set order:
	// 0, or -1 with errno when it cannot be listed.
	virtual int list_dir(const char* path, std::vector<std::string>& names) = 0;
	// The local time zone as TZ names it (tzset(3)): the process's on the
	// real platform, read again at every conversion; the board's own in a
	// simulation.
	virtual const TimeZone& local_zone() = 0;
	virtual void usleep(useconds_t microseconds) = 0;
	virtual void sync() = 0;

	virtual void openlog(const char* ident, int option, int facility) = 0;
	// One record, already formatted.
	virtual void syslog(int priority, const char* text) = 0;
	virtual void closelog() = 0;

	// The utility's standard output and error.
	virtual FILE* out() = 0;
	virtual FILE* err() = 0;

	// An exclusive flock on `path`, held through a close-on-exec descriptor
	// until unlock(), close() or the end of the process.  The file is
	// created with mode 0600, and an existing one is given that mode: flock
	// needs only a descriptor open for reading, so a file anyone may read
	// is a lock anyone may hold.  While another process holds it, `waiting`
	// is called once with the pid the file names (0 when it names none)
	// before the call blocks.  The holder's pid is kept in the file.  The
	// descriptor, or -1 with errno.
	virtual int lock_exclusive(const char* path, void (*waiting)(pid_t holder)) = 0;
	// Lets go of a lock of lock_exclusive(): empties the file first, so that
	// it names no holder once there is none, then closes the descriptor.
	// close()'s result.
	virtual int unlock(int fd) = 0;

	// The utility's environment: getenv(3), and setenv(3) (overwriting), or
	// unsetenv(3) when `value` is nullptr, with 0 or -1 and errno.  The
	// programs of run() and popen() start with the environment as it is
	// then.
	virtual const char* getenv(const char* name) = 0;
	virtual int setenv(const char* name, const char* value) = 0;
	// getpid(2).
	virtual pid_t getpid() = 0;
	// geteuid(2): whom the kernel checks the run's rights against.
	virtual uid_t geteuid() = 0;
	// kill(2): 0, or -1 with errno.  With signal 0 it only asks whether
	// `pid` is there: ESRCH when it is not, EPERM when it is but belongs to
	// someone this process may not signal.
	virtual int kill(pid_t pid, int sig) = 0;
};

// The platform of this process.  main() installs the real one; a test
// fixture installs a simulated board.  Board hooks take no arguments, so this
// is how they reach it.
Platform& platform();
// Installs `p` and returns the platform it replaces.
Platform* set_platform(Platform* p);
// The board itself: libc and the kernel.
Platform& real_platform();
// Makes the process fit to run on the real platform, before it opens
// anything: /dev/null on each of descriptors 0, 1 and 2 that is closed,
// SIGCHLD at its default disposition, SIGPIPE ignored.  0, or -1 with
// errno.
int prepare_process();

// Owns a stream that a platform's fopen() handed out and closes it with
// fclose(), once, on every way out of its scope.  For reading, and for any
// stream whose close result is not needed: a write to a kernel attribute
// ends in close_written() instead, which takes the stream and says
// whether the kernel took the text.
struct FileCloser {
	void operator()(FILE* stream) const { std::fclose(stream); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Owns a stream of Platform::popen() and hands it back to the platform that
// opened it.  close() waits for the program and gives pclose()'s result
// (the wait status, or -1 with errno); a pipe still open when its scope
// ends is closed the same way, its status unread.  Move-only.
class UniquePipe {
public:
	UniquePipe() = default;
	// Takes `stream` (which may be nullptr) from the current platform.
	explicit UniquePipe(FILE* stream) : stream_(stream), platform_(&platform()) {}
	~UniquePipe() { static_cast<void>(close()); }
	UniquePipe(UniquePipe&& other) noexcept
		: stream_(std::exchange(other.stream_, nullptr)), platform_(other.platform_)
	{
	}
	UniquePipe& operator=(UniquePipe&& other) noexcept
	{
		if (this != &other) {
			static_cast<void>(close());
			stream_ = std::exchange(other.stream_, nullptr);
			platform_ = other.platform_;
		}
		return *this;
	}
	UniquePipe(const UniquePipe&) = delete;
	UniquePipe& operator=(const UniquePipe&) = delete;

	FILE* get() const { return stream_; }
	explicit operator bool() const { return stream_ != nullptr; }
	// pclose()'s result; -1 with EBADF when there is no stream.
	[[nodiscard]] int close()
	{
		FILE* stream = std::exchange(stream_, nullptr);
		if (!stream) {
			errno = EBADF;
			return -1;
		}
		return platform_->pclose(stream);
	}

private:
	FILE* stream_ = nullptr;
	Platform* platform_ = nullptr;
};

// Owns one descriptor and closes it with `Closer` (a function object taking
// the descriptor, giving close()'s result), once, on every way out of its
// scope.  Move-only, so a descriptor has exactly one owner.
template <class Closer>
class BasicUniqueFd {
public:
	BasicUniqueFd() = default;
	BasicUniqueFd(int fd, Closer closer) : fd_(fd), closer_(closer) {}
	~BasicUniqueFd() { reset(); }
	BasicUniqueFd(BasicUniqueFd&& other) noexcept : fd_(other.release()), closer_(other.closer_) {}
	BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept
	{
		if (this != &other) {
			reset();
			closer_ = other.closer_;
			fd_ = other.release();
		}
		return *this;
	}
	BasicUniqueFd(const BasicUniqueFd&) = delete;
	BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;

	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	// Gives the descriptor up without closing it.
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	// Closes the descriptor now, if there is one: close()'s result, or 0.
	int reset()
	{
		const int fd = release();
		return fd >= 0 ? closer_(fd) : 0;
	}

private:
	int fd_ = -1;
	Closer closer_{};
};

// Closes a descriptor through the platform that handed it out.
struct PlatformCloser {
	Platform* platform = nullptr;
	int operator()(int fd) const { return platform->close(fd); }
};

// A descriptor that a platform handed out (the RTC, a socket), closed
// through that same platform.
class UniqueFd : public BasicUniqueFd<PlatformCloser> {
public:
	UniqueFd() = default;
	// Takes `fd` (which may be -1) from the current platform.
	explicit UniqueFd(int fd) : BasicUniqueFd(fd, PlatformCloser{&platform()}) {}
	// Takes `fd` from `p`.
	UniqueFd(Platform& p, int fd) : BasicUniqueFd(fd, PlatformCloser{&p}) {}
};

}  // namespace qz
