// SPDX-License-Identifier: Apache-2.0
// The command line: the command word, the option loop, its diagnostics and
// the help texts, each through a whole run on the simulated board.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rows.h"
#include "help_texts.h"
#include "sim_fixture.h"
#include "qz/options.h"
#include "qz/version.h"

namespace qz::sim {
namespace {

// Runs the tool with whole argument vectors on the simulated board and compares exit status,
// standard output and standard error with exact texts. Single tests cover the command word and
// repeated options, and two tables cover the option loop. Rows of the first table carry their
// expected text. Rows of the second get it from glibc_diagnostic(), which feeds the same arguments
// to the real getopt_long inside the test process. The fixture's run() has to come before out(),
// err() and journal() are read, and tests that run the tool several times call
// board.clear_effects() in between.
class OptionsTest : public SimTest {};

TEST_F(OptionsTest, NoArgumentsPrintsTheUsage)
{
	EXPECT_EQ(0, run({}));
	EXPECT_EQ(USAGE, out());
	EXPECT_EQ("", err());
	// The model is checked first, through the tool's joined output.
	EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, journal());
}

TEST_F(OptionsTest, UnknownCommandIsSettledBeforeAnyProbe)
{
	// With the governor file gone, a probe that came before the command check could fail on it.
	// The exact error text below shows that the command word is refused first, and the valid
	// --mode after it does not matter.
	board.remove_file(PATH_GOVERNOR);
	EXPECT_EQ(1, run({"status", "--mode", "active"}));
	EXPECT_EQ("unknown command: status\n", err());
	EXPECT_EQ("", out());
}

TEST_F(OptionsTest, OptionsBeforeAnyCommandWordMeanNoCommand)
{
	// The first argument is an option, so the later "info" does not become the command: the result
	// is the usage text and status 0, as with no arguments.
	EXPECT_EQ(0, run({"-n", "info"}));
	EXPECT_EQ(USAGE, out());
	// Empties the record, so that the next comparison covers the second run alone.
	board.clear_effects();
	EXPECT_EQ(0, run({"--mode", "active"}));
	EXPECT_EQ(USAGE, out());
}

// What a set run says when it gets through its options without having been given a mode. Rows that
// expect it with status 255 therefore prove that their options were accepted.
const std::string NO_MODE = "Please describe desired power mode\n";

// One run of the tool: the arguments without the program name, then the exit status and the
// complete text of both streams. An empty string means that the stream must stay silent.
struct OptionCase {
	const char* name;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os)
{
	*os << c.name;
}

// Takes WithParamInterface rather than TestWithParam, because the fixture already brings in
// ::testing::Test and a second copy of that base would be ambiguous.
class OptionLoopTest : public OptionsTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionLoopTest, OptionLoop)
{
	const OptionCase& c = GetParam();
	std::string line;
	// Joins the arguments for the failure message: {"set", "-s", "29"} gives "set -s 29 ".
	for (const std::string& a : c.args)
		line += a + " ";
	EXPECT_EQ(c.status, run(c.args)) << line;
	EXPECT_EQ(c.out, out()) << line;
	EXPECT_EQ(c.err, err()) << line;
}

