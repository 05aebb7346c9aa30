// SPDX-License-Identifier: Apache-2.0
// The real platform, on temporary files, real programs and real signals.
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
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qz/helpers.h"
#include "qz/program_lookup.h"
#include "qz/startup.h"
#include "qz/stop_signals.h"
#include "zone_rows.h"
#include "rows.h"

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

// The open descriptors that a program started now would inherit.
size_t inheritable_descriptors()
{
	size_t n = 0;
	for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
		const int fd = std::stoi(entry.path().filename().string());
		n += fcntl(fd, F_GETFD) >= 0 && !close_on_exec(fd);
	}
	return n;
}

// Cross-built, these tests run under qemu-user, and then the emulator, not
// the kernel, carries out the test program's process calls: it starts a file
// without "#!", delivers a group's signal and waits on a lock in ways of its
// own (or never returns).  What they prove of the kernel and glibc is proven
// natively, and the arm64 kernel itself runs the production binary on the
// virtual board.
#define SKIP_UNDER_USER_EMULATOR()                                                                    \
	do {                                                                                          \
		if (getenv("QZ_TEST_UNDER_USER_EMULATOR"))                                            \
			GTEST_SKIP() << "qemu-user, not the kernel, would carry out these process calls"; \
	} while (0)

class PlatformLinux : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "qz-plt-XXXXXX").string();
		ASSERT_NE(nullptr, mkdtemp(pattern.data())) << std::strerror(errno);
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
class RedirectFd {
public:
	RedirectFd(int target, int fd) : target_(target), saved_(dup(target))
	{
		std::fflush(stdout);
		std::fflush(stderr);
		dup2(fd, target_);
	}
	~RedirectFd()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		dup2(saved_, target_);
		::close(saved_);
	}
	RedirectFd(const RedirectFd&) = delete;
	RedirectFd& operator=(const RedirectFd&) = delete;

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
		RedirectFd out(STDOUT_FILENO, fd);
		RedirectFd err(STDERR_FILENO, fd);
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
	ASSERT_NE(nullptr, w) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fileno(w)));
	EXPECT_EQ(1, std::fputs("powersave\n", w));
	EXPECT_EQ(0, std::fclose(w));

	FILE* r = p.fopen(file.c_str(), "r");
	ASSERT_NE(nullptr, r) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fileno(r)));
	EXPECT_EQ("powersave\n", read_all(r));
	std::fclose(r);

	errno = 0;
	EXPECT_EQ(nullptr, p.fopen(path("no-dir/attr").c_str(), "w"));
	EXPECT_EQ(ENOENT, errno);
}

// The transition record is written under a temporary name and renamed over
// the old one; rename and unlink pass through with their errors.
TEST_F(PlatformLinux, RenameReplacesTheTargetAndUnlinkRemoves)
{
	const std::string from = path("record.new");
	const std::string to = path("record");
	std::ofstream(from) << "new\n";
	std::ofstream(to) << "old\n";
	EXPECT_EQ(0, p.rename(from.c_str(), to.c_str()));
	EXPECT_FALSE(std::filesystem::exists(from));
	std::ifstream in(to);
	EXPECT_EQ("new", std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 3));
	EXPECT_EQ(0, p.unlink(to.c_str()));
	errno = 0;
	EXPECT_EQ(-1, p.unlink(to.c_str()));
	EXPECT_EQ(ENOENT, errno);
	errno = 0;
	EXPECT_EQ(-1, p.rename(from.c_str(), to.c_str()));
	EXPECT_EQ(ENOENT, errno);
}

// What glibc does with a write the kernel refuses: the flush fails and
// drops the buffer, and the close after it succeeds.  Only a close that
// must flush the text itself reports the failure.
TEST_F(PlatformLinux, FopenWriteErrorShowsInTheFlushNotInTheCloseAfterIt)
{
	FILE* f = p.fopen("/dev/full", "w");
	ASSERT_NE(f, nullptr) << std::strerror(errno);
	std::fputs("1\n", f);
	errno = 0;
	EXPECT_EQ(EOF, std::fflush(f));
	EXPECT_EQ(ENOSPC, errno);
	EXPECT_NE(0, std::ferror(f));
	EXPECT_EQ(0, std::fclose(f));

	f = p.fopen("/dev/full", "w");
	ASSERT_NE(f, nullptr) << std::strerror(errno);
	std::fputs("1\n", f);
	EXPECT_EQ(EOF, std::fclose(f));
}

TEST_F(PlatformLinux, OpenAndSocketDescriptorsCloseOnExec)
{
	int fd = p.open(path("new").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(fd));
	EXPECT_EQ(0, p.close(fd));
	EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "descriptor still open after close";

	int sock = p.socket(AF_UNIX, SOCK_DGRAM, 0);
	ASSERT_GE(sock, 0) << std::strerror(errno);
	EXPECT_TRUE(close_on_exec(sock));
	int type = 0;
	socklen_t len = sizeof type;
	ASSERT_EQ(0, getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len));
	EXPECT_EQ(SOCK_DGRAM, type) << "the close-on-exec flag must not change the type";
	EXPECT_EQ(0, p.close(sock));

	errno = 0;
	EXPECT_EQ(-1, p.open(path("missing").c_str(), O_RDONLY));
	EXPECT_EQ(ENOENT, errno);
}

