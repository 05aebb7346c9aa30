#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace qz::sim {
namespace {

std::vector<std::string> words(char** list)
{
	std::vector<std::string> w;
	for (char** p = list; *p; p++)
		w.emplace_back(*p);
	return w;
}

TEST(SplitWords, SplitsAtBlanksAndNewlines)
{
	using V = std::vector<std::string>;
	const struct {
		const char* text;
		V expected;
	} cases[] = {
		{"freeze mem\n", V{"freeze", "mem"}},
		{"freeze\n", V{"freeze"}},
		{"freeze  mem", V{"freeze", "mem"}},
		{"  leading and trailing  ", V{"leading", "and", "trailing"}},
		{"\n", V{}},
		{"   ", V{}},
		{"tab\tis part of a word", V{"tab\tis", "part", "of", "a", "word"}},
		// More words than blanks: the list still holds them all.
		{"a\nb\nc\nd\n", V{"a", "b", "c", "d"}},
		{"x\ny z\n\nw", V{"x", "y", "z", "w"}},
	};
	for (const auto& c : cases) {
		std::string text = c.text;
		char** list = split_words(text.data());
		ASSERT_NE(nullptr, list) << c.text;
		EXPECT_EQ(c.expected, words(list)) << c.text;
		free_words(list);
	}
}

TEST(SplitWords, FreeWordsOfNoListIsHarmless)
{
	EXPECT_EQ(0, free_words(nullptr));
}

class HelpersTest : public SimTest {};

TEST_F(HelpersTest, CapturePropertyTakesTheFirstMatchingLine)
{
	const struct {
		const char* prints;
		const char* buf;
	} cases[] = {
		{"NAME=LAN1\nIO_STATE=enabled\nIO_STATE=disabled\n", "enabled\n"},
		{"IO_STATEX=1\nIO_STATE=a=b\n", "a\n"},
		{"IO_STATE=\n", "\n"},
		{" IO_STATE=enabled\nio_state=enabled\n", ""},
		{"IO_STATE=last line without newline", "last line without newline\n"},
	};
	for (const auto& c : cases) {
		board.command_prints("/usr/bin/qz-interface-mgmt disk SD", c.prints);
		char buf[PWR_BUF] = "";
		capture_property({"/usr/bin/qz-interface-mgmt", "disk", "SD"}, "IO_STATE", buf);
		EXPECT_STREQ(c.buf, buf) << c.prints;
	}
}

TEST_F(HelpersTest, CapturePropertyWithoutAMatchSaysSoAndLeavesTheBuffer)
{
	board.command_prints("/usr/bin/qz-interface-mgmt disk SD", "NAME=SD\n");
	char buf[PWR_BUF] = "";
	capture_property({"/usr/bin/qz-interface-mgmt", "disk", "SD"}, "IO_STATE", buf);
	EXPECT_STREQ("", buf);
	EXPECT_EQ("fgets: Success\n", err());
}

TEST_F(HelpersTest, CapturePropertyCutsALongValueLikeALineRead)
{
	board.command_prints("/usr/bin/qz-interface-mgmt disk SD", "IO_STATE=" + std::string(254, 'v') + "\n");
	char buf[PWR_BUF] = "";
	capture_property({"/usr/bin/qz-interface-mgmt", "disk", "SD"}, "IO_STATE", buf);
	EXPECT_EQ(std::string(254, 'v') + "\n", buf);

	board.command_prints("/usr/bin/qz-interface-mgmt disk SD", "IO_STATE=" + std::string(400, 'v') + "\n");
	capture_property({"/usr/bin/qz-interface-mgmt", "disk", "SD"}, "IO_STATE", buf);
	EXPECT_EQ(std::string(255, 'v'), buf);
}

TEST_F(HelpersTest, CapturingAProgramThatCannotRunNamesItFirst)
{
	char buf[PWR_BUF] = "";
	board.remove_file("/usr/bin/qz-interface-mgmt");
	capture_property({"qz-interface-mgmt", "disk", "SD"}, "IO_STATE", buf);
	EXPECT_STREQ("", buf);
	EXPECT_EQ("qz-pwr-mgmt: cannot run qz-interface-mgmt: No such file or directory\nfgets: Success\n", err());
}

TEST_F(HelpersTest, SysfsWriteWritesTheValueAndANewline)
{
	board.put_file("/sys/test/attr", "old\n");
	EXPECT_EQ(0, sysfs_write("1", "/sys/test/attr"));
	EXPECT_EQ("1\n", board.read("/sys/test/attr"));
	EXPECT_EQ(std::vector<std::string>{"write /sys/test/attr \"1\\n\""}, board.journal);
}

TEST_F(HelpersTest, SysfsWriteFailures)
{
	EXPECT_EQ(-1, sysfs_write("1", "/sys/no/such/dir/attr"));
	EXPECT_EQ("ERR: cannot open /sys/no/such/dir/attr\n", err());

	board.clear_effects();
	board.put_file("/sys/test/attr", "");
	board.files["/sys/test/attr"].write_errno = EINVAL;
	EXPECT_EQ(1, sysfs_write("bogus", "/sys/test/attr"));
	EXPECT_EQ("write error\n", err());
}

// Each way a written text can fail to reach the file, on the real platform:
// a refused write with its flush left to close_attribute, one flushed before
// (where glibc's fclose alone would say 0), and a stream whose error flag was
// set earlier though its last flush succeeds.
TEST(CloseAttribute, ReportsEveryTextThatDidNotReachTheFileOnTheRealPlatform)
{
	const ScopedPlatform real(real_platform());
	char name[] = "/tmp/qz-attr-XXXXXX";
	const int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	close(fd);

	const struct {
		const char* name;
		const char* path;
		bool flush_first;
		bool set_error_flag;
		int result;
		std::string err;
	} cases[] = {
		{"Written", name, false, false, 0, ""},
		{"DevFull", "/dev/full", false, false, -1, "write error\n"},
		{"DevFullFlushedBefore", "/dev/full", true, false, -1, "write error\n"},
		{"ErrorFlagSet", name, false, true, -1, "write error\n"},
	};
	for (const auto& c : cases) {
		FILE* f = real_platform().fopen(c.path, "w");
		ASSERT_NE(nullptr, f) << c.name;
		fputs("performance\n", f);
		if (c.flush_first)
			fflush(f);
		if (c.set_error_flag) {
			EXPECT_EQ(EOF, fgetc(f)) << c.name;  // reading a write-only stream
		}
		testing::internal::CaptureStderr();
		EXPECT_EQ(c.result, close_attribute(f)) << c.name;
		EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.name;
	}
	unlink(name);
}

TEST(SysfsWrite, RefusedWriteIsResultOneOnTheRealPlatform)
{
	const ScopedPlatform real(real_platform());
	testing::internal::CaptureStderr();
	EXPECT_EQ(1, sysfs_write("performance", "/dev/full"));
	EXPECT_EQ("write error\n", testing::internal::GetCapturedStderr());
}

// The descriptor owner closes through the platform that handed the
// descriptor out, even when another is installed by then, exactly once,
// and a moved-from owner closes nothing.
TEST_F(HelpersTest, UniqueFdClosesOnceThroughThePlatformThatGaveIt)
{
	Board other;
	{
		UniqueFd rtc(board.open("/dev/rtc0", 0));
		ASSERT_TRUE(rtc.valid());
		UniqueFd sock(board.socket(AF_INET, SOCK_DGRAM, 0));
		ASSERT_TRUE(sock.valid());
		EXPECT_EQ(std::vector<std::string>({"fd 3 /dev/rtc0", "fd 4 socket"}), board.open_handles());

		EXPECT_EQ(0, rtc.reset());
		EXPECT_EQ(0, rtc.reset());  // already closed: nothing to close again
		EXPECT_EQ(std::vector<std::string>({"fd 4 socket"}), board.open_handles());

		// Both owners end while another board is installed.
		const ScopedPlatform elsewhere(other);
		const UniqueFd moved(std::move(sock));
		EXPECT_FALSE(sock.valid());  // NOLINT(bugprone-use-after-move): the point of the check
		EXPECT_FALSE(UniqueFd(-1).valid());
	}
	EXPECT_EQ(std::vector<std::string>{}, board.open_handles());
	EXPECT_EQ(std::vector<std::string>{}, other.journal);
}

TEST_F(HelpersTest, RunScriptGoesThroughTheShell)
{
	EXPECT_EQ(0, run_script("/etc/ollira/ollira-power-manager/scripts/custom-resume.sh"));
	EXPECT_EQ(std::vector<std::string>{"run /bin/sh -c /etc/ollira/ollira-power-manager/scripts/custom-resume.sh"},
		board.journal);
}

TEST_F(HelpersTest, PrintPerrorKeepsErrno)
{
	errno = ENOENT;
	print_perror("ERR: something");
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ("ERR: something: No such file or directory\n", err());
}

}  // namespace
}  // namespace qz::sim
