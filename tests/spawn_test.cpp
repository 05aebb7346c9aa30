// SPDX-License-Identifier: Apache-2.0
// Programs started by the real platform: the statuses run() returns, where
// their output goes, and the signals they start with and leave to the utility.
#include "qz/platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform_linux_fixture.h"
#include "qz/stop_signals.h"
#include "rows.h"

using namespace qz::test;

namespace {

using qz::Argv;
using qz::Output;

size_t open_descriptors()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
		++n;
	return n;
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

// ---- system()'s promises: the signals a program starts with and leaves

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

TEST_F(PlatformLinux, RunReportsEveryProgramItCannotStartOnceEvenWhenItsOutputIsDiscarded)
{
	int status = -1;
	const std::string seen = output_of_run(p, path("captured"), {MISSING_PROGRAM, "x"}, Output::discard, &status);
	EXPECT_EQ(NOT_RUN, status);
	EXPECT_EQ(std::string("before qz-pwr-mgmt: cannot run ") + MISSING_PROGRAM + ": No such file or directory\n",
	          seen);
}

}  // namespace