TEST_F(PlatformLinux, OpenCreatesFilesWithPermissionsTheUmaskAllows)
{
	mode_t old = umask(022);
	int fd = p.open(path("created").c_str(), O_WRONLY | O_CREAT | O_EXCL);
	umask(old);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	p.close(fd);
	struct stat st{};
	ASSERT_EQ(0, stat(path("created").c_str(), &st));
	EXPECT_EQ(0644u, st.st_mode & 07777);
}

// A path starting with "@" is in the test's own directory, where "plain"
// is a file of mode 0644.
struct AccessCase {
	const char* name;
	std::string path;
	int mode;
	int result;
	int error;
};

void PrintTo(const AccessCase& c, std::ostream* os)
{
	*os << c.name;
}

class AccessTest : public PlatformLinux, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTest, AccessReportsExistenceAndPermission)
{
	const AccessCase& c = GetParam();
	std::string plain = path("plain");
	std::fclose(std::fopen(plain.c_str(), "w"));
	chmod(plain.c_str(), 0644);
	const std::string file = c.path[0] == '@' ? path(c.path.c_str() + 1) : c.path;

	errno = 0;
	EXPECT_EQ(c.result, p.access(file.c_str(), c.mode)) << file << " mode " << c.mode;
	if (c.result < 0) {
		EXPECT_EQ(c.error, errno) << file;
	}
}

INSTANTIATE_TEST_SUITE_P(Files, AccessTest,
	::testing::Values(AccessCase{"Exists", "@plain", F_OK, 0, 0}, AccessCase{"Executable", "/bin/sh", X_OK, 0, 0},
		// No execute bit at all refuses X_OK even to root.
		AccessCase{"NoExecuteBitEvenForRoot", "@plain", X_OK, -1, EACCES},
		AccessCase{"Missing", "@missing", F_OK, -1, ENOENT}),
	qz::RowName());

TEST_F(PlatformLinux, IoctlPassesRequestAndArgument)
{
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	ASSERT_EQ(5, write(fds[1], "hello", 5));
	int pending = -1;
	EXPECT_EQ(0, p.ioctl(fds[0], FIONREAD, &pending));
	EXPECT_EQ(5, pending);
	::close(fds[0]);
	::close(fds[1]);

	errno = 0;
	EXPECT_EQ(-1, p.ioctl(fds[0], FIONREAD, &pending));
	EXPECT_EQ(EBADF, errno);
}

// "@script" is a file of mode 0644 in the test's own directory.
struct RunCase {
	const char* name;
	Argv argv;
	int status;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
	*os << c.name;
}

class RunStatusTest : public PlatformLinux, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunStatusTest, RunReturnsTheWaitStatusOfTheProgram)
{
	const RunCase& c = GetParam();
	std::string no_exec = path("script");
	std::fclose(std::fopen(no_exec.c_str(), "w"));
	chmod(no_exec.c_str(), 0644);
	Argv argv = c.argv;
	if (argv[0] == "@script")
		argv[0] = no_exec;

	int status = p.run(argv, Output::inherit);
	EXPECT_EQ(c.status, status) << argv.back();
	EXPECT_TRUE(WIFEXITED(status)) << argv.back();
}

INSTANTIATE_TEST_SUITE_P(Programs, RunStatusTest,
	::testing::Values(RunCase{"True", {"/bin/true"}, 0}, RunCase{"False", {"/bin/false"}, 1 << 8},
		RunCase{"FoundOnPath", {"true"}, 0}, RunCase{"Exit3", {"sh", "-c", "exit 3"}, 3 << 8},
		// Arguments reach the program as they are, with no shell between.
		RunCase{"ArgumentsAsTheyAre", {"sh", "-c", "test \"$1\" = 'a b;$(x)*'", "sh", "a b;$(x)*"}, 0},
		RunCase{"Missing", {MISSING_PROGRAM}, NOT_RUN}, RunCase{"MissingByPath", {"/nonexistent/dir/prog"}, NOT_RUN},
		RunCase{"NotExecutable", {"@script"}, NOT_RUN}),
	qz::RowName());

