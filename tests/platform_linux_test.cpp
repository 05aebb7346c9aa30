// The real platform, on temporary files and real programs.
#include "qz/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qz::Argv;
using qz::Output;

constexpr int NOT_RUN = 127 << 8;
constexpr const char* MISSING_PROGRAM = "qz-no-such-program-7f3a";

std::string read_all(FILE* f)
{
	std::string text;
	char buf[256];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	return text;
}

std::string read_file(const std::string& path)
{
	FILE* f = std::fopen(path.c_str(), "r");
	if (!f)
		return "<unreadable>";
	std::string text = read_all(f);
	std::fclose(f);
	return text;
}

size_t open_descriptors()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
		++n;
	return n;
}

bool close_on_exec(int fd)
{
	int flags = fcntl(fd, F_GETFD);
	return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class PlatformLinux : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "qz-plt-XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
		dir_ = pattern;
	}
	void TearDown() override
	{
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
	}

	std::string path(const char* name) const { return dir_ + "/" + name; }

	qz::Platform& p = qz::real_platform();
	std::string dir_;
};

// Points one of this process's descriptors at another file for one scope, so
// a test can see what a child or the platform left there.
class redirect_fd {
public:
	redirect_fd(int target, int fd) : target_(target), saved_(dup(target))
	{
		std::fflush(stdout);
		std::fflush(stderr);
		dup2(fd, target_);
	}
	~redirect_fd()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		dup2(saved_, target_);
		::close(saved_);
	}
	redirect_fd(const redirect_fd&) = delete;
	redirect_fd& operator=(const redirect_fd&) = delete;

private:
	int target_;
	int saved_;
};

// What a program run with `output` leaves on the utility's stdout and
// stderr, with "before " pending in stdout's buffer when it starts.
std::string output_of_run(qz::Platform& p, const std::string& file, const Argv& argv,
                          Output output, int* status)
{
	int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return "<cannot capture>";
	{
		redirect_fd out(STDOUT_FILENO, fd);
		redirect_fd err(STDERR_FILENO, fd);
		std::fputs("before ", stdout);
		*status = p.run(argv, output);
	}
	::close(fd);
	return read_file(file);
}

TEST_F(PlatformLinux, FopenWritesAndReadsBackClosesOnExecAndReportsErrors)
{
	std::string file = path("attr");
	FILE* w = p.fopen(file.c_str(), "w");
	ASSERT_NE(w, nullptr) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fileno(w)));
	EXPECT_EQ(std::fputs("powersave\n", w), 1);
	EXPECT_EQ(std::fclose(w), 0);

	FILE* r = p.fopen(file.c_str(), "r");
	ASSERT_NE(r, nullptr) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fileno(r)));
	EXPECT_EQ(read_all(r), "powersave\n");
	std::fclose(r);

	errno = 0;
	EXPECT_EQ(p.fopen(path("no-dir/attr").c_str(), "w"), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformLinux, FopenWriteErrorSurfacesAtClose)
{
	FILE* f = p.fopen("/dev/full", "w");
	ASSERT_NE(f, nullptr) << std::strerror(errno);
	std::fputs("1", f);
	EXPECT_EQ(std::fclose(f), EOF);
}

