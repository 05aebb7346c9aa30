// SPDX-License-Identifier: Apache-2.0
// The real platform: each call goes straight to libc or the kernel.  What
// libc's own helpers would otherwise bring in a shell for lives beside it:
// starting programs (spawn.cpp), reading their output (pipe_reader.cpp) and
// the run lock (file_lock.cpp).
#include "qz/platform.h"

#include "platform/file_lock.h"
#include "platform/pipe_reader.h"
#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace qz {

namespace {

// A result of 0 or more, or -errno, as libc gives it: -1 with errno.
int libc_result(int result)
{
	if (result >= 0)
		return result;
	errno = -result;
	return -1;
}

}  // namespace

// libc's conversions under the process's TZ, read again before each.
class LibcTimeZone : public TimeZone {
public:
	int local_time(time_t t, tm& local, ZoneNames& names) const override
	{
		::tzset();
		errno = 0;
		if (!::localtime_r(&t, &local))
			return errno != 0 ? -errno : -EOVERFLOW;
		names = {::timezone, ::daylight != 0, ::tzname[0], ::tzname[1]};
		return 0;
	}
	time_t make_time(tm& local) const override
	{
		::tzset();
		return ::mktime(&local);
	}
};

class RealPlatform : public Platform {
public:
	FILE* fopen(const char* path, const char* mode) override
	{
		std::string m(mode);
		m += 'e';
		return std::fopen(path, m.c_str());
	}

	int access(const char* path, int mode) override { return ::access(path, mode); }

	using Platform::open;
	int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags | O_CLOEXEC, mode); }
	int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }

	ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
	int fsync(int fd) override { return ::fsync(fd); }

	int socket(int domain, int type, int protocol) override
	{
		return ::socket(domain, type | SOCK_CLOEXEC, protocol);
	}

	int ioctl(int fd, unsigned long request, void* arg) override
	{
		return ::ioctl(fd, request, arg);
	}

	int close(int fd) override { return ::close(fd); }
	int rename(const char* from, const char* to) override { return ::rename(from, to); }
	int unlink(const char* path) override { return ::unlink(path); }
	int rmdir(const char* path) override { return ::rmdir(path); }
	int stat(const char* path, struct stat* st) override { return ::stat(path, st); }

	FILE* fopen_regular(const char* path, size_t max_size) override
	{
		const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd < 0)
			return nullptr;
		struct stat st {};
		int error = 0;
		if (::fstat(fd, &st) != 0)
			error = errno;
		else if (S_ISDIR(st.st_mode))
			error = EISDIR;
		else if (!S_ISREG(st.st_mode))
			error = EINVAL;
		else if (static_cast<uintmax_t>(st.st_size) > max_size)
			error = EFBIG;
		FILE* f = error == 0 ? ::fdopen(fd, "r") : nullptr;
		if (!f) {
			if (error == 0)
				error = errno;
			::close(fd);
			errno = error;
		}
		return f;
	}

	int run(const Argv& argv, Output output) override { return run_and_wait(argv, output); }

	FILE* popen(const Argv& argv, bool merge_stderr) override { return pipes_.open(argv, merge_stderr); }

	int pclose(FILE* stream) override { return pipes_.close(stream); }

	bool stdin_is_tty() override { return ::isatty(STDIN_FILENO) != 0; }

	int poll_stdin(int timeout_ms) override
	{
		pollfd p{STDIN_FILENO, POLLIN, 0};
		return ::poll(&p, 1, timeout_ms);
	}

	int flush_stdin() override { return ::tcflush(STDIN_FILENO, TCIFLUSH); }

	// Read off the clock the utility asks anyway: time() would bring one
	// more stretch of the C library into memory at start, since binding the
	// executable runs its vDSO selector.
	time_t time() override
	{
		timespec now{};
		return ::clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : -1;
	}
	int clock_gettime(clockid_t clock, timespec* now) override { return ::clock_gettime(clock, now); }
	int list_dir(const char* path, std::vector<std::string>& names) override
	{
		DIR* dir = ::opendir(path);
		if (!dir)
			return -1;
		names.clear();
		errno = 0;
		while (const dirent* entry = ::readdir(dir)) {
			const std::string name = entry->d_name;
			if (name != "." && name != "..")
				names.push_back(name);
		}
		const int error = errno;
		::closedir(dir);
		errno = error;
		return error != 0 ? -1 : 0;
	}
	const TimeZone& local_zone() override { return zone_; }
	void usleep(useconds_t microseconds) override { ::usleep(microseconds); }
	void sync() override { ::sync(); }

	void openlog(const char* ident, int option, int facility) override
	{
		::openlog(ident, option, facility);
	}
	// The text is already formatted and may hold a '%'.
	void syslog(int priority, const char* text) override { ::syslog(priority, "%s", text); }
	void closelog() override { ::closelog(); }

	FILE* out() override { return stdout; }
	FILE* err() override { return stderr; }

	int lock_exclusive(const char* path, void (*waiting)(pid_t holder)) override
	{
		return libc_result(lock_file_exclusive(path, waiting));
	}

	int unlock(int fd) override { return libc_result(unlock_file(fd)); }

	const char* getenv(const char* name) override { return std::getenv(name); }

	int setenv(const char* name, const char* value) override
	{
		return value ? ::setenv(name, value, 1) : ::unsetenv(name);
	}

	pid_t getpid() override { return ::getpid(); }
	uid_t geteuid() override { return ::geteuid(); }

	int kill(pid_t pid, int sig) override { return ::kill(pid, sig); }

private:
	ProgramPipes pipes_;
	LibcTimeZone zone_;
};

int prepare_process()
{
	// A descriptor 0, 1 or 2 that the parent left closed would be the
	// next file this run opens, and the utility's output would land in
	// it (the lock file, an attribute).  /dev/null takes its place
	// first; the lowest free descriptor is always the one wanted.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
		if (null != fd) {
			if (null >= 0)
				::close(null);
			return -1;
		}
	}
	// A parent that ignores SIGCHLD hands that on: the kernel then reaps
	// every program at once and no status could be read.
	struct sigaction dfl{};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	struct sigaction ign = dfl;
	ign.sa_handler = SIG_IGN;
	// A reader of the output that went away must not end a transition
	// half-way: the write fails instead, and the end of the run says so.
	if (::sigaction(SIGCHLD, &dfl, nullptr) != 0 || ::sigaction(SIGPIPE, &ign, nullptr) != 0)
		return -1;
	return 0;
}

Platform& real_platform()
{
	static RealPlatform instance;
	return instance;
}

}  // namespace qz