TEST_F(PlatformLinux, RunReportsDeathBySignal)
{
	int status = p.run({"sh", "-c", "kill -TERM $$"}, Output::inherit);
	ASSERT_TRUE(WIFSIGNALED(status)) << status;
	EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST_F(PlatformLinux, RunWithoutArgumentsCreatesNoChild)
{
	errno = 0;
	EXPECT_EQ(-1, p.run({}, Output::inherit));
	EXPECT_EQ(EINVAL, errno);
}

TEST_F(PlatformLinux, RunInheritFlushesPendingOutputFirstAndPassesBothStreams)
{
	int status = -1;
	std::string seen = output_of_run(p, path("captured"),
	                                 {"sh", "-c", "echo out; echo err >&2"}, Output::inherit,
	                                 &status);
	EXPECT_EQ(0, status);
	EXPECT_EQ("before out\nerr\n", seen);
}

TEST_F(PlatformLinux, RunDiscardSendsBothStreamsToDevNull)
{
	int status = -1;
	std::string seen = output_of_run(p, path("captured"),
	                                 {"sh", "-c", "echo out; echo err >&2; exit 2"},
	                                 Output::discard, &status);
	EXPECT_EQ(2 << 8, status);
	EXPECT_EQ("before ", seen);
}

struct PopenCase {
	const char* name;
	Argv argv;
	std::string output;
	int status;
};

void PrintTo(const PopenCase& c, std::ostream* os)
{
	*os << c.name;
}

class PopenTest : public PlatformLinux, public ::testing::WithParamInterface<PopenCase> {};

TEST_P(PopenTest, PopenReadsTheOutputAndPcloseGivesTheStatus)
{
	const PopenCase& c = GetParam();
	const size_t inheritable = inheritable_descriptors();
	FILE* f = p.popen(c.argv, false);
	ASSERT_NE(nullptr, f) << c.argv.back() << ": " << std::strerror(errno);
	// The pipe's reading end closes on exec.
	EXPECT_EQ(inheritable, inheritable_descriptors()) << c.argv.back();
	EXPECT_EQ(c.output, read_all(f)) << c.argv.back();
	EXPECT_EQ(c.status, p.pclose(f)) << c.argv.back();
}

INSTANTIATE_TEST_SUITE_P(Programs, PopenTest,
	::testing::Values(PopenCase{"ByPath", {"/bin/echo", "hello"}, "hello\n", 0},
		PopenCase{"OnPath", {"echo", "on", "path"}, "on path\n", 0},
		PopenCase{"ExitStatus", {"sh", "-c", "printf 'IO_STATE=1\\n'; exit 4"}, "IO_STATE=1\n", 4 << 8},
		PopenCase{"ArgumentsAsTheyAre", {"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME;x"}, "a b|$HOME;x|", 0},
		PopenCase{"Missing", {MISSING_PROGRAM}, "", NOT_RUN},
		PopenCase{"MissingByPath", {"/nonexistent/dir/prog"}, "", NOT_RUN}),
	qz::RowName());

TEST_F(PlatformLinux, PopenMergesStandardErrorOnlyWhenAsked)
{
	Argv argv = {"sh", "-c", "printf out; printf err >&2"};

	FILE* merged = p.popen(argv, true);
	ASSERT_NE(nullptr, merged) << std::strerror(errno);
	EXPECT_EQ("outerr", read_all(merged));
	EXPECT_EQ(0, p.pclose(merged));

	// Without merging, the program's stderr is the utility's own.
	std::string file = path("stderr");
	int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	std::string piped;
	int status = -1;
	{
		RedirectFd err(STDERR_FILENO, fd);
		FILE* f = p.popen(argv, false);
		if (f) {
			piped = read_all(f);
			status = p.pclose(f);
		}
	}
	::close(fd);
	EXPECT_EQ("out", piped);
	EXPECT_EQ(0, status);
	EXPECT_EQ("err", read_file(file));
}

TEST_F(PlatformLinux, PcloseMatchesEachStreamToItsOwnProgram)
{
	FILE* first = p.popen({"sh", "-c", "echo first; exit 5"}, false);
	FILE* missing = p.popen({MISSING_PROGRAM}, false);
	FILE* second = p.popen({"sh", "-c", "echo second; exit 6"}, false);
	ASSERT_NE(nullptr, first);
	ASSERT_NE(nullptr, missing);
	ASSERT_NE(nullptr, second);

	EXPECT_EQ("second\n", read_all(second));
	EXPECT_EQ(6 << 8, p.pclose(second));
	EXPECT_EQ(NOT_RUN, p.pclose(missing));
	EXPECT_EQ("first\n", read_all(first));
	EXPECT_EQ(5 << 8, p.pclose(first));
}

TEST_F(PlatformLinux, PcloseDoesNotWaitForAProgramStillWriting)
{
	// `yes` never ends by itself: closing the stream must stop it.
	FILE* f = p.popen({"yes"}, false);
	ASSERT_NE(f, nullptr);
	char line[8];
	ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
	EXPECT_STREQ("y\n", line);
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
	EXPECT_EQ(-1, p.pclose(f));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(1, std::fputs("still open", f));
	EXPECT_EQ(0, std::fclose(f));

	errno = 0;
	EXPECT_EQ(nullptr, p.popen({}, false));
	EXPECT_EQ(EINVAL, errno);
}

TEST_F(PlatformLinux, ProgramsLeaveNoDescriptorsBehind)
{
	size_t before = open_descriptors();
	p.run({"/bin/true"}, Output::discard);
	p.run({MISSING_PROGRAM}, Output::discard);
	for (const Argv& argv : {Argv{"/bin/echo", "x"}, Argv{MISSING_PROGRAM}}) {
		FILE* f = p.popen(argv, true);
		ASSERT_NE(nullptr, f);
		read_all(f);
		p.pclose(f);
	}
	EXPECT_EQ(before, open_descriptors());
}

TEST_F(PlatformLinux, StdinProbesLookAtDescriptorZero)
{
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	bool tty = true;
	int idle = -2, ready = -2, flushed = -2, flush_errno = 0;
	{
		RedirectFd in(STDIN_FILENO, fds[0]);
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
	EXPECT_EQ(0, idle);
	EXPECT_EQ(1, ready);
	// A pipe is not a terminal: there is no input queue to flush.
	EXPECT_EQ(-1, flushed);
	EXPECT_EQ(ENOTTY, flush_errno);
}

// ---- system()'s promises, the program lookup and pipes read to their end

// Runs `body` in a child process that leads a process group of its own and
// starts with default dispositions and an empty mask, and returns what it
// wrote on its standard output.  A signal a program sends to "its process
// group" then reaches neither the test runner nor ctest, and a utility that
// did not survive it shows as a note at the end.
std::string in_own_group(const std::function<void()>& body)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "<no pipe>";
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		::close(fds[0]);
		dup2(fds[1], STDOUT_FILENO);
		::close(fds[1]);
		setpgid(0, 0);
		for (int sig = 1; sig < NSIG; sig++)
			signal(sig, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		body();
		std::fflush(stdout);
		_exit(0);
	}
	::close(fds[1]);
	FILE* f = fdopen(fds[0], "r");
	std::string text = read_all(f);
	std::fclose(f);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		text += "<the utility ended with wait status " + std::to_string(status) + ">";
	return text;
}

std::string describe(int status)
{
	if (WIFSIGNALED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	return "wait status " + std::to_string(status);
}

// The blocked and ignored signals of this process, as the kernel shows them.
std::string signal_state()
{
	std::string state;
	FILE* f = std::fopen("/proc/self/status", "r");
	if (!f)
		return "<no /proc/self/status>";
	char line[256];
	while (std::fgets(line, sizeof line, f))
		if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0)
			state += line;
	std::fclose(f);
	return state;
}

// glibc's posix_spawn, and so glibc's own system() and popen(), starts every
// program with its two internal signals (32 and 33, below SIGRTMIN) ignored;
// no program can use them.  Taken out of the "SigIgn:" lines in `text`.
std::string without_glibc_internal_signals(std::string text)
{
	constexpr unsigned long long INTERNAL = (1ULL << 31) | (1ULL << 32);
	for (size_t at = text.find("SigIgn:\t"); at != std::string::npos; at = text.find("SigIgn:\t", at + 1)) {
		const size_t hex = at + 8;
		const unsigned long long mask = std::stoull(text.substr(hex, 16), nullptr, 16) & ~INTERNAL;
		char fixed[17];
		std::snprintf(fixed, sizeof fixed, "%016llx", mask);
		text.replace(hex, 16, fixed);
	}
	return text;
}

const std::string NOTHING_BLOCKED_OR_IGNORED = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// What a Ctrl-C or Ctrl-\ at the terminal does: the signal goes to the
// whole foreground process group, the utility included.
struct SignalCase {
	const char* name;
	const char* sender;
	int sig;
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
	*os << c.name;
}

class TerminalSignalTest : public PlatformLinux, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TerminalSignalTest, RunLeavesTheTerminalsSignalsToTheProgramInFront)
{
	SKIP_UNDER_USER_EMULATOR();
	const SignalCase& c = GetParam();
	const std::string seen = in_own_group([&] {
		const int status =
			p.run({"sh", "-c", std::string("ulimit -c 0; ") + c.sender + "; echo survived"}, Output::inherit);
		std::printf("%s\n%s", describe(status).c_str(), signal_state().c_str());
	});
	EXPECT_EQ("killed by signal " + std::to_string(c.sig) + "\n" + NOTHING_BLOCKED_OR_IGNORED, seen) << c.sender;
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignalTest,
	::testing::Values(SignalCase{"CtrlC", "kill -INT 0", SIGINT}, SignalCase{"CtrlBackslash", "kill -QUIT 0", SIGQUIT}),
	qz::RowName());

