// SPDX-License-Identifier: Apache-2.0
// The run lock's real flock: the file created, held and emptied, and a second
// run that waits for the first and hears its pid.
#include "qz/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform_linux_fixture.h"

using namespace qz::test;

namespace {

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

}  // namespace
