// SPDX-License-Identifier: Apache-2.0
// A program's output read through a pipe on the real platform: popen()'s
// streams, their close, and reading that ends with the program.
#include "qz/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform_linux_fixture.h"
#include "qz/helpers.h"
#include "rows.h"

using namespace qz::test;

namespace {

using qz::Argv;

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

// ---- a tool read to its end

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

// ---- reading ends with the program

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

}  // namespace
