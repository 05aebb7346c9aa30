// SPDX-License-Identifier: Apache-2.0
// The real platform's test files share this: a temporary directory per test,
// and the helpers that read files back and capture what a program leaves.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "qz/platform.h"

namespace qz::test {

// The wait status of a program that could not be run: a shell's exit code
// 127.
inline constexpr int NOT_RUN = 127 << 8;
// A name no board has a program for.
inline constexpr const char* MISSING_PROGRAM = "qz-no-such-program-7f3a";

inline std::string read_all(FILE* f)
{
	std::string text;
	char buf[256];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	return text;
}

inline std::string read_file(const std::string& path)
{
	FILE* f = std::fopen(path.c_str(), "r");
	if (!f)
		return "<unreadable>";
	std::string text = read_all(f);
	std::fclose(f);
	return text;
}

inline bool close_on_exec(int fd)
{
	int flags = fcntl(fd, F_GETFD);
	return flags >= 0 && (flags & FD_CLOEXEC) != 0;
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
inline std::string output_of_run(qz::Platform& p, const std::string& file, const Argv& argv,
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

// Runs `body` in a child process: its exit code, or -1 when it did not
// exit normally.
inline int in_child(const std::function<int()>& body)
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

}  // namespace qz::test
