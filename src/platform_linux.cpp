// SPDX-License-Identifier: Apache-2.0
// The real platform: each call goes straight to libc or the kernel.
//
// The only logic here is what libc's own helpers would otherwise bring in a
// shell for: programs are found as execvp finds them, started with
// posix_spawn from an argument vector with system()'s signal handling, and
// their statuses are shaped the way system() and popen() report them.
#include "qz/platform.h"

#include "qz/program_lookup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qz {

namespace {

// A shell reports a command it cannot run with exit code 127; callers treat
// our programs the same way.
constexpr int STATUS_NOT_RUN = 127 << 8;

// The real platform's own descriptors (the pipes it makes) are closed with
// close(2) itself, never through whatever platform is installed.
struct SystemCloser {
	int operator()(int fd) const { return ::close(fd); }
};

class SystemFd : public BasicUniqueFd<SystemCloser> {
public:
	explicit SystemFd(int fd) : BasicUniqueFd(fd, SystemCloser{}) {}
};

// A posix_spawn object (file actions, attributes), destroyed with its
// scope if its init succeeded.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
	SpawnObject() : init_error_(Init(&object_)) {}
	SpawnObject(const SpawnObject&) = delete;
	SpawnObject& operator=(const SpawnObject&) = delete;
	~SpawnObject()
	{
		if (init_error_ == 0)
			Destroy(&object_);
	}

	int init_error() const { return init_error_; }
	T* get() { return &object_; }

private:
	T object_;
	int init_error_;
};

using FileActions =
	SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child's signals: those in `to_default` (if any) and SIGPIPE back to
// their default dispositions, and the mask `mask` (if given).  The utility
// ignores SIGPIPE for itself only: a program expects to die by it when its
// reader goes away, as it would from a shell.
int set_child_defaults(posix_spawnattr_t* attr, const sigset_t* to_default, const sigset_t* mask = nullptr)
{
	sigset_t defaults;
	if (to_default)
		defaults = *to_default;
	else
		sigemptyset(&defaults);
	sigaddset(&defaults, SIGPIPE);
	short flags = POSIX_SPAWN_SETSIGDEF;
	int error = posix_spawnattr_setsigdefault(attr, &defaults);
	if (error == 0 && mask) {
		error = posix_spawnattr_setsigmask(attr, mask);
		flags |= POSIX_SPAWN_SETSIGMASK;
	}
	if (error == 0)
		error = posix_spawnattr_setflags(attr, flags);
	return error;
}

// What system() does to its caller while the program runs: SIGINT and
// SIGQUIT ignored, so a Ctrl-C at the terminal ends the program in front and
// not the utility half-way through a transition; SIGCHLD blocked, so no
// handler can reap the child before the wait does.  Undone when the scope
// ends, after the wait.
class CallerSignals {
public:
	CallerSignals()
	{
		struct sigaction ignore{};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		sigaction(SIGINT, &ignore, &int_);
		// While a transition runs, its handler only notes a Ctrl-C: kept,
		// so the utility learns of it and undoes the transition once the
		// program (which gets SIGINT at its default) has finished.
		if (int_.sa_handler != SIG_IGN && int_.sa_handler != SIG_DFL)
			sigaction(SIGINT, &int_, nullptr);
		sigaction(SIGQUIT, &ignore, &quit_);
		sigset_t chld;
		sigemptyset(&chld);
		sigaddset(&chld, SIGCHLD);
		sigprocmask(SIG_BLOCK, &chld, &mask_);
	}
	CallerSignals(const CallerSignals&) = delete;
	CallerSignals& operator=(const CallerSignals&) = delete;
	~CallerSignals()
	{
		sigaction(SIGINT, &int_, nullptr);
		sigaction(SIGQUIT, &quit_, nullptr);
		sigprocmask(SIG_SETMASK, &mask_, nullptr);
	}

	// The program starts as it would from the utility before the call: the
	// two signals ignored here back to default (unless the utility itself
	// was started with them ignored, as a background job of a script is)
	// and the mask as it was.
	int set_child(posix_spawnattr_t* attr) const
	{
		sigset_t to_default;
		sigemptyset(&to_default);
		if (int_.sa_handler != SIG_IGN)
			sigaddset(&to_default, SIGINT);
		if (quit_.sa_handler != SIG_IGN)
			sigaddset(&to_default, SIGQUIT);
		return set_child_defaults(attr, &to_default, &mask_);
	}

private:
	struct sigaction int_{};
	struct sigaction quit_{};
	sigset_t mask_{};
};

// Only these mean the process itself could not be made (fork would have
// failed, so system() would return -1); anything else (ENOENT, EACCES, a
// failed redirection, ...) is the program not running in a child, which a
// shell reports as 127.  ENOMEM can also come from execve, but then too
// nothing of the program ran, and -1 is the honest answer.
bool no_child_created(int error)
{
	return error == EAGAIN || error == ENOMEM;
}

