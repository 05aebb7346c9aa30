// The real platform: each call goes straight to libc or the kernel.
//
// The only logic here is what libc's own helpers would otherwise bring in a
// shell for: programs are started with posix_spawnp from an argument vector,
// and their statuses are shaped the way system() and popen() report them.
#include "qz/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qz {

namespace {

// A shell reports a command it cannot run with exit code 127; callers treat
// our programs the same way.
constexpr int STATUS_NOT_RUN = 127 << 8;

class unique_fd {
public:
	explicit unique_fd(int fd = -1) : fd_(fd) {}
	unique_fd(const unique_fd&) = delete;
	unique_fd& operator=(const unique_fd&) = delete;
	~unique_fd() { reset(); }

	int get() const { return fd_; }
	int release() { return std::exchange(fd_, -1); }
	void reset()
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

private:
	int fd_;
};

struct fclose_deleter {
	void operator()(FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, fclose_deleter>;

class file_actions {
public:
	file_actions() : init_error_(posix_spawn_file_actions_init(&actions_)) {}
	file_actions(const file_actions&) = delete;
	file_actions& operator=(const file_actions&) = delete;
	~file_actions()
	{
		if (init_error_ == 0)
			posix_spawn_file_actions_destroy(&actions_);
	}

	int init_error() const { return init_error_; }
	posix_spawn_file_actions_t* get() { return &actions_; }

private:
	posix_spawn_file_actions_t actions_;
	int init_error_;
};

// posix_spawnp gives one error number for both halves of starting a
// program.  Only these mean the process itself could not be made (fork
// would have failed, so system() would return -1); anything else (ENOENT,
// EACCES, ENOEXEC, a failed redirection, ...) is the program not running in
// a child, which a shell reports as 127.  ENOMEM can also come from execve,
// but then too nothing of the program ran, and -1 is the honest answer.
bool no_child_created(int error)
{
	return error == EAGAIN || error == ENOMEM;
}

// 0 with `*pid` set, or the error number of posix_spawnp.  `argv` is not
// empty.
int spawn(const Argv& argv, posix_spawn_file_actions_t* actions, pid_t* pid)
{
	std::vector<char*> args;
	args.reserve(argv.size() + 1);
	for (const auto& a : argv)
		args.push_back(const_cast<char*>(a.c_str()));
	args.push_back(nullptr);
	return posix_spawnp(pid, args[0], actions, nullptr, args.data(), environ);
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

}  // namespace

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

		file_actions actions;
		if (int error = actions.init_error()) {
			errno = error;
			return -1;
		}
		if (output == Output::discard) {
			int error = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO,
			                                           "/dev/null", O_WRONLY, 0);
			if (error == 0)
				error = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO,
				                                       STDERR_FILENO);
			if (error != 0) {
				errno = error;
				return -1;
			}
		}

		pid_t pid = -1;
		if (int error = spawn(argv, actions.get(), &pid)) {
			errno = error;
			return no_child_created(error) ? -1 : STATUS_NOT_RUN;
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
		unique_fd reader(fds[0]);
		unique_fd writer(fds[1]);

		// Everything that can fail in this process is done before the
		// child exists, so no error path has a child left to reap.
		unique_file stream(::fdopen(reader.get(), "r"));
		if (!stream)
			return nullptr;
		reader.release();

		file_actions actions;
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

		children_.push_back({stream.get(), child{-1, STATUS_NOT_RUN}});

		pid_t pid = -1;
		error = spawn(argv, actions.get(), &pid);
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
			find(stream.get())->second = child{pid, 0};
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
		const child c = it->second;
		forget(stream);
		// Closed before the wait, so a child still writing gets EPIPE or
		// SIGPIPE and ends instead of blocking on a full pipe.
		std::fclose(stream);
		if (c.pid < 0)
			return c.status;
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
		unique_fd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
		if (fd.get() < 0)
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

private:
	struct child {
		pid_t pid;   // -1: the program never ran
		int status;  // the status to report when pid is -1
	};

	// The utility has one pipe open at a time: a short list searched in
	// order costs less to load and run than a tree.
	using entry = std::pair<FILE*, child>;
	std::vector<entry> children_;

	std::vector<entry>::iterator find(FILE* stream)
	{
		return std::find_if(children_.begin(), children_.end(), [stream](const entry& e) { return e.first == stream; });
	}

	void forget(FILE* stream)
	{
		std::erase_if(children_, [stream](const entry& e) { return e.first == stream; });
	}
};

Platform& real_platform()
{
	static RealPlatform instance;
	return instance;
}

}  // namespace qz