TEST_F(PlatformLinux, OpenAndSocketDescriptorsCloseOnExec)
{
	int fd = p.open(path("new").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fd));
	EXPECT_EQ(p.close(fd), 0);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open after close";

	int sock = p.socket(AF_UNIX, SOCK_DGRAM, 0);
	ASSERT_GE(sock, 0) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(sock));
	int type = 0;
	socklen_t len = sizeof type;
	ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len), 0);
	EXPECT_EQ(type, SOCK_DGRAM) << "the close-on-exec flag must not change the type";
	EXPECT_EQ(p.close(sock), 0);

	errno = 0;
	EXPECT_EQ(p.open(path("missing").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformLinux, OpenCreatesFilesWithPermissionsTheUmaskAllows)
{
	mode_t old = umask(022);
	int fd = p.open(path("created").c_str(), O_WRONLY | O_CREAT | O_EXCL);
	umask(old);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	p.close(fd);
	struct stat st{};
	ASSERT_EQ(stat(path("created").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PlatformLinux, AccessReportsExistenceAndPermission)
{
	std::string plain = path("plain");
	std::fclose(std::fopen(plain.c_str(), "w"));
	chmod(plain.c_str(), 0644);

	struct access_case {
		std::string path;
		int mode;
		int result;
		int error;
	} cases[] = {
		{plain, F_OK, 0, 0},
		{"/bin/sh", X_OK, 0, 0},
		// No execute bit at all refuses X_OK even to root.
		{plain, X_OK, -1, EACCES},
		{path("missing"), F_OK, -1, ENOENT},
	};
	for (const auto& c : cases) {
		errno = 0;
		EXPECT_EQ(p.access(c.path.c_str(), c.mode), c.result) << c.path << " mode " << c.mode;
		if (c.result < 0) {
			EXPECT_EQ(errno, c.error) << c.path;
		}
	}
}

TEST_F(PlatformLinux, IoctlPassesRequestAndArgument)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(write(fds[1], "hello", 5), 5);
	int pending = -1;
	EXPECT_EQ(p.ioctl(fds[0], FIONREAD, &pending), 0);
	EXPECT_EQ(pending, 5);
	::close(fds[0]);
	::close(fds[1]);

	errno = 0;
	EXPECT_EQ(p.ioctl(fds[0], FIONREAD, &pending), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(PlatformLinux, RunReturnsTheWaitStatusOfTheProgram)
{
	std::string no_exec = path("script");
	std::fclose(std::fopen(no_exec.c_str(), "w"));
	chmod(no_exec.c_str(), 0644);

	struct run_case {
		Argv argv;
		int status;
	} cases[] = {
		{{"/bin/true"}, 0},
		{{"/bin/false"}, 1 << 8},
		{{"true"}, 0},  // found on PATH
		{{"sh", "-c", "exit 3"}, 3 << 8},
		// Arguments reach the program as they are, with no shell between.
		{{"sh", "-c", "test \"$1\" = 'a b;$(x)*'", "sh", "a b;$(x)*"}, 0},
		{{MISSING_PROGRAM}, NOT_RUN},
		{{"/nonexistent/dir/prog"}, NOT_RUN},
		{{no_exec}, NOT_RUN},
	};
	for (const auto& c : cases) {
		int status = p.run(c.argv, Output::inherit);
		EXPECT_EQ(status, c.status) << c.argv.back();
		EXPECT_TRUE(WIFEXITED(status)) << c.argv.back();
	}
}

TEST_F(PlatformLinux, RunReportsDeathBySignal)
{
	int status = p.run({"sh", "-c", "kill -TERM $$"}, Output::inherit);
	ASSERT_TRUE(WIFSIGNALED(status)) << status;
	EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(PlatformLinux, RunWithoutArgumentsCreatesNoChild)
{
	errno = 0;
	EXPECT_EQ(p.run({}, Output::inherit), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlatformLinux, RunInheritFlushesPendingOutputFirstAndPassesBothStreams)
{
	int status = -1;
	std::string seen = output_of_run(p, path("captured"),
	                                 {"sh", "-c", "echo out; echo err >&2"}, Output::inherit,
	                                 &status);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(seen, "before out\nerr\n");
}

TEST_F(PlatformLinux, RunDiscardSendsBothStreamsToDevNull)
{
	int status = -1;
	std::string seen = output_of_run(p, path("captured"),
	                                 {"sh", "-c", "echo out; echo err >&2; exit 2"},
	                                 Output::discard, &status);
	EXPECT_EQ(status, 2 << 8);
	EXPECT_EQ(seen, "before ");
}

TEST_F(PlatformLinux, PopenReadsTheOutputAndPcloseGivesTheStatus)
{
	struct popen_case {
		Argv argv;
		std::string output;
		int status;
	} cases[] = {
		{{"/bin/echo", "hello"}, "hello\n", 0},
		{{"echo", "on", "path"}, "on path\n", 0},
		{{"sh", "-c", "printf 'IO_STATE=1\\n'; exit 4"}, "IO_STATE=1\n", 4 << 8},
		{{"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME;x"}, "a b|$HOME;x|", 0},
		{{MISSING_PROGRAM}, "", NOT_RUN},
		{{"/nonexistent/dir/prog"}, "", NOT_RUN},
	};
	for (const auto& c : cases) {
		FILE* f = p.popen(c.argv, false);
		ASSERT_NE(f, nullptr) << c.argv.back() << ": " << std::strerror(errno);
		EXPECT_TRUE(close_on_exec(fileno(f))) << c.argv.back();
		EXPECT_EQ(read_all(f), c.output) << c.argv.back();
		EXPECT_EQ(p.pclose(f), c.status) << c.argv.back();
	}
}

TEST_F(PlatformLinux, PopenMergesStandardErrorOnlyWhenAsked)
{
	Argv argv = {"sh", "-c", "printf out; printf err >&2"};

	FILE* merged = p.popen(argv, true);
	ASSERT_NE(merged, nullptr) << std::strerror(errno);
	EXPECT_EQ(read_all(merged), "outerr");
	EXPECT_EQ(p.pclose(merged), 0);

	// Without merging, the program's stderr is the utility's own.
	std::string file = path("stderr");
	int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	std::string piped;
	int status = -1;
	{
		redirect_fd err(STDERR_FILENO, fd);
		FILE* f = p.popen(argv, false);
		if (f) {
			piped = read_all(f);
			status = p.pclose(f);
		}
	}
	::close(fd);
	EXPECT_EQ(piped, "out");
	EXPECT_EQ(status, 0);
	EXPECT_EQ(read_file(file), "err");
}

TEST_F(PlatformLinux, PcloseMatchesEachStreamToItsOwnProgram)
{
	FILE* first = p.popen({"sh", "-c", "echo first; exit 5"}, false);
	FILE* missing = p.popen({MISSING_PROGRAM}, false);
	FILE* second = p.popen({"sh", "-c", "echo second; exit 6"}, false);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(missing, nullptr);
	ASSERT_NE(second, nullptr);

	EXPECT_EQ(read_all(second), "second\n");
	EXPECT_EQ(p.pclose(second), 6 << 8);
	EXPECT_EQ(p.pclose(missing), NOT_RUN);
	EXPECT_EQ(read_all(first), "first\n");
	EXPECT_EQ(p.pclose(first), 5 << 8);
}

TEST_F(PlatformLinux, PcloseDoesNotWaitForAProgramStillWriting)
{
	// `yes` never ends by itself: closing the stream must stop it.
	FILE* f = p.popen({"yes"}, false);
	ASSERT_NE(f, nullptr);
	char line[8];
	ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
	EXPECT_STREQ(line, "y\n");
	int status = p.pclose(f);
	// Killed by SIGPIPE, or, where SIGPIPE is ignored, ended by its EPIPE.
	EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
	            (WIFEXITED(status) && WEXITSTATUS(status) != 0))
		<< status;
}

TEST_F(PlatformLinux, PcloseRefusesAStreamItDidNotOpenAndLeavesItOpen)
{
	FILE* f = std::fopen(path("plain").c_str(), "w+");
	ASSERT_NE(f, nullptr);
	errno = 0;
	EXPECT_EQ(p.pclose(f), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(std::fputs("still open", f), 1);
	EXPECT_EQ(std::fclose(f), 0);

	errno = 0;
	EXPECT_EQ(p.popen({}, false), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlatformLinux, ProgramsLeaveNoDescriptorsBehind)
{
	size_t before = open_descriptors();
	p.run({"/bin/true"}, Output::discard);
	p.run({MISSING_PROGRAM}, Output::discard);
	for (const Argv& argv : {Argv{"/bin/echo", "x"}, Argv{MISSING_PROGRAM}}) {
		FILE* f = p.popen(argv, true);
		ASSERT_NE(f, nullptr);
		read_all(f);
		p.pclose(f);
	}
	EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PlatformLinux, StdinProbesLookAtDescriptorZero)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	bool tty = true;
	int idle = -2, ready = -2, flushed = -2, flush_errno = 0;
	{
		redirect_fd in(STDIN_FILENO, fds[0]);
		tty = p.stdin_is_tty();
		idle = p.poll_stdin(0);
		if (write(fds[1], "\n", 1) == 1)
			ready = p.poll_stdin(1000);
		errno = 0;
		flushed = p.flush_stdin();
		flush_errno = errno;
	}
	::close(fds[0]);
	::close(fds[1]);
	EXPECT_FALSE(tty);
	EXPECT_EQ(idle, 0);
	EXPECT_EQ(ready, 1);
	// A pipe is not a terminal: there is no input queue to flush.
	EXPECT_EQ(flushed, -1);
	EXPECT_EQ(flush_errno, ENOTTY);
}

// ---- the run lock

// Where the waiting callback of a lock reports the pid it was given.
int lock_report_fd = -1;
void report_holder(pid_t holder)
{
	const int pid = static_cast<int>(holder);
	if (write(lock_report_fd, &pid, sizeof pid) != sizeof pid)
		_exit(3);
}

bool flock_free(const std::string& file)
{
	const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
	const bool got = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
	if (fd >= 0)
		::close(fd);
	return got;
}

TEST_F(PlatformLinux, LockIsCreatedHeldCloseOnExecAndNamesItsHolder)
{
	const std::string file = path("run.lock");
	const int fd = p.lock_exclusive(file.c_str(), report_holder);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fd));
	EXPECT_EQ(std::to_string(getpid()) + "\n", read_file(file));
	struct stat st;
	ASSERT_EQ(0, stat(file.c_str(), &st));
	const mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(0644U & ~mask, st.st_mode & 07777);
	// Another open file description is refused while the lock is held.
	EXPECT_FALSE(flock_free(file));
	p.close(fd);
	EXPECT_TRUE(flock_free(file));
}

// A child asks for the lock that this process holds: it reports the holder
// named in the file, waits, and has the lock once this process lets go.
void expect_child_waits(qz::Platform& p, const std::string& file, int holder_fd, int expected_holder)
{
	int report[2];
	ASSERT_EQ(0, pipe(report));
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// The child's copy of the holder's descriptor would hold the lock
		// for it.
		::close(holder_fd);
		::close(report[0]);
		lock_report_fd = report[1];
		const int fd = p.lock_exclusive(file.c_str(), report_holder);
		_exit(fd >= 0 && read_file(file) == std::to_string(getpid()) + "\n" ? 0 : 1);
	}
	::close(report[1]);
	int reported = -1;
	ASSERT_EQ(static_cast<ssize_t>(sizeof reported), read(report[0], &reported, sizeof reported));
	EXPECT_EQ(expected_holder, reported);
	// Still waiting: the child has not ended while the lock is held.
	usleep(100000);
	int status = 0;
	EXPECT_EQ(0, waitpid(child, &status, WNOHANG));
	::close(holder_fd);
	ASSERT_EQ(child, waitpid(child, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	::close(report[0]);
}

TEST_F(PlatformLinux, SecondLockWaitsForTheFirstAndHearsItsPid)
{
	const std::string file = path("run.lock");
	const int fd = p.lock_exclusive(file.c_str(), report_holder);
	ASSERT_GE(fd, 0);
	expect_child_waits(p, file, fd, getpid());
}

TEST_F(PlatformLinux, HolderThatWroteNoPidIsReportedAsZero)
{
	const std::string file = path("run.lock");
	for (const char* text : {"", "12abc\n", "-5\n"}) {
		SCOPED_TRACE(text);
		FILE* f = std::fopen(file.c_str(), "w");
		ASSERT_NE(nullptr, f);
		std::fputs(text, f);
		std::fclose(f);
		const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_EQ(0, flock(fd, LOCK_EX));
		expect_child_waits(p, file, fd, 0);
	}
}

TEST_F(PlatformLinux, LockThatCannotBeMadeGivesItsError)
{
	std::filesystem::create_directory(path("a-directory"));
	EXPECT_EQ(-1, p.lock_exclusive(path("a-directory").c_str(), report_holder));
	EXPECT_EQ(EISDIR, errno);
	EXPECT_EQ(-1, p.lock_exclusive(path("no-dir/run.lock").c_str(), report_holder));
	EXPECT_EQ(ENOENT, errno);
}

}  // namespace