// Limits are tested from both sides: 29 and 864001 seconds are refused, while 30 and 864000 pass
// and end in NO_MODE. Where help and version are both given, the first one wins. The exclusive
// pairs are given in both orders and must name the options in the same fixed order.
INSTANTIATE_TEST_SUITE_P(Arguments, OptionLoopTest,
	::testing::Values(
		OptionCase{"ShortVersion", {"-v"}, 0, VERSION_LINE, ""},
		OptionCase{"VersionAfterCommand", {"info", "--version"}, 0, VERSION_LINE, ""},
		OptionCase{"ShortHelp", {"-h"}, 0, USAGE, ""},
		OptionCase{"InfoHelp", {"info", "-h"}, 0, HELP_INFO, ""},
		OptionCase{"SetHelp", {"set", "--help"}, 0, HELP_SET, ""},
		OptionCase{"AbbreviatedHelp", {"wakeupctl", "--hel"}, 0, HELP_WAKEUPCTL, ""},
		OptionCase{"VerifyHelp", {"verify", "-h"}, 0, HELP_VERIFY, ""},
		OptionCase{"HelpBeforeVersion", {"set", "-h", "-v"}, 0, HELP_SET, ""},
		OptionCase{"VersionBeforeHelp", {"set", "-v", "-h"}, 0, VERSION_LINE, ""},
		OptionCase{"EnableAndDisable", {"set", "--enable", "LAN1", "--disable", "LAN2"}, 1, "",
			"qz-pwr-mgmt: mutually exclusive arguments: --disable --enable\n"},
		OptionCase{"DisableAndEnableShort", {"set", "-d", "LAN2", "-e", "LAN1"}, 1, "",
			"qz-pwr-mgmt: mutually exclusive arguments: --disable --enable\n"},
		OptionCase{"ModeCapitalised", {"set", "--mode", "Active"}, 1, "", "unrecognized power mode 'Active'\n"},
		OptionCase{"ModeAttachedShort", {"set", "-mbogus"}, 1, "", "unrecognized power mode 'bogus'\n"},
		OptionCase{"ModeAttachedLong", {"set", "--mode=bogus"}, 1, "", "unrecognized power mode 'bogus'\n"},
		OptionCase{"SecondsBelowMinimum", {"set", "-s", "29"}, 1, "", "invalid seconds argument\n"},
		OptionCase{"SecondsAboveMaximum", {"set", "-s", "864001"}, 1, "", "invalid seconds argument\n"},
		OptionCase{"SecondsNegative", {"set", "-s", "-5"}, 1, "", "invalid seconds argument\n"},
		OptionCase{"SecondsNotANumber", {"set", "-s", "abc"}, 1, "", "invalid seconds argument\n"},
		OptionCase{"SecondsOverflow", {"set", "-s", "99999999999999999999"}, 1, "", "invalid seconds argument\n"},
		OptionCase{"SecondsMinimum", {"set", "-s", "30"}, 255, "", NO_MODE},
		OptionCase{"SecondsMaximum", {"set", "-s", "864000"}, 255, "", NO_MODE},
		OptionCase{"SecondsWithUnit", {"set", "-s", "60s"}, 255, "", NO_MODE},
		OptionCase{"SecondsBlankAndPlus", {"set", "-s", " +60"}, 255, "", NO_MODE},
		OptionCase{"SecondAbbreviated", {"set", "--second", "60"}, 255, "", NO_MODE},
		// --json has no short letter, and with set it changes nothing.
		OptionCase{"JsonWithSet", {"set", "--json", "-m", "active"}, 255,
			"Warning: System is already in Active mode!\n", ""},
		OptionCase{"JsonAlone", {"--json"}, 0, USAGE, ""},
		// One rendering at a time: JSON or the metrics.
		OptionCase{"JsonAndPrometheus", {"info", "--json", "--prometheus"}, 1, "",
			"qz-pwr-mgmt: mutually exclusive arguments: --json --prometheus\n"},
		OptionCase{"PrometheusAbbreviatedAndJson", {"info", "--prom", "--json"}, 1, "",
			"qz-pwr-mgmt: mutually exclusive arguments: --json --prometheus\n"},
		// --output names where the metrics go: without them it means
		// nothing, wherever either stands.
		OptionCase{"OutputWithoutPrometheus", {"info", "--output", "/var/lib/m.prom"}, 1, "",
			"qz-pwr-mgmt: argument --output needs --prometheus\n"},
		OptionCase{"OutputWithJson", {"info", "--output=/var/lib/m.prom", "--json"}, 1, "",
			"qz-pwr-mgmt: argument --output needs --prometheus\n"},
		OptionCase{"OutputBeforePrometheus", {"info", "--out", "/run/m.prom", "--prometheus"}, 0, "", ""},
		OptionCase{"OutputNamingNothing", {"info", "--prometheus", "--output", ""}, 1, "", "invalid output argument\n"},
		OptionCase{"OutputNamingADirectory", {"info", "--prometheus", "--output", "/var/lib/"}, 1, "",
			"invalid output argument\n"},
		// Each --mode is checked as it comes; the last one counts.
		OptionCase{"BadModeThenGood", {"set", "-m", "bogus", "-m", "active"}, 1, "", "unrecognized power mode 'bogus'\n"},
		OptionCase{"LastModeCounts", {"set", "-m", "conservation", "-m", "active"}, 255, "Warning: System is already in Active mode!\n", ""},
		// "--" ends the options.
		OptionCase{"DoubleDashEndsOptions", {"set", "--", "--mode", "bogus"}, 255, "", NO_MODE}),
	RowName());