// posix_spawn of `file` with `args`; a file the kernel refuses with ENOEXEC
// (no binary, no "#!") runs through /bin/sh, as execvp and the shell run it.
int spawn_file(const std::string& file, const std::vector<char*>& args,
               const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr, pid_t* pid)
{
	int error = posix_spawn(pid, file.c_str(), actions, attr, args.data(), environ);
	if (error != ENOEXEC)
		return error;
	std::vector<char*> shell_args;
	shell_args.reserve(args.size() + 1);
	shell_args.push_back(const_cast<char*>("/bin/sh"));
	shell_args.push_back(const_cast<char*>(file.c_str()));
	shell_args.insert(shell_args.end(), args.begin() + 1, args.end());
	return posix_spawn(pid, "/bin/sh", actions, attr, shell_args.data(), environ);
}

// 0 with `*pid` set, or an error number: the program found and started as
// execvp would start it.  A name with a '/' is used as it is; otherwise each
// directory of program_dirs() is tried in turn, passing over what is not
// there or not an executable file, and a refusal remembered as EACCES.
// `argv` is not empty.
int spawn(const Argv& argv, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
          pid_t* pid)
{
	std::vector<char*> args;
	args.reserve(argv.size() + 1);
	for (const auto& a : argv)
		args.push_back(const_cast<char*>(a.c_str()));
	args.push_back(nullptr);

	const std::string& name = argv[0];
	if (name.empty())
		return ENOENT;
	if (name.find('/') != std::string::npos)
		return spawn_file(name, args, actions, attr, pid);

	bool refused = false;
	for (const std::string& dir : program_dirs(std::getenv("PATH"))) {
		std::string file = dir;
		file.append("/").append(name);
		struct stat st{};
		if (::stat(file.c_str(), &st) != 0) {
			refused |= errno == EACCES;
			continue;
		}
		if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) {
			refused = true;
			continue;
		}
		const int error = spawn_file(file, args, actions, attr, pid);
		switch (error) {
		case EACCES:
			refused = true;
			continue;
		case ENOENT:  // its interpreter is missing: execvp goes on too
		case ENOTDIR:
		case ESTALE:
		case ENODEV:
		case ETIMEDOUT:
			continue;
		default:
			return error;
		}
	}
	return refused ? EACCES : ENOENT;
}

int wait_for(pid_t pid)
{
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return status;
}

int flock_retrying(int fd, int operation)
{
	int rc;
	do
		rc = ::flock(fd, operation);
	while (rc != 0 && errno == EINTR);
	return rc;
}

// The pid that the lock's holder wrote into the file, or 0 when it holds
// none yet (it has the lock but has not written, or the file is damaged).
pid_t pid_in_file(int fd)
{
	char text[24] = "";
	const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	char* end = nullptr;
	errno = 0;
	const long pid = std::strtol(text, &end, 10);
	if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || pid <= 0 || pid > INT32_MAX)
		return 0;
	return static_cast<pid_t>(pid);
}

