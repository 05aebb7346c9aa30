// SPDX-License-Identifier: Apache-2.0
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "rows.h"
#include "sim_fixture.h"
#include "qz/helpers.h"

namespace qz::sim {
namespace {

struct SplitCase {
	const char* name;
	const char* text;
	std::vector<std::string> expected;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
	*os << c.name;
}

class WordsOf : public ::testing::TestWithParam<SplitCase> {};

TEST_P(WordsOf, SplitsAtBlanksAndNewlines)
{
	const SplitCase& c = GetParam();
	EXPECT_EQ(c.expected, words_of(c.text)) << c.text;
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(Texts, WordsOf,
	::testing::Values(SplitCase{"TwoWordsAndNewline", "freeze mem\n", V{"freeze", "mem"}},
		SplitCase{"OneWord", "freeze\n", V{"freeze"}}, SplitCase{"RunOfBlanks", "freeze  mem", V{"freeze", "mem"}},
		SplitCase{"LeadingAndTrailing", "  leading and trailing  ", V{"leading", "and", "trailing"}},
		SplitCase{"NewlineOnly", "\n", V{}}, SplitCase{"BlanksOnly", "   ", V{}},
		SplitCase{"TabInWord", "tab\tis part of a word", V{"tab\tis", "part", "of", "a", "word"}},
		// More words than blanks: the list still holds them all.
		SplitCase{"NewlinesOnly", "a\nb\nc\nd\n", V{"a", "b", "c", "d"}},
		SplitCase{"Mixed", "x\ny z\n\nw", V{"x", "y", "z", "w"}}),
	RowName());

class HelpersTest : public SimTest {};

struct PropertyCase {
	const char* name;
	std::string prints;
	const char* buf;
};

void PrintTo(const PropertyCase& c, std::ostream* os)
{
	*os << c.name;
}

// IO_STATE as a step reads it: one run of the tool, then the property from
// its whole output.
// The IO_STATE of the SD disk, from one run of the tool: tool_property()'s
// result, and the value in `value`.
int read_io_state(std::string& value)
{
	std::string output;
	query_tool({"qz-interface-mgmt", "disk", "SD"}, output);
	return tool_property(output, "IO_STATE", value);
}

class ToolPropertyTest : public HelpersTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(ToolPropertyTest, TakesTheFirstMatchingLine)
{
	const PropertyCase& c = GetParam();
	board.command_prints("qz-interface-mgmt disk SD", c.prints);
	std::string value;
	EXPECT_EQ(*c.buf ? 0 : -ENOENT, read_io_state(value)) << c.prints;
	EXPECT_EQ(c.buf, value) << c.prints;
}

INSTANTIATE_TEST_SUITE_P(Outputs, ToolPropertyTest,
	::testing::Values(PropertyCase{"FirstOfTwo", "NAME=LAN1\nIO_STATE=enabled\nIO_STATE=disabled\n", "enabled\n"},
		PropertyCase{"CutAtTheNextEquals", "IO_STATEX=1\nIO_STATE=a=b\n", "a\n"},
		PropertyCase{"EmptyValue", "IO_STATE=\n", "\n"},
		PropertyCase{"IndentedOrLowerCase", " IO_STATE=enabled\nio_state=enabled\n", ""},
		PropertyCase{"LastLineWithoutNewline", "IO_STATE=last line without newline", "last line without newline\n"},
		PropertyCase{"AfterAnotherProperty", "DEVICE_NAME=eth0\nIO_STATE=enabled\n", "enabled\n"},
		PropertyCase{"NameWithoutEquals", "IO_STATE", ""},
		PropertyCase{"NoOutput", "", ""}),
	RowName());

// The step that asked prints what a missing value means (the "fgets:
// Success" line of the peripheral tests); the helper says nothing.
TEST_F(HelpersTest, ToolPropertyWithoutAMatchSaysSoAndLeavesTheValue)
{
	board.command_prints("qz-interface-mgmt disk SD", "NAME=SD\n");
	std::string value = "kept";
	EXPECT_EQ(-ENOENT, read_io_state(value));
	EXPECT_EQ("kept", value);
	EXPECT_EQ("", err());
}

TEST_F(HelpersTest, ToolPropertyCutsALongValueLikeALineRead)
{
	board.command_prints("qz-interface-mgmt disk SD", "IO_STATE=" + std::string(254, 'v') + "\n");
	std::string value;
	read_io_state(value);
	EXPECT_EQ(std::string(254, 'v') + "\n", value);

	board.command_prints("qz-interface-mgmt disk SD", "IO_STATE=" + std::string(400, 'v') + "\n");
	read_io_state(value);
	EXPECT_EQ(std::string(255, 'v'), value);
}

TEST_F(HelpersTest, ReadingFromAProgramThatCannotRunNamesItFirst)
{
	std::string value;
	board.remove_file(TOOL);
	EXPECT_EQ(-ENOENT, read_io_state(value));
	EXPECT_EQ("", value);
	EXPECT_EQ("qz-pwr-mgmt: cannot run qz-interface-mgmt: No such file or directory\n", err());
}

// A step reads every property from one run of the tool.
TEST_F(HelpersTest, QueryToolKeepsTheWholeOutputOfOneRun)
{
	const std::string prints = "NAME=SD\nDEVICE_NAME=mmcblk1\nIO_STATE=enabled\nIO_STATE";
	board.command_prints("qz-interface-mgmt disk SD", prints);
	std::string output;
	EXPECT_EQ(0, query_tool({"qz-interface-mgmt", "disk", "SD"}, output));
	EXPECT_EQ(prints, output);
	EXPECT_EQ("", err());
	EXPECT_EQ(Lines{"run qz-interface-mgmt disk SD"}, journal());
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

	board.remove_file(TOOL);
	EXPECT_EQ(127 << 8, query_tool({"qz-interface-mgmt", "disk", "SD"}, output));
}

TEST_F(HelpersTest, WriteAndCloseWritesTheValueAndANewline)
{
	board.put_file("/sys/test/attr", "old\n");
	EXPECT_EQ(0, write_and_close(UniqueFile(board.fopen("/sys/test/attr", "w")), "1"));
	EXPECT_EQ("1\n", board.read("/sys/test/attr"));
	EXPECT_EQ(std::vector<std::string>{"write /sys/test/attr \"1\\n\""}, journal());
	EXPECT_EQ("", err());
}

// The kernel's refusal is the result; the step prints the line.
TEST_F(HelpersTest, WriteAndCloseRefusedAndCannotOpen)
{
	board.put_file("/sys/test/attr", "");
	board.files["/sys/test/attr"].write_errno = EINVAL;
	EXPECT_EQ(-EINVAL, write_and_close(UniqueFile(board.fopen("/sys/test/attr", "w")), "bogus"));
	EXPECT_EQ("", err());

	report_cannot_open("/sys/no/such/dir/attr");
	EXPECT_EQ("ERR: cannot open /sys/no/such/dir/attr\n", err());
}

// Each way a written text can fail to reach the file, on the real platform
// (the writer's caller prints "write error"):
// a refused write with its flush left to close_written, one flushed before
// (where glibc's fclose alone would say 0), and a stream whose error flag was
// set earlier though its last flush succeeds.
struct CloseCase {
	const char* name;
	bool to_dev_full;  // else a temporary file
	bool flush_first;
	bool set_error_flag;
	int result;
	std::string err;
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
	*os << c.name;
}

class CloseWritten : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseWritten, ReportsEveryTextThatDidNotReachTheFileOnTheRealPlatform)
{
	const CloseCase& c = GetParam();
	const ScopedPlatform real(real_platform());
	char name[] = "/tmp/qz-attr-XXXXXX";
	const int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	close(fd);