// While a transition holds its stop-signal handler, a Ctrl-C still ends the
// program in front, and the utility learns of it instead of ignoring it.
TEST_F(PlatformLinux, CtrlCDuringATransitionReachesTheProgramAndIsNoted)
{
	SKIP_UNDER_USER_EMULATOR();
	const std::string seen = in_own_group([&] {
		const qz::StopSignals signals;
		const int status = p.run({"sh", "-c", "kill -INT 0; echo survived"}, Output::inherit);
		std::printf("%s\nnoted %s\n", describe(status).c_str(), qz::stop_signal_name(qz::stop_signal()));
	});
	EXPECT_EQ("killed by signal " + std::to_string(SIGINT) + "\nnoted SIGINT\n", seen);
}

// run() changes the utility's signals only while the program runs, and the
// program gets them as the utility had them: default, unless the utility
// was itself started with signals ignored or blocked (a background job of a
// script ignores SIGINT, nohup ignores SIGHUP), which the program then
// inherits as it would from system().  popen() changes nothing.
struct StateCase {
	const char* name;
	std::function<void()> started_with;
	std::string during;   // the utility's, while run() waits
	std::string program;  // run()'s and popen()'s program, and the utility's after
};

void PrintTo(const StateCase& c, std::ostream* os)
{
	*os << c.name;
}

class SignalStateTest : public PlatformLinux, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SignalStateTest, ProgramsStartWithTheSignalStateTheUtilityHad)
{
	SKIP_UNDER_USER_EMULATOR();
	const StateCase& c = GetParam();
	const std::string seen = in_own_group([&] {
		c.started_with();
		std::printf("during:\n");
		// posix_spawn blocks every signal of the utility until the
		// program has started; the reading waits until it is done.
		p.run({"sh", "-c",
		       "n=0; while grep -q '^SigBlk:.ffff' /proc/$PPID/status && [ $n -lt 500 ]; do "
		       "n=$((n + 1)); sleep 0.01; done; grep '^Sig[BI]' /proc/$PPID/status"},
		      Output::inherit);
		std::printf("program:\n");
		p.run({"grep", "^Sig[BI]", "/proc/self/status"}, Output::inherit);
		std::printf("after:\n%s", signal_state().c_str());
		FILE* f = p.popen({"grep", "^Sig[BI]", "/proc/self/status"}, false);
		std::printf("popen:\n%s", f ? read_all(f).c_str() : "<no stream>\n");
		if (f)
			p.pclose(f);
	});
	EXPECT_EQ("during:\n" + c.during + "program:\n" + c.program + "after:\n" + c.program + "popen:\n" + c.program,
		without_glibc_internal_signals(seen))
		<< c.name;
}

