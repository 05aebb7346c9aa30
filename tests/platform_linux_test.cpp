// SPDX-License-Identifier: Apache-2.0
// The real platform's own calls, on temporary files, real devices and real
// signals: files, descriptors, ioctl, clocks, stdin, the process's start and
// libc's time zones.
#include "qz/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform_linux_fixture.h"
#include "qz/helpers.h"
#include "qz/whole_file.h"
#include "rows.h"
#include "zone_rows.h"

using namespace qz::test;

namespace {

using qz::Output;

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

TEST_F(PlatformLinux, ListDirNamesTheEntriesAndReportsWhatCannotBeListed)
{
	std::ofstream(path("event_count")) << "0\n";
	std::filesystem::create_directory(path("wakeup3"));
	std::vector<std::string> names = {"stale"};
	EXPECT_EQ(0, p.list_dir(dir_.c_str(), names));
	std::sort(names.begin(), names.end());
	EXPECT_EQ((std::vector<std::string>{"event_count", "wakeup3"}), names);
	EXPECT_EQ(-1, p.list_dir(path("none").c_str(), names));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(-1, p.list_dir(path("event_count").c_str(), names));
	EXPECT_EQ(ENOTDIR, errno);
}

// The two clocks a suspend tells apart: BOOTTIME never behind MONOTONIC,
// and a clock the seam does not know is refused as the kernel refuses it.
TEST_F(PlatformLinux, ClockGettimeGivesTheKernelsClocks)
{
	timespec mono{};
	timespec boot{};
	ASSERT_EQ(0, p.clock_gettime(CLOCK_MONOTONIC, &mono));
	ASSERT_EQ(0, p.clock_gettime(CLOCK_BOOTTIME, &boot));
	EXPECT_LE(mono.tv_sec, boot.tv_sec);
	// Past the kernel's table of clocks: a negative id would name another
	// process's CPU clock (-1000 is pid 124's), which may well exist.
	errno = 0;
	EXPECT_EQ(-1, p.clock_gettime(static_cast<clockid_t>(1000), &mono));
	EXPECT_EQ(EINVAL, errno);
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

// ---- the process's own start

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

// ---- libc's time zones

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

// Written whole on the real kernel: whatever stands at the temporary name
// (a FIFO no one reads, a link to a file outside or to a device, a dangling
// link, an empty directory) is cleared without being opened or followed,
// and the file lands as a regular file; what cannot be cleared (a directory
// with something in it) fails the write and leaves the old file.
TEST_F(PlatformLinux, WriteWholeFileClearsTheTemporaryNameAndNeverFollowsIt)
{
	const std::string target = path("kept.json");
	const std::string temp = target + ".new";
	const std::string outside = path("outside");
	const std::vector<std::pair<const char*, std::function<int()>>> obstacles = {
		{"fifo", [&] { return mkfifo(temp.c_str(), 0600); }},
		{"symlink to a file outside", [&] { return symlink(outside.c_str(), temp.c_str()); }},
		{"symlink to /dev/zero", [&] { return symlink("/dev/zero", temp.c_str()); }},
		{"dangling symlink", [&] { return symlink(path("nowhere").c_str(), temp.c_str()); }},
		{"empty directory", [&] { return mkdir(temp.c_str(), 0700); }},
	};
	for (const qz::Storage storage : {qz::Storage::memory, qz::Storage::persistent}) {
		for (const auto& [name, put] : obstacles) {
			SCOPED_TRACE(name);
			std::ofstream(outside) << "outside\n";
			ASSERT_EQ(0, put()) << std::strerror(errno);
			EXPECT_EQ(0, qz::write_whole_file(p, target.c_str(), std::string("{\"n\":") + name + "}\n", storage, 0644));
			struct stat st{};
			ASSERT_EQ(0, lstat(target.c_str(), &st));
			EXPECT_TRUE(S_ISREG(st.st_mode));
			EXPECT_EQ(std::string("{\"n\":") + name + "}\n", read_file(target));
			EXPECT_NE(0, lstat(temp.c_str(), &st));
			EXPECT_EQ("outside\n", read_file(outside));
		}
	}
	ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
	std::ofstream(temp + "/x") << "";
	EXPECT_EQ(-ENOTEMPTY, qz::write_whole_file(p, target.c_str(), "new\n", qz::Storage::persistent, 0644));
	EXPECT_EQ("{\"n\":empty directory}\n", read_file(target));
	EXPECT_EQ(-ENOENT,
		qz::write_whole_file(p, path("no-dir/kept.json").c_str(), "new\n", qz::Storage::persistent, 0644));
}

// The mode asked for is the file's whatever the umask: root's shell with
// 077 leaves a record every user may read, and a umask of 0 a file no more
// open than asked.  A file that stood there with another mode is replaced.
TEST_F(PlatformLinux, WriteWholeFileGivesTheModeAskedForWhateverTheUmask)
{
	const std::string target = path("record");
	for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
		for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
			SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(mode));
			std::ofstream(target) << "old\n";
			ASSERT_EQ(0, chmod(target.c_str(), 0666 ^ mode));
			const mode_t old = umask(mask);
			const int r = qz::write_whole_file(p, target.c_str(), "new\n", qz::Storage::memory, mode);
			umask(old);
			EXPECT_EQ(0, r) << std::strerror(-r);
			struct stat st{};
			ASSERT_EQ(0, stat(target.c_str(), &st));
			EXPECT_EQ(mode, st.st_mode & 07777);
			EXPECT_EQ("new\n", read_file(target));
		}
	}
}