	// Captured first: capturing flushes every stream.
	testing::internal::CaptureStderr();
	FILE* f = real_platform().fopen(c.to_dev_full ? "/dev/full" : name, "w");
	ASSERT_NE(nullptr, f) << c.name;
	fputs("performance\n", f);
	if (c.flush_first)
		fflush(f);
	if (c.set_error_flag) {
		EXPECT_EQ(EOF, fgetc(f)) << c.name;  // reading a write-only stream
	}
	EXPECT_EQ(c.result, close_written(UniqueFile(f))) << c.name;
	EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.name;
	unlink(name);
}

INSTANTIATE_TEST_SUITE_P(Streams, CloseWritten,
	::testing::Values(CloseCase{"Written", false, false, false, 0, ""},
		CloseCase{"DevFull", true, false, false, -ENOSPC, ""},
		CloseCase{"DevFullFlushedBefore", true, true, false, -EIO, ""},
		CloseCase{"ErrorFlagSet", false, false, true, -EIO, ""}),
	RowName());

TEST(WriteAndClose, RefusedWriteIsItsErrnoOnTheRealPlatform)
{
	const ScopedPlatform real(real_platform());
	testing::internal::CaptureStderr();
	EXPECT_EQ(-ENOSPC, write_and_close(UniqueFile(real_platform().fopen("/dev/full", "w")), "performance"));
	EXPECT_EQ("", testing::internal::GetCapturedStderr());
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
		journal());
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