// What glibc's own getopt_long prints for `args` (after the program name),
// with its error reporting on and the utility's option table: the reference
// every diagnostic of the option loop must match.  Captured on descriptor 2,
// apart from the stream swap the utility uses.
std::string glibc_diagnostic(std::vector<std::string> args)
{
	// getopt_long starts scanning at index 1 and begins its messages with argv[0], so the name
	// must be the one the tool reports. The vector is a copy, and the caller's row stays as it
	// was.
	args.insert(args.begin(), "qz-pwr-mgmt");
	std::vector<char*> argv;
	// The pointers are taken only after the insert, which may move the strings. From here on args
	// must not change; getopt_long reorders just the pointers in argv.
	for (std::string& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	FILE* capture = tmpfile();
	EXPECT_NE(nullptr, capture);
	// Text still buffered in stderr belongs to the old descriptor and must leave before the swap,
	// or it would land in the capture.
	fflush(stderr);
	const int saved = dup(STDERR_FILENO);
	dup2(fileno(capture), STDERR_FILENO);
	// Zero makes glibc initialise its scanner afresh. A value of 1 could leave it inside a cluster
	// such as "-nxv" where an earlier scan stopped.
	optind = 0;
	opterr = 1;
	// An error returns '?' and not -1, so the scan goes on to the end and a row with two errors
	// would collect two messages.
	while (getopt_long(static_cast<int>(args.size()), argv.data(), PWR_SHORT_OPTIONS, PWR_LONG_OPTIONS,
	                   nullptr) != -1) {
	}
	// Flushed while descriptor 2 still points at the capture; only then is the real standard error
	// put back and its spare copy closed.
	fflush(stderr);
	dup2(saved, STDERR_FILENO);
	close(saved);

	std::string text;
	// The duplicated descriptor shares its file offset with the capture, which therefore stands at
	// the end of the text just written.
	rewind(capture);
	// c is an int so that EOF stays distinct from a byte of value 255.
	for (int c; (c = fgetc(capture)) != EOF;)
		text += static_cast<char>(c);
	fclose(capture);
	return text;
}

struct ParserCase {
	const char* name;
	std::vector<std::string> args;
};

class ParserDiagnosticTest : public SimTest, public ::testing::WithParamInterface<ParserCase> {};

TEST_P(ParserDiagnosticTest, MatchesGlibcsOwnText)
{
	const ParserCase& c = GetParam();
	const std::string expected = glibc_diagnostic(c.args);
	// Each row is an argument vector the parser itself refuses.
	ASSERT_NE("", expected);
	EXPECT_EQ(1, run(c.args));
	// The glibc text already ends in a newline, so the hint follows as a line of its own.
	EXPECT_EQ(expected + "Try 'qz-pwr-mgmt --help' for more information.\n", err());
	EXPECT_EQ("", out());
}

// "--d" is ambiguous because both --disable and --dry-run begin with it, while "--dry" is enough
// for one. In "-nm" the n is accepted and m, as the last letter, lacks its argument. The last row
// shows that a valid mode has no effect once a later option is refused.
INSTANTIATE_TEST_SUITE_P(Options, ParserDiagnosticTest,
	::testing::Values(
		ParserCase{"UnknownLong", {"set", "--bogus"}},
		ParserCase{"UnknownLongWithValue", {"set", "--bogus=1"}},
		ParserCase{"UnknownShort", {"set", "-x"}},
		ParserCase{"UnknownShortInsideACluster", {"set", "-nxv"}},
		ParserCase{"UnknownShortAfterALongOption", {"set", "--dry-run", "-xn"}},
		ParserCase{"ClusterEndingInAnOptionWithoutItsArgument", {"set", "-nm"}},
		ParserCase{"LongWithoutItsArgumentAtTheEnd", {"set", "--mode"}},
		ParserCase{"AbbreviatedLongWithoutItsArgument", {"set", "--sec"}},
		ParserCase{"ShortWithoutItsArgumentAtTheEnd", {"set", "-m"}},
		ParserCase{"AmbiguousLong", {"set", "--d", "x"}},
		ParserCase{"ArgumentForAnOptionWithout", {"set", "--dry-run=yes"}},
		ParserCase{"ArgumentForAnAbbreviatedOptionWithout", {"set", "--dry=yes"}},
		ParserCase{"ArgumentForTheOptionWithoutALetter", {"info", "--json=yes"}},
		ParserCase{"UnknownLetterAboveTheCharacters", {"info", "--jsonx"}},
		ParserCase{"ThreeDashes", {"info", "---mode", "active"}},
		ParserCase{"OutputWithoutItsFile", {"info", "--prometheus", "--output"}},
		ParserCase{"ErrorAfterAValidMode", {"set", "-m", "active", "-q"}}),
	[](const ::testing::TestParamInfo<ParserCase>& row) { return std::string(row.param.name); });

// POSIXLY_CORRECT would make glibc stop at the command word; the options
// after it must still count.
TEST_F(OptionsTest, PosixlyCorrectChangesNothing)
{
	// The environment belongs to the whole process, so the destructor removes the variable however
	// the test ends, even when an ASSERT returns early.
	struct Restore {
		~Restore() { unsetenv("POSIXLY_CORRECT"); }
	} restore;
	ASSERT_EQ(nullptr, getenv("POSIXLY_CORRECT"));
	setenv("POSIXLY_CORRECT", "1", 1);
	// Starts as "enabled", so that "disabled" below can only come from the run.
	board.put_file(RTC_WAKEUP, "enabled\n");

	EXPECT_EQ(0, run({"wakeupctl", "--disable", "RTC0"}));
	EXPECT_EQ("disabled\n", board.read(RTC_WAKEUP));
	board.clear_effects();
	EXPECT_EQ(1, run({"set", "--mode", "Active"}));
	EXPECT_EQ("unrecognized power mode 'Active'\n", err());
	// "--" still ends the options.
	board.clear_effects();
	// Taken as an option, -v would print the version and return 0. Status 255 and the missing-mode
	// message show that it was left as an operand.
	EXPECT_EQ(255, run({"set", "--", "-v"}));
	EXPECT_EQ("Please describe desired power mode\n", err());
}

TEST_F(OptionsTest, RepeatedEnableKeepsTheLastValue)
{
	board.put_file(RTC_WAKEUP, "disabled\n");
	// NOPE is overwritten by RTC0 before any name is looked up, so the run succeeds. This differs
	// from --mode, where a bad value is refused even if a good one follows.
	EXPECT_EQ(0, run({"wakeupctl", "-e", "NOPE", "--enable", "RTC0"}));
	EXPECT_EQ("enabled\n", board.read(RTC_WAKEUP));
}

}  // namespace
}  // namespace qz::sim