INSTANTIATE_TEST_SUITE_P(StartedWith, SignalStateTest,
	::testing::Values(
		StateCase{"Default", [] {}, "SigBlk:\t0000000000010000\nSigIgn:\t0000000000000006\n", NOTHING_BLOCKED_OR_IGNORED},
		StateCase{"NohupInAScriptsBackground",
			[] {
				signal(SIGHUP, SIG_IGN);
				signal(SIGINT, SIG_IGN);
				sigset_t usr1;
				sigemptyset(&usr1);
				sigaddset(&usr1, SIGUSR1);
				sigprocmask(SIG_BLOCK, &usr1, nullptr);
			},
			"SigBlk:\t0000000000010200\nSigIgn:\t0000000000000007\n",
			"SigBlk:\t0000000000000200\nSigIgn:\t0000000000000003\n"}),
	qz::RowName());

// Sets PATH, or unsets it, for one scope.
class PathScope {
public:
	explicit PathScope(const std::optional<std::string>& value)
	{
		if (const char* old = std::getenv("PATH"))
			old_ = old;
		if (value)
			setenv("PATH", value->c_str(), 1);
		else
			unsetenv("PATH");
	}
	~PathScope()
	{
		if (old_)
			setenv("PATH", old_->c_str(), 1);
		else
			unsetenv("PATH");
	}
	PathScope(const PathScope&) = delete;
	PathScope& operator=(const PathScope&) = delete;

private:
	std::optional<std::string> old_;
};

TEST(ProgramDirs, PathFirstThenTheSystemDirectoriesItLacks)
{
	using V = std::vector<std::string>;
	const V system = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
	EXPECT_EQ(system, qz::program_dirs(nullptr));
	EXPECT_EQ(V({"/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/sbin"}),
	          qz::program_dirs("/usr/bin:/bin"));
	EXPECT_EQ(V({"/opt/x", ".", "/usr/sbin", ".", "/usr/local/sbin", "/usr/local/bin", "/usr/bin", "/sbin", "/bin"}),
	          qz::program_dirs("/opt/x::/usr/sbin:"));
	EXPECT_EQ(V({".", "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}),
	          qz::program_dirs(""));
}

// The program lookup, by run() and popen(): "@" is the case's own
// directory.  A file's mode 0 makes a directory.
struct LookupFile {
	std::string name;
	std::string text;
	mode_t mode;
};

struct LookupCase {
	const char* name;
	std::optional<std::string> path;
	std::vector<LookupFile> files;
	Argv argv;
	int status;
	std::optional<std::string> out;  // nullopt: the program's own text, not compared
	std::string line;                // on the utility's standard error
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
	*os << c.name;
}

class LookupTest : public PlatformLinux, public ::testing::WithParamInterface<LookupCase> {};

const std::string SCRIPT = "#!/bin/sh\nprintf '%s|' \"${0##*/}\" \"$@\"\n";
const std::string NO_SHEBANG = "printf '%s|' \"$0\" \"$@\"\nexit 5\n";

TEST_P(LookupTest, ProgramsAreFoundAsTheShellFindsThem)
{
	SKIP_UNDER_USER_EMULATOR();
	const LookupCase& c = GetParam();
	SCOPED_TRACE(c.name);
	const std::string home = path(c.name);
	auto expand = [&home](std::string text) {
		for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + home.size()))
			text.replace(at, 1, home);
		return text;
	};
	std::filesystem::create_directories(home + "/a");
	std::filesystem::create_directories(home + "/b");
	for (const LookupFile& f : c.files) {
		const std::string name = home + "/" + f.name;
		if (f.mode == 0) {
			std::filesystem::create_directory(name);
			continue;
		}
		FILE* w = std::fopen(name.c_str(), "w");
		ASSERT_NE(nullptr, w);
		std::fputs(f.text.c_str(), w);
		std::fclose(w);
		chmod(name.c_str(), f.mode);
	}
	Argv argv;
	for (const std::string& a : c.argv)
		argv.push_back(expand(a));
	const PathScope scope(c.path ? std::optional<std::string>(expand(*c.path)) : std::nullopt);

	int status = -1;
	const std::string seen = output_of_run(p, home + "/captured", argv, Output::inherit, &status);
	EXPECT_EQ(c.status, status);
	if (c.out) {
		EXPECT_EQ("before " + expand(*c.out) + expand(c.line), seen);
	}

	// popen() finds and reports the same way; the line is the
	// utility's, not the pipe's.
	const std::string err_file = home + "/stderr";
	int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	std::string piped = "<no stream>";
	int pipe_status = -1;
	{
		RedirectFd err(STDERR_FILENO, fd);
		if (FILE* f = p.popen(argv, true)) {
			piped = read_all(f);
			pipe_status = p.pclose(f);
		}
	}
	::close(fd);
	EXPECT_EQ(c.status, pipe_status);
	if (c.out) {
		EXPECT_EQ(expand(*c.out), piped);
	}
	EXPECT_EQ(expand(c.line), read_file(err_file));
}

