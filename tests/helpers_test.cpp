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

// The board's tool writes line by line: a pipe closed after the first line
// would kill it with SIGPIPE ("ERR: run command failed").
TEST_F(HelpersTest, CaptureCmdKeepsTheFirstLine)
{
	board.command_prints("/usr/bin/qz-interface-mgmt disk USB", "first line\nsecond line\n");
	char buf[PWR_BUF] = "";
	capture_cmd({"/usr/bin/qz-interface-mgmt", "disk", "USB"}, buf);
	EXPECT_STREQ("first line\n", buf);
	EXPECT_EQ("", err());
}

TEST_F(HelpersTest, CaptureCmdReports)
{
	const struct {
		const char* name;
		int code;  // exit code, or minus a signal
		const char* prints;
		const char* buf;
		const char* err;
	} cases[] = {
		{"silent", 0, "", "", "fgets: Success\n"},
		{"a line, exit 1", 1, "text\n", "text\n", ""},
		{"killed", -9, "text\n", "text\n", "ERR: run command failed\n"},
		{"no newline", 0, "partial", "partial", ""},
	};
	for (const auto& c : cases) {
		board.clear_effects();
		board.fail_command("/usr/bin/qz-ver -s", c.code);
		board.command_prints("/usr/bin/qz-ver -s", c.prints);
		char buf[PWR_BUF] = "";
		capture_cmd({"/usr/bin/qz-ver", "-s"}, buf);
		EXPECT_STREQ(c.buf, buf) << c.name;
		EXPECT_EQ(c.err, err()) << c.name;
	}
}

TEST_F(HelpersTest, CaptureCmdKeepsAtMost255Characters)
{
	board.command_prints("/usr/bin/qz-ver -s", std::string(300, 'x') + "\n");
	char buf[PWR_BUF] = "";
	capture_cmd({"/usr/bin/qz-ver", "-s"}, buf);
	EXPECT_EQ(std::string(255, 'x'), buf);
}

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
	capture_cmd({"qz-interface-mgmt", "disk", "SD"}, buf);
	capture_property({"qz-interface-mgmt", "disk", "SD"}, "IO_STATE", buf);
	EXPECT_STREQ("", buf);
	EXPECT_EQ("qz-pwr-mgmt: cannot run qz-interface-mgmt: No such file or directory\nfgets: Success\n"
	          "qz-pwr-mgmt: cannot run qz-interface-mgmt: No such file or directory\nfgets: Success\n",
		err());
}

// A step reads every property from one run of the tool, and must read each
// exactly as a run of its own would.
TEST_F(HelpersTest, ToolPropertyReadsWhatCapturePropertyReads)
{
	const char* const outputs[] = {
		"NAME=LAN1\nIO_STATE=enabled\nIO_STATE=disabled\n",
		"IO_STATEX=1\nIO_STATE=a=b\n",
		"IO_STATE=\n",
		" IO_STATE=enabled\nio_state=enabled\n",
		"IO_STATE=last line without newline",
		"NAME=SD\n",
		"",
		"IO_STATE",
		"DEVICE_NAME=eth0\nIO_STATE=enabled\n",
	};
	std::vector<std::string> cases(std::begin(outputs), std::end(outputs));
	cases.push_back("IO_STATE=" + std::string(254, 'v') + "\n");
	cases.push_back("IO_STATE=" + std::string(400, 'v') + "\n");
	for (const std::string& prints : cases) {
		board.clear_effects();
		board.command_prints("qz-interface-mgmt disk SD", prints);
		char expected[PWR_BUF] = "";
		capture_property({"qz-interface-mgmt", "disk", "SD"}, "IO_STATE", expected);
		const std::string expected_err = err();

		board.clear_effects();
		std::string output;
		EXPECT_EQ(0, query_tool({"qz-interface-mgmt", "disk", "SD"}, output));
		EXPECT_EQ(prints, output);
		char buf[PWR_BUF] = "";
		tool_property(output, "IO_STATE", buf);
		EXPECT_STREQ(expected, buf) << prints;
		EXPECT_EQ(expected_err, err()) << prints;
		EXPECT_EQ(Lines{"run qz-interface-mgmt disk SD"}, board.journal);
	}
}

TEST_F(HelpersTest, QueryToolGivesTheStatusAndKeepsTheToolsComplaints)
{
	board.devices.erase("disk SD");
	std::string output = "stale";
	EXPECT_EQ(1 << 8, query_tool({"qz-interface-mgmt", "disk", "SD"}, output));
	// Joined into the answer, where no property line starts with it, and
	// kept off the utility's standard error, as the presence query did.
	EXPECT_EQ("qz-interface-mgmt: no disk SD\n", output);
	EXPECT_EQ("", err());

	board.remove_file("/usr/bin/qz-interface-mgmt");
	EXPECT_EQ(127 << 8, query_tool({"qz-interface-mgmt", "disk", "SD"}, output));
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