// How long a program's output may still arrive once the program has
// ended.  What it wrote before it ended is in the pipe already; a
// background child it left holding the pipe must not hold the run, and the
// lock, until that child ends.
constexpr int OUTPUT_GRACE_MS = 200;
// How often a reader that finds nothing to read looks whether the program
// has ended.
constexpr int EXIT_CHECK_MS = 50;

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

	int open(const char* path, int flags) override
	{
		// The interface has no mode argument; with O_CREAT the permissions
		// would otherwise be whatever sits on the stack.  0666 lets the umask
		// decide, as fopen does.
		return ::open(path, flags | O_CLOEXEC, 0666);
	}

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

	int run(const Argv& argv, Output output) override
	{
		if (argv.empty()) {
			errno = EINVAL;
			return -1;
		}
		// The child writes straight to the descriptors; text still in our
		// buffers must come out before it, not after.
		std::fflush(stdout);
		std::fflush(stderr);

		CallerSignals signals;
		pid_t pid = -1;
		const auto [error, setup] = start(argv, output, signals, &pid);
		if (error != 0) {
			print_cannot_run(stderr, argv[0], error);
			errno = error;
			return setup || no_child_created(error) ? -1 : STATUS_NOT_RUN;
		}
		return wait_for(pid);
	}

	FILE* popen(const Argv& argv, bool merge_stderr) override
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

		// Everything that can fail in this process is done before the
		// child exists, so no error path has a child left to reap.
		auto* cookie = new PipeReader{reader.get()};
		const cookie_io_functions_t io = {PipeReader::read, nullptr, nullptr, PipeReader::close};
		UniqueFile stream(::fopencookie(cookie, "r", io));
		if (!stream) {
			delete cookie;
			return nullptr;
		}
		reader.release();

		FileActions actions;
		if (int error = actions.init_error()) {
			errno = error;
			return nullptr;
		}
		int error = posix_spawn_file_actions_adddup2(actions.get(), writer.get(), STDOUT_FILENO);
		if (error == 0 && merge_stderr)
			error = posix_spawn_file_actions_adddup2(actions.get(), writer.get(), STDERR_FILENO);
		if (error != 0) {
			errno = error;
			return nullptr;
		}
		SpawnAttributes attr;
		if (error == 0)
			error = attr.init_error();
		if (error == 0)
			error = set_child_defaults(attr.get(), nullptr);
		if (error != 0) {
			errno = error;
			return nullptr;
		}

		children_.push_back({stream.get(), cookie});

		pid_t pid = -1;
		error = spawn(argv, actions.get(), attr.get(), &pid);
		// The reader sees end of file only once no writer is left, and the
		// child holds its own copy.
		writer.reset();

		if (error != 0 && no_child_created(error)) {
			forget(stream.get());
			stream.reset();
			errno = error;
			return nullptr;
		}
		// A program that cannot run still gets its stream: an empty one
		// whose close reports 127, as the shell behind popen(3) would.
		if (error == 0)
			cookie->pid = pid;
		else
			print_cannot_run(stderr, argv[0], error);
		return stream.release();
	}

	int pclose(FILE* stream) override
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

	bool stdin_is_tty() override { return ::isatty(STDIN_FILENO) != 0; }

	int poll_stdin(int timeout_ms) override
	{
		pollfd p{STDIN_FILENO, POLLIN, 0};
		return ::poll(&p, 1, timeout_ms);
	}

	int flush_stdin() override { return ::tcflush(STDIN_FILENO, TCIFLUSH); }

	time_t time() override { return ::time(nullptr); }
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
		SystemFd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
		if (fd.get() < 0)
			return -1;
		// A file left by an older version, or made by someone else, keeps
		// its mode on open: anyone who can open it could hold it.
		struct stat st{};
		if (::fstat(fd.get(), &st) != 0)
			return -1;
		if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
			return -1;
		if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
			if (errno != EWOULDBLOCK)
				return -1;
			if (waiting)
				waiting(pid_in_file(fd.get()));
			if (flock_retrying(fd.get(), LOCK_EX) != 0)
				return -1;
		}
		// Only a courtesy to the next run's message: the lock is held
		// whether or not the pid can be written.
		char text[24];
		const int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(::getpid()));
		const bool noted = ::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), text, static_cast<size_t>(len), 0) == len;
		static_cast<void>(noted);
		return fd.release();
	}

	int unlock(int fd) override
	{
		// Emptied while still held, so no later run reads a pid that has
		// let go; a failure leaves a stale pid, which a waiter checks.
		static_cast<void>(::ftruncate(fd, 0));
		return ::close(fd);
	}

	const char* getenv(const char* name) override { return std::getenv(name); }

	int setenv(const char* name, const char* value) override
	{
		return value ? ::setenv(name, value, 1) : ::unsetenv(name);
	}

	pid_t getpid() override { return ::getpid(); }

	int kill(pid_t pid, int sig) override { return ::kill(pid, sig); }

private:
	LibcTimeZone zone_;
	struct StartResult {
		int error;   // 0, or why the program is not running
		bool setup;  // the error came before any child was tried
	};

	// Starts `argv` for run(), with its output as asked and its signals as
	// system() gives them.
	static StartResult start(const Argv& argv, Output output, const CallerSignals& signals,
	                          pid_t* pid)
	{
		FileActions actions;
		if (int error = actions.init_error())
			return {error, true};
		if (output == Output::discard) {
			int error = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO,
			                                           "/dev/null", O_WRONLY, 0);
			if (error == 0)
				error = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO,
				                                       STDERR_FILENO);
			if (error != 0)
				return {error, true};
		}
		SpawnAttributes attr;
		if (int error = attr.init_error())
			return {error, true};
		if (int error = signals.set_child(attr.get()))
			return {error, true};
		return {spawn(argv, actions.get(), attr.get(), pid), false};
	}

using Entry = std::pair<FILE*, PipeReader*>;
	std::vector<Entry> children_;

	std::vector<Entry>::iterator find(FILE* stream)
	{
		return std::find_if(children_.begin(), children_.end(), [stream](const Entry& e) { return e.first == stream; });
	}

	void forget(FILE* stream)
	{
		std::erase_if(children_, [stream](const Entry& e) { return e.first == stream; });
	}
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