INSTANTIATE_TEST_SUITE_P(Lookups, LookupTest,
	::testing::Values(
		// cron's PATH: chroot lives in /usr/sbin only.
		LookupCase{"CronsPath", "/usr/bin:/bin", {}, {"chroot", "--version"}, 0, std::nullopt, ""},
		LookupCase{"PathUnsetSbin", std::nullopt, {}, {"chroot", "--version"}, 0, std::nullopt, ""},
		LookupCase{"PathUnsetBin", std::nullopt, {}, {"sh", "-c", "echo found"}, 0, "found\n", ""},
		LookupCase{"PathFirst", "@/a:/usr/bin", {{"a/qz-tool", SCRIPT, 0755}}, {"qz-tool", "x y"}, 0, "qz-tool|x y|",
			""},
		LookupCase{"NotExecutablePassedOver", "@/a:@/b", {{"a/qz-tool", SCRIPT, 0644}, {"b/qz-tool", SCRIPT, 0755}},
			{"qz-tool"}, 0, "qz-tool|", ""},
		LookupCase{"DirectoryPassedOver", "@/a:@/b", {{"a/qz-tool", "", 0}, {"b/qz-tool", SCRIPT, 0755}},
			{"qz-tool"}, 0, "qz-tool|", ""},
		LookupCase{"OnlyNotExecutable", "@/a", {{"a/qz-tool", SCRIPT, 0644}}, {"qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run qz-tool: Permission denied\n"},
		LookupCase{"NotFound", "@/a", {}, {"qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run qz-tool: No such file or directory\n"},
		LookupCase{"InterpreterMissing", "@/a", {{"a/qz-tool", "#!/nonexistent/sh\n", 0755}}, {"qz-tool"}, NOT_RUN,
			"", "qz-pwr-mgmt: cannot run qz-tool: No such file or directory\n"},
		// No binary and no "#!": /bin/sh runs it, with the file as $0.
		LookupCase{"NoShebangLine", "@/a", {{"a/qz-tool", NO_SHEBANG, 0755}}, {"qz-tool", "a b", "c"}, 5 << 8,
			"@/a/qz-tool|a b|c|", ""},
		LookupCase{"NoShebangLineByPath", "/usr/bin", {{"a/qz-tool", NO_SHEBANG, 0755}}, {"@/a/qz-tool", "x"}, 5 << 8,
			"@/a/qz-tool|x|", ""},
		LookupCase{"AbsentByPath", "/usr/bin", {}, {"@/a/qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run @/a/qz-tool: No such file or directory\n"},
		LookupCase{"NotExecutableByPath", "/usr/bin", {{"a/qz-tool", SCRIPT, 0644}}, {"@/a/qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run @/a/qz-tool: Permission denied\n"}),
	qz::RowName());

TEST_F(PlatformLinux, RunReportsEveryProgramItCannotStartOnceEvenWhenItsOutputIsDiscarded)
{
	int status = -1;
	const std::string seen = output_of_run(p, path("captured"), {MISSING_PROGRAM, "x"}, Output::discard, &status);
	EXPECT_EQ(NOT_RUN, status);
	EXPECT_EQ(std::string("before qz-pwr-mgmt: cannot run ") + MISSING_PROGRAM + ": No such file or directory\n",
	          seen);
}

// A query on the real platform: a tool that pauses after the line wanted
// and then writes more is read to its end, so it finishes instead of dying
// by SIGPIPE when its pipe is closed early.
TEST_F(PlatformLinux, CapturedToolsRunToTheirEnd)
{
	qz::Platform* old = qz::set_platform(&p);
	const std::string done = path("done");
	const Argv tool = {"sh", "-c",
		"echo NAME=LAN1; echo IO_STATE=enabled; sleep 0.2; echo more; echo more; touch '" + done + "'"};
	std::string value;
	const std::string err_file = path("stderr");
	int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	{
		RedirectFd err(STDERR_FILENO, fd);
		std::string output;
		EXPECT_EQ(0, qz::query_tool(tool, output));
		EXPECT_EQ(0, qz::tool_property(output, "IO_STATE", value));
	}
	::close(fd);
	EXPECT_EQ("enabled\n", value);
	EXPECT_EQ("", read_file(err_file));
	EXPECT_TRUE(std::filesystem::exists(done)) << "the tool did not finish";
	qz::set_platform(old);
}

// The attribute reader on the real platform: glibc's fgets on a regular
// file, an empty one and a directory, and the reason the caller reports,
// in the result and not in errno.
TEST_F(PlatformLinux, ReadAttributeKeepsTheFirstLineWithoutItsNewline)
{
	qz::Platform* old = qz::set_platform(&p);
	const std::string two = path("two-lines");
	std::filesystem::create_directory(path("dir"));
	{
		std::ofstream(two) << "freeze mem\nsecond\n";
		std::ofstream(path("empty"));
	}
	struct Case {
		std::string file;
		int open_error;
		std::optional<std::string> line;
		int read_error;
	};
	for (const Case& c : {Case{two, 0, "freeze mem", 0}, Case{path("empty"), 0, std::nullopt, 0},
		     Case{path("dir"), 0, std::nullopt, -EISDIR}, Case{path("none"), -ENOENT, std::nullopt, 0}}) {
		SCOPED_TRACE(c.file);
		errno = EIO;
		const qz::AttributeLine got = qz::read_attribute(c.file.c_str());
		EXPECT_EQ(c.open_error, got.open_error);
		EXPECT_EQ(c.line, got.line);
		EXPECT_EQ(c.read_error, got.read_error);
	}
	qz::set_platform(old);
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
	// Only its owner may open it, whatever the umask let through.
	EXPECT_EQ(0600U, st.st_mode & 07777);
	// Another open file description is refused while the lock is held.
	EXPECT_FALSE(flock_free(file));
	p.close(fd);
	EXPECT_TRUE(flock_free(file));
}

// A lock file that an older version left readable by anyone is made the
// owner's alone, and the holder empties it when it lets go.
TEST_F(PlatformLinux, LockMakesAnExistingFileOwnersOnlyAndUnlockClearsThePid)
{
	const std::string file = path("run.lock");
	const int old = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(old, 0);
	ASSERT_EQ(0, fchmod(old, 0644));
	ASSERT_EQ(5, write(old, "4242\n", 5));
	::close(old);

	const int fd = p.lock_exclusive(file.c_str(), nullptr);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	struct stat st;
	ASSERT_EQ(0, stat(file.c_str(), &st));
	EXPECT_EQ(0600U, st.st_mode & 07777);
	EXPECT_EQ(std::to_string(getpid()) + "\n", read_file(file));
	EXPECT_EQ(0, p.unlock(fd));
	EXPECT_EQ("", read_file(file));
	EXPECT_TRUE(flock_free(file));
	EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

// kill(pid, 0) as the lock's waiters use it: this process is there, a
// reaped child is not.
TEST_F(PlatformLinux, KillWithSignalZeroTellsWhetherAProcessIsThere)
{
	SKIP_UNDER_USER_EMULATOR();
	EXPECT_EQ(0, p.kill(p.getpid(), 0));
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0)
		_exit(0);
	ASSERT_EQ(child, waitpid(child, nullptr, 0));
	EXPECT_EQ(-1, p.kill(child, 0));
	EXPECT_EQ(ESRCH, errno);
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
	SKIP_UNDER_USER_EMULATOR();
	const std::string file = path("run.lock");
	const int fd = p.lock_exclusive(file.c_str(), report_holder);
	ASSERT_GE(fd, 0);
	expect_child_waits(p, file, fd, getpid());
}

TEST_F(PlatformLinux, HolderThatWroteNoPidIsReportedAsZero)
{
	SKIP_UNDER_USER_EMULATOR();
	const std::string file = path("run.lock");
	for (const char* text : {"", "12abc\n", "-5\n", " 42\n", "42\n\n"}) {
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

// ---- a program's output, and the process's own start and end

// A maker's tool that leaves a background child holding its output pipe
// ends the read once the tool has ended and the grace has passed; a tool
// that is silent while it works is read to its end.
struct GraceCase {
	const char* name;
	const char* script;  // $1: a file for the background child's pid
	std::string output;
};

void PrintTo(const GraceCase& c, std::ostream* os)
{
	*os << c.name;
}

class PipeGraceTest : public PlatformLinux, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(PipeGraceTest, ReadingEndsWithTheProgramNotWithItsBackgroundChildren)
{
	SKIP_UNDER_USER_EMULATOR();
	const GraceCase& c = GetParam();
	const std::string pid_file = path("lingering.pid");
	const auto start = std::chrono::steady_clock::now();
	FILE* f = p.popen({"sh", "-c", c.script, "sh", pid_file}, true);
	ASSERT_NE(nullptr, f);
	EXPECT_EQ(c.output, read_all(f));
	EXPECT_EQ(0, p.pclose(f));
	const auto elapsed = std::chrono::steady_clock::now() - start;
	// The lingering child sleeps 20 s.
	EXPECT_LT(elapsed, std::chrono::seconds(5));
	if (std::filesystem::exists(pid_file))
		::kill(std::stoi(read_file(pid_file)), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Programs, PipeGraceTest,
	::testing::Values(GraceCase{"LingeringBackgroundChild", "echo first; sleep 20 & echo $! >\"$1\"; echo second",
				  "first\nsecond\n"},
		GraceCase{"SilentWhileWorking", "sleep 0.5; echo done", "done\n"}),
	qz::RowName());

// Runs `body` in a child process: its exit code, or -1 when it did not
// exit normally.
int in_child(const std::function<int()>& body)
{
	std::fflush(stdout);
	std::fflush(stderr);
	const pid_t child = fork();
	if (child == 0)
		_exit(body());
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

bool is_dev_null(int fd)
{
	struct stat st{};
	struct stat null{};
	return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

TEST_F(PlatformLinux, ClosedStandardDescriptorsAreDevNullBeforeAnythingIsOpened)
{
	SKIP_UNDER_USER_EMULATOR();
	for (const std::vector<int>& closed : {std::vector<int>{1}, {0, 2}, {0, 1, 2}}) {
		SCOPED_TRACE(closed.size());
		EXPECT_EQ(0, in_child([&closed]() {
			for (int fd : closed)
				::close(fd);
			if (qz::prepare_process() != 0)
				return 10;
			for (int fd = 0; fd <= 2; fd++)
				if (!is_dev_null(fd) && std::find(closed.begin(), closed.end(), fd) != closed.end())
					return 20 + fd;
			// The next file opened, the lock's, is no standard stream.
			const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
			return next > 2 ? 0 : 30;
		}));
	}
}

// Started by a parent that ignores SIGCHLD (and so hands that on), the
// utility still reads every program's status; SIGPIPE is ignored in the
// utility, and at its default in the programs it starts.
TEST_F(PlatformLinux, StatusesSurviveAParentThatIgnoresSigchld)
{
	SKIP_UNDER_USER_EMULATOR();
	EXPECT_EQ(0, in_child([this]() {
		signal(SIGCHLD, SIG_IGN);
		if (qz::prepare_process() != 0)
			return 10;
		if (p.run({"sh", "-c", "exit 3"}, Output::discard) != 3 << 8)
			return 11;
		FILE* f = p.popen({"sh", "-c", "grep '^SigIgn:' /proc/self/status; exit 4"}, false);
		if (!f)
			return 12;
		const std::string ignored = read_all(f);
		if (p.pclose(f) != 4 << 8)
			return 13;
		struct sigaction pipe_action{};
		sigaction(SIGPIPE, nullptr, &pipe_action);
		if (pipe_action.sa_handler != SIG_IGN)
			return 14;
		const unsigned long long mask = std::stoull(ignored.substr(ignored.find('\t') + 1), nullptr, 16);
		return (mask & (1ULL << (SIGPIPE - 1))) ? 15 : 0;
	}));
}

// util-linux's close_stdout: output that could not be written is an error
// of the run, unless its reader went away.
struct CloseStdoutCase {
	const char* name;
	const char* target;  // where standard output goes; "" for a pipe nobody reads
	int status;          // the run's own status
	int expected;
	const char* message;
};

void PrintTo(const CloseStdoutCase& c, std::ostream* os)
{
	*os << c.name;
}

class CloseStdoutTest : public PlatformLinux, public ::testing::WithParamInterface<CloseStdoutCase> {};

TEST_P(CloseStdoutTest, LostOutputIsAWriteError)
{
	SKIP_UNDER_USER_EMULATOR();
	const CloseStdoutCase& c = GetParam();
	const std::string err_file = path("err");
	EXPECT_EQ(c.expected, in_child([&c, &err_file]() {
		const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int out = -1;
		if (*c.target) {
			out = ::open(c.target, O_WRONLY);
		} else {
			int fds[2];
			if (pipe(fds) != 0)
				return 90;
			::close(fds[0]);
			out = fds[1];
		}
		if (err < 0 || out < 0 || dup2(err, 2) != 2 || dup2(out, 1) != 1 || qz::prepare_process() != 0)
			return 91;
		qz::set_platform(&qz::real_platform());
		std::fputs("Current Power Mode:\n  Active\n", stdout);
		return qz::pwr_close_stdout(c.status);
	}));
	EXPECT_EQ(c.message, read_file(err_file));
}

INSTANTIATE_TEST_SUITE_P(Outputs, CloseStdoutTest,
	::testing::Values(
		CloseStdoutCase{"FullDisk", "/dev/full", 0, 1, "qz-pwr-mgmt: write error: No space left on device\n"},
		CloseStdoutCase{"FullDiskAfterAFailure", "/dev/full", 255, 255,
			"qz-pwr-mgmt: write error: No space left on device\n"},
		CloseStdoutCase{"Written", "/dev/null", 0, 0, ""},
		CloseStdoutCase{"ReaderGone", "", 0, 0, ""}),
	qz::RowName());

// libc's conversions under TZ, each row in a child of its own so that this
// process's TZ, and mktime's memory of earlier calls, stay as they were.
class ZoneTest : public PlatformLinux, public ::testing::WithParamInterface<qz::ZoneRow> {};

TEST_P(ZoneTest, LibcUnderTzAnswersTheRow)
{
	// Under qemu-user the forked child spins and never answers.
	SKIP_UNDER_USER_EMULATOR();
	const qz::ZoneRow& row = GetParam();
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	std::fflush(stdout);
	std::fflush(stderr);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(fds[0]);
		setenv("TZ", row.zone, 1);
		const std::string result = qz::zone_row_result(qz::real_platform().local_zone(), row);
		const bool written = write(fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
		_exit(written ? 0 : 1);
	}
	close(fds[1]);
	FILE* from_child = fdopen(fds[0], "r");
	ASSERT_NE(nullptr, from_child);
	const std::string result = read_all(from_child);
	std::fclose(from_child);
	int status = 0;
	ASSERT_EQ(child, waitpid(child, &status, 0));
	EXPECT_EQ(0, status);
	EXPECT_EQ(row.expected, result);
}

INSTANTIATE_TEST_SUITE_P(Rows, ZoneTest, ::testing::ValuesIn(qz::ZONE_ROWS), qz::RowName());

}  // namespace

// Only a regular file of a bounded size is read; nothing at the path holds
// the run: a FIFO with no writer is refused at once, a symlink is never
// followed, wherever it points.
TEST_F(PlatformLinux, OpensOnlyABoundedRegularFileAndNeverWaits)
{
	const std::string small = path("small");
	std::ofstream(small) << "record\n";
	const std::string large = path("large");
	std::ofstream(large) << std::string(65, 'x');
	const std::string fifo = path("fifo");
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	const std::string dir = path("dir");
	ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
	const std::string link = path("link");
	ASSERT_EQ(0, symlink(small.c_str(), link.c_str()));
	const std::string dangling = path("dangling");
	ASSERT_EQ(0, symlink(path("nowhere").c_str(), dangling.c_str()));
	const std::string to_device = path("to_device");
	ASSERT_EQ(0, symlink("/dev/zero", to_device.c_str()));

	const std::vector<std::pair<std::string, int>> cases = {
		{small, 0}, {large, EFBIG}, {fifo, EINVAL}, {dir, EISDIR}, {link, ELOOP},
		{dangling, ELOOP}, {to_device, ELOOP}, {"/dev/null", EINVAL}, {path("missing"), ENOENT},
	};
	for (const auto& [file, error] : cases) {
		errno = 0;
		FILE* f = p.fopen_regular(file.c_str(), 64);
		if (error == 0) {
			ASSERT_NE(nullptr, f) << file << ": " << std::strerror(errno);
			char line[16] = "";
			EXPECT_NE(nullptr, fgets(line, sizeof(line), f));
			EXPECT_STREQ("record\n", line);
			std::fclose(f);
		} else {
			EXPECT_EQ(nullptr, f) << file;
			EXPECT_EQ(error, errno) << file << ": " << std::strerror(errno);
			if (f)
				std::fclose(f);
		}
	}
}
