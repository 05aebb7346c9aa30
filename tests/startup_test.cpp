// SPDX-License-Identifier: Apache-2.0
// Start-up: the model check, the command word, the probes of the board and
// the option loop, each through a whole run on the simulated board.
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cerrno>
#include <functional>
#include <string>

#include "rows.h"
#include "sim_fixture.h"
#include "qz/options.h"
#include "qz/startup.h"
#include "qz/version.h"

namespace qz::sim {
namespace {

const char USAGE[] =
	"OLLIRA Power Management Command-line Utility\n\n"
	"Usage:\n"
	"  qz-pwr-mgmt [command]\n\n"
	"Available Commands:\n"
	"  info         Show current power mode.\n"
	"  set          Affect system performance and power usage.\n"
	"  wakeupctl    Control the wakeup sources.\n"
	"Flags:\n"
	" -n, --dry-run Does everything, but suspend.\n"
	" -h, --help    Display help for qz-pwr-mgmt.\n"
	" -v, --version Display version for qz-pwr-mgmt.\n"
	"     --json    Print info and the wakeupctl listing as JSON.\n";

const char HELP_INFO[] =
	"\nUsage:\n  qz-pwr-mgmt info\n\nAvailable Commands:\n  Show current power mode.\n    $ qz-pwr-mgmt info\n"
	"  Show it as one JSON object.\n    $ qz-pwr-mgmt info --json\n";

const char HELP_SET[] =
	"\nUsage:\n  qz-pwr-mgmt set\n\nAvailable Commands:\n"
	"  Affect system power-saving policies.\n"
	"    $ qz-pwr-mgmt set --mode <active|conservation|standby>\n"
	"  Set power to conservation mode and wake up from Timer.\n"
	"    $ qz-pwr-mgmt set --mode conservation --second <second>\n"
	"  Set power to standby mode and wake up from RTC.\n"
	"    $ qz-pwr-mgmt set --mode standby --second <second>\n";

const char HELP_WAKEUPCTL[] =
	"\nUsage:\n  qz-pwr-mgmt wakeupctl\n\nAvailable Commands:\n"
	"  List all available wakeup sources.\n"
	"    $ qz-pwr-mgmt wakeupctl\n"
	"  List them as one JSON object.\n"
	"    $ qz-pwr-mgmt wakeupctl --json\n"
	"  Enable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --enable <dev>\n"
	"  Disable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --disable <dev>\n";

// What --version prints: the name and the release this build is.
const std::string VERSION_LINE = std::string("qz_pwr_mgmt version ") + PROG_VERSION + "\n";

const char UNSUPPORTED[] = "Ollira Power Manager does not support this device\n";
const char VER_TOOL[] = "/usr/bin/qz-ver -s";
const std::string RTC_WAKEUP = "/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068/power/wakeup";

class StartupTest : public SimTest {};

TEST_F(StartupTest, NoArgumentsPrintsTheUsage)
{
	EXPECT_EQ(0, run({}));
	EXPECT_EQ(USAGE, out());
	EXPECT_EQ("", err());
	// The model is checked first, through the tool's joined output.
	EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, journal());
}

struct ModelCase {
	const char* name;
	const char* prints;  // nullptr: as the tool prints it
	int code;            // exit code, or minus a signal
	std::string err;
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
	*os << c.name;
}

class ModelCheckTest : public StartupTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelCheckTest, ModelCheck)
{
	const ModelCase& c = GetParam();
	if (c.code)
		board.fail_command(VER_TOOL, c.code);
	board.command_prints(VER_TOOL, c.prints);
	const int expected = c.err.empty() ? 0 : 1;
	EXPECT_EQ(expected, run({"-v"})) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
	EXPECT_EQ(expected ? "" : VERSION_LINE, out()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Answers, ModelCheckTest,
	::testing::Values(
		ModelCase{"OtherModel", "HV-7210F\n", 0, std::string(UNSUPPORTED, sizeof(UNSUPPORTED) - 2) + " HV-7210F\n"},
		ModelCase{"TrailingBlank", "HV-7210E \n", 0, "Ollira Power Manager does not support this device HV-7210E \n"},
		ModelCase{"Suffix", "HV-7210E-B\n", 0, "Ollira Power Manager does not support this device HV-7210E-B\n"},
		ModelCase{"LowerCase", "hv-7210e\n", 0, "Ollira Power Manager does not support this device hv-7210e\n"},
		ModelCase{"NoNewline", "HV-7210E", 0, ""}, ModelCase{"RightModelExit1", "HV-7210E\n", 1, UNSUPPORTED},
		ModelCase{"Killed", "HV-7210E\n", -15, UNSUPPORTED},
		ModelCase{"PrintsNothing", "", 0, std::string("ERR: /usr/bin/qz-ver printed no model\n") + UNSUPPORTED}),
	RowName());

TEST_F(StartupTest, MissingVersionToolMeansUnsupported)
{
	board.remove_file("/usr/bin/qz-ver");
	EXPECT_EQ(1, run({"info"}));
	EXPECT_EQ(std::string("ERR: /usr/bin/qz-ver doesn't exist\n") + UNSUPPORTED, err());
	EXPECT_TRUE(journal().empty());
}

TEST_F(StartupTest, UnknownCommandIsSettledBeforeAnyProbe)
{
	board.remove_file(PATH_GOVERNOR);
	EXPECT_EQ(1, run({"status", "--mode", "active"}));
	EXPECT_EQ("unknown command: status\n", err());
	EXPECT_EQ("", out());
}

TEST_F(StartupTest, OptionsBeforeAnyCommandWordMeanNoCommand)
{
	EXPECT_EQ(0, run({"-n", "info"}));
	EXPECT_EQ(USAGE, out());
	board.clear_effects();
	EXPECT_EQ(0, run({"--mode", "active"}));
	EXPECT_EQ(USAGE, out());
}

struct ProbeCase {
	const char* name;
	std::string path;
	bool unreadable;  // opens, but cannot be read; otherwise absent
	int status;
	std::string err;
};

void PrintTo(const ProbeCase& c, std::ostream* os)
{
	*os << c.name;
}

class ProbeFailureTest : public StartupTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeFailureTest, ProbeFailuresEndTheRun)
{
	const ProbeCase& c = GetParam();
	if (c.unreadable)
		board.files[c.path].read_errno = EIO;
	else
		board.remove_file(c.path);
	EXPECT_EQ(c.status, run({"info"})) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
	EXPECT_EQ("", out()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Probes, ProbeFailureTest,
	::testing::Values(ProbeCase{"GovernorAbsent", PATH_GOVERNOR, false, 1,
				  "ERR: cannot open /sys/devices/system/cpu/cpufreq/policy0/scaling_governor\n"},
		ProbeCase{"SleepStatesAbsent", PATH_POWER_STATE, false, 1, "ERR: cannot open /sys/power/state\n"},
		ProbeCase{"SleepStatesUnreadable", PATH_POWER_STATE, true, 1,
			"ERR: failed to get sleep states: Input/output error\n"},
		ProbeCase{"WakeupAttributeAbsent", RTC_WAKEUP, false, 1, "ERR: cannot open " + RTC_WAKEUP + "\n"}),
	RowName());

TEST_F(StartupTest, UnreadableGovernorIsTakenAsConservation)
{
	board.files[PATH_GOVERNOR].read_errno = EIO;
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("ERR: failed to get current governor: Input/output error\n", err());
	EXPECT_EQ("Warning: System is already in Conservation mode!\n", out());
}

TEST_F(StartupTest, UnreadableWakeupAttributeIsReportedAndStartUpGoesOn)
{
	board.files["/sys/devices/platform/lan-wakeup1/power/wakeup"].read_errno = EIO;
	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("ERR: failed to get wakeup information: Input/output error\n", err());
	EXPECT_EQ("NAME  STATE\nRTC0  enabled\nLAN1  disabled\nLAN2  enabled\n", out());
}

struct CurrentModeCase {
	const char* name;
	const char* governor;
	const char* mode;
};

void PrintTo(const CurrentModeCase& c, std::ostream* os)
{
	*os << c.name;
}

class CurrentModeTest : public StartupTest, public ::testing::WithParamInterface<CurrentModeCase> {};

TEST_P(CurrentModeTest, CurrentModeComesFromTheGovernor)
{
	const CurrentModeCase& c = GetParam();
	board.put_file(PATH_GOVERNOR, c.governor);
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ(std::string("Current Power Mode:\n  ") + c.mode + "\n", out().substr(0, out().find("Current CPU")))
		<< c.governor;
}

INSTANTIATE_TEST_SUITE_P(Governors, CurrentModeTest,
	::testing::Values(CurrentModeCase{"Performance", "performance\n", "Active"},
		CurrentModeCase{"PerformancePrefix", "performance-plus\n", "Active"},
		CurrentModeCase{"Powersave", "powersave\n", "Conservation"},
		CurrentModeCase{"Ondemand", "ondemand\n", "Conservation"},
		CurrentModeCase{"ShortPrefix", "perf\n", "Conservation"}),
	RowName());

struct SleepStatesCase {
	const char* name;
	std::string states;
	int status;
};

void PrintTo(const SleepStatesCase& c, std::ostream* os)
{
	*os << c.name;
}

class SleepStatesTest : public StartupTest, public ::testing::WithParamInterface<SleepStatesCase> {};

TEST_P(SleepStatesTest, StandbyNeedsFreezeAmongTheSleepStates)
{
	const SleepStatesCase& c = GetParam();
	board.put_file(PATH_POWER_STATE, c.states);
	EXPECT_EQ(c.status, run({"info", "--mode", "standby"})) << c.states;
	EXPECT_EQ(c.status ? "unsupported power mode 'standby'\n" : "", err()) << c.states;
}

INSTANTIATE_TEST_SUITE_P(States, SleepStatesTest,
	::testing::Values(SleepStatesCase{"FreezeFirst", "freeze mem\n", 0},
		SleepStatesCase{"FreezeLast", "mem freeze\n", 0}, SleepStatesCase{"MemOnly", "mem\n", 1},
		SleepStatesCase{"FreezerIsNotFreeze", "freezer\n", 1}, SleepStatesCase{"Empty", "\n", 1},
		SleepStatesCase{"NulFirst", std::string("\0freeze\n", 8), 1}),
	RowName());

const std::string NO_MODE = "Please describe desired power mode\n";

struct OptionCase {
	const char* name;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
	*os << c.name;
}

class OptionLoopTest : public StartupTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionLoopTest, OptionLoop)
{
	const OptionCase& c = GetParam();
	std::string line;
	for (const std::string& a : c.args)
		line += a + " ";
	EXPECT_EQ(c.status, run(c.args)) << line;
	EXPECT_EQ(c.out, out()) << line;
	EXPECT_EQ(c.err, err()) << line;
}

INSTANTIATE_TEST_SUITE_P(Arguments, OptionLoopTest,
	::testing::Values(
		OptionCase{"ShortVersion", {"-v"}, 0, VERSION_LINE, ""},
		OptionCase{"VersionAfterCommand", {"info", "--version"}, 0, VERSION_LINE, ""},
		OptionCase{"ShortHelp", {"-h"}, 0, USAGE, ""},
		OptionCase{"InfoHelp", {"info", "-h"}, 0, HELP_INFO, ""},
		OptionCase{"SetHelp", {"set", "--help"}, 0, HELP_SET, ""},
		OptionCase{"AbbreviatedHelp", {"wakeupctl", "--hel"}, 0, HELP_WAKEUPCTL, ""},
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
	args.insert(args.begin(), "qz-pwr-mgmt");
	std::vector<char*> argv;
	for (std::string& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	FILE* capture = tmpfile();
	EXPECT_NE(nullptr, capture);
	fflush(stderr);
	const int saved = dup(STDERR_FILENO);
	dup2(fileno(capture), STDERR_FILENO);
	optind = 0;
	opterr = 1;
	while (getopt_long(static_cast<int>(args.size()), argv.data(), PWR_SHORT_OPTIONS, PWR_LONG_OPTIONS,
	                   nullptr) != -1) {
	}
	fflush(stderr);
	dup2(saved, STDERR_FILENO);
	close(saved);

	std::string text;
	rewind(capture);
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
	EXPECT_EQ(expected + "Try 'qz-pwr-mgmt --help' for more information.\n", err());
	EXPECT_EQ("", out());
}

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
		ParserCase{"ErrorAfterAValidMode", {"set", "-m", "active", "-q"}}),
	[](const ::testing::TestParamInfo<ParserCase>& row) { return std::string(row.param.name); });

// POSIXLY_CORRECT would make glibc stop at the command word; the options
// after it must still count.
TEST_F(StartupTest, PosixlyCorrectChangesNothing)
{
	struct Restore {
		~Restore() { unsetenv("POSIXLY_CORRECT"); }
	} restore;
	ASSERT_EQ(nullptr, getenv("POSIXLY_CORRECT"));
	setenv("POSIXLY_CORRECT", "1", 1);
	board.put_file(RTC_WAKEUP, "enabled\n");

	EXPECT_EQ(0, run({"wakeupctl", "--disable", "RTC0"}));
	EXPECT_EQ("disabled\n", board.read(RTC_WAKEUP));
	board.clear_effects();
	EXPECT_EQ(1, run({"set", "--mode", "Active"}));
	EXPECT_EQ("unrecognized power mode 'Active'\n", err());
	// "--" still ends the options.
	board.clear_effects();
	EXPECT_EQ(255, run({"set", "--", "-v"}));
	EXPECT_EQ("Please describe desired power mode\n", err());
}

TEST_F(StartupTest, HelpAfterAFailedStepGivesThatStepsFailure)
{
	board.remove_file(PATH_POWER_STATE);
	EXPECT_EQ(1, run({"set", "--help"}));
	EXPECT_EQ("ERR: cannot open /sys/power/state\n", err());
	EXPECT_EQ("", out());
}

TEST_F(StartupTest, RepeatedEnableKeepsTheLastValue)
{
	board.put_file(RTC_WAKEUP, "disabled\n");
	EXPECT_EQ(0, run({"wakeupctl", "-e", "NOPE", "--enable", "RTC0"}));
	EXPECT_EQ("enabled\n", board.read(RTC_WAKEUP));
}

TEST_F(StartupTest, SyslogIsOpenedForTheHandlerOnly)
{
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ("ollira-power-manager", board.syslog_ident);
	EXPECT_FALSE(board.syslog_open);
	ASSERT_EQ(1u, board.syslog_records.size());
	EXPECT_EQ(LOG_INFO, board.syslog_records[0].priority);
	EXPECT_EQ("Entering Active mode", board.syslog_records[0].text);
	EXPECT_EQ(std::vector<std::string>{"syslog info \"Entering Active mode\""}, effects("syslog"));
}

TEST_F(StartupTest, RunsAreIndependentInOneProcess)
{
	// The parser and the wake-up table are process-wide: a second run must
	// see neither the first run's options nor its probes.
	EXPECT_EQ(1, run({"set", "--enable", "LAN1", "--disable", "LAN2"}));
	board.clear_effects();
	board.put_file("/sys/devices/platform/lan-wakeup2/power/wakeup", "disabled\n");
	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("NAME  STATE\nRTC0  enabled\nLAN1  enabled\nLAN2  disabled\n", out());
	EXPECT_EQ("", err());
}

// ---- the run lock

const char LOCK[] = "/run/qz-pwr-mgmt.lock";
const std::string LAN1_WAKEUP = "/sys/devices/platform/lan-wakeup1/power/wakeup";
const std::string LAN2_WAKEUP = "/sys/devices/platform/lan-wakeup2/power/wakeup";

class RunLockTest : public StartupTest {
protected:
	// Another run holds the lock, with `file` as the lock file's content,
	// and does `work` to the board before it lets go.
	void held_elsewhere(const std::string& file, std::function<void(Board&)> work)
	{
		board.put_file(LOCK, file);
		board.lock_held_elsewhere = true;
		board.other_run = std::move(work);
		board.processes[4242] = 0;
	}
};

TEST_F(RunLockTest, SecondSetWaitsThenFindsTheBoardAsTheFirstLeftIt)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	// The other run is a `set --mode active` half done when this one starts.
	held_elsewhere("4242\n", [](Board& b) { b.put_file(PATH_GOVERNOR, "performance\n"); });

	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ("Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n", err());
	EXPECT_EQ("Warning: System is already in Active mode!\n", out());
	EXPECT_EQ((Lines{"run /usr/bin/qz-ver -s", std::string("wait for lock ") + LOCK, std::string("lock ") + LOCK,
			  R"(syslog info "Entering Active mode")", std::string("unlock ") + LOCK}),
		journal());
	// Cleared on letting go: the next waiter finds no holder named.
	EXPECT_EQ("", board.read(LOCK));
}

TEST_F(RunLockTest, WakeupSourcesAreReadAgainAfterTheWait)
{
	// While this run waited, the other one disabled RTC0 and LAN1: LAN2 is
	// now the last source, which the warning must say.
	held_elsewhere("4242\n", [](Board& b) {
		b.put_file(RTC_WAKEUP, "disabled\n");
		b.put_file(LAN1_WAKEUP, "disabled\n");
	});

	EXPECT_EQ(0, run({"wakeupctl", "--disable", "LAN2"}));
	EXPECT_EQ("Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n", err());
	EXPECT_EQ("Warning: No more wakeup devices exist\n", out());
	EXPECT_EQ("disabled\n", board.read(LAN2_WAKEUP));
}

struct HolderFileCase {
	const char* name;
	const char* file;  // the lock file's content
};

void PrintTo(const HolderFileCase& c, std::ostream* os)
{
	*os << c.name;
}

class HolderFileTest : public RunLockTest, public ::testing::WithParamInterface<HolderFileCase> {};

TEST_P(HolderFileTest, HolderThatNamesNoPidIsStillWaitedFor)
{
	const HolderFileCase& c = GetParam();
	held_elsewhere(c.file, nullptr);
	EXPECT_EQ(0, run({"wakeupctl", "--enable", "LAN1"}));
	EXPECT_EQ("Waiting for another qz-pwr-mgmt run to finish...\n", err());
	EXPECT_FALSE(board.lock_held_elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Files, HolderFileTest,
	::testing::Values(HolderFileCase{"Empty", ""}, HolderFileCase{"Garbage", "garbage\n"},
		HolderFileCase{"NegativeNumber", "-7\n"}, HolderFileCase{"TwoLines", "4242\n\n"}),
	RowName());

// The file keeps the pid of a holder killed before it could clear it, and
// a waiter names only a holder that is still there.
struct HolderPidCase {
	const char* name;
	int kill_error;  // what kill(4242, 0) gives; -1: no such process
	const char* message;
};

void PrintTo(const HolderPidCase& c, std::ostream* os)
{
	*os << c.name;
}

class HolderPidTest : public RunLockTest, public ::testing::WithParamInterface<HolderPidCase> {};

TEST_P(HolderPidTest, HolderIsNamedOnlyWhileItIsThere)
{
	const HolderPidCase& c = GetParam();
	held_elsewhere("4242\n", nullptr);
	if (c.kill_error < 0)
		board.processes.erase(4242);
	else
		board.processes[4242] = c.kill_error;
	EXPECT_EQ(0, run({"wakeupctl", "--disable", "LAN1"}));
	EXPECT_EQ(c.message, err());
	EXPECT_EQ("disabled\n", board.read(LAN1_WAKEUP));
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderPidTest,
	::testing::Values(HolderPidCase{"Alive", 0, "Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n"},
		HolderPidCase{"AliveButNotOurs", EPERM, "Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n"},
		HolderPidCase{"Gone", -1, "Waiting for another qz-pwr-mgmt run to finish...\n"}),
	RowName());

// ---- nested runs: the utility started by a program of a run that holds
// the lock

const char HOLDER[] = "4242:/run/qz-pwr-mgmt.lock";

class NestedRunTest : public RunLockTest {
protected:
	// Run 4242 holds the lock and waits for the program that starts this
	// run: waiting for it would never end.
	void under_holder(const std::string& variable, const std::string& file)
	{
		held_elsewhere(file, [](Board&) { ADD_FAILURE() << "the run waited for the run that waits for it"; });
		board.env[ENV_RUN_HOLDER] = variable;
	}
};

TEST_F(NestedRunTest, WakeupSourceChangeUnderItsHolderGoesAheadWithoutTheLock)
{
	under_holder(HOLDER, "4242\n");
	EXPECT_EQ(0, run({"wakeupctl", "--disable", "LAN2"}));
	EXPECT_EQ("", err());
	EXPECT_EQ("disabled\n", board.read(LAN2_WAKEUP));
	EXPECT_EQ(Lines{}, effects("lock"));
	EXPECT_EQ(Lines{}, effects("wait"));
	// The holder's lock and its variable are the holder's: left alone.
	EXPECT_TRUE(board.lock_held_elsewhere);
	EXPECT_EQ("4242\n", board.read(LOCK));
	EXPECT_EQ(HOLDER, board.env[ENV_RUN_HOLDER]);
}

TEST_F(NestedRunTest, SetUnderItsHolderIsRefusedAtOnceAndChangesNothing)
{
	under_holder(HOLDER, "4242\n");
	const Lines before = snapshot();
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("Refused: qz-pwr-mgmt set runs under qz-pwr-mgmt (pid 4242), which holds the board until its "
		  "programs end; run it after that run.\n",
		err());
	EXPECT_EQ("", out());
	EXPECT_EQ(Lines{"run " + std::string(VER_TOOL)}, board.journal);
	EXPECT_EQ(Lines{}, changed_since(before));
	EXPECT_TRUE(board.syslog_records.empty());
}

TEST_F(NestedRunTest, ReadOnlyRunsUnderItsHolderAreAsEver)
{
	under_holder(HOLDER, "4242\n");
	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("NAME  STATE\nRTC0  enabled\nLAN1  enabled\nLAN2  enabled\n", out());
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--help"}));
	EXPECT_EQ(HELP_SET, out());
	EXPECT_EQ("", err());
}

// A variable that outlived its run (a daemon a script started keeps it) or
// that names something else is no holder: the run waits for the lock.
struct StaleHolderCase {
	const char* name;
	const char* variable;
	const char* file;  // the lock file's content
	bool holder_alive;
};

void PrintTo(const StaleHolderCase& c, std::ostream* os)
{
	*os << c.name;
}

class StaleHolderTest : public RunLockTest, public ::testing::WithParamInterface<StaleHolderCase> {};

TEST_P(StaleHolderTest, RunWaitsAsEver)
{
	const StaleHolderCase& c = GetParam();
	board.put_file(PATH_GOVERNOR, "powersave\n");
	held_elsewhere(c.file, [](Board& b) { b.put_file(PATH_GOVERNOR, "performance\n"); });
	board.processes[4242] = 0;
	if (!c.holder_alive)
		board.processes.erase(4242);
	board.env[ENV_RUN_HOLDER] = c.variable;
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ(std::string::npos, err().find("Refused")) << err();
	EXPECT_EQ(Lines{std::string("wait for lock ") + LOCK}, effects("wait"));
	EXPECT_EQ("Warning: System is already in Active mode!\n", out());
}

INSTANTIATE_TEST_SUITE_P(Holders, StaleHolderTest,
	::testing::Values(StaleHolderCase{"HolderGone", HOLDER, "4242\n", false},
		StaleHolderCase{"FileNamesAnotherRun", HOLDER, "5151\n", true},
		StaleHolderCase{"FileCleared", HOLDER, "", true},
		StaleHolderCase{"AnotherLockFile", "4242:/tmp/qz-pwr-mgmt.lock", "4242\n", true},
		StaleHolderCase{"NoPid", ":/run/qz-pwr-mgmt.lock", "4242\n", true},
		StaleHolderCase{"PidWithGarbage", "4242x:/run/qz-pwr-mgmt.lock", "4242\n", true}),
	RowName());

// The programs a run starts while it holds the lock know it, and no others.
TEST_F(RunLockTest, ProgramsOfTheHolderAndOnlyTheyCarryTheHolderVariable)
{
	EXPECT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	const std::string holder = "2001:/run/qz-pwr-mgmt.lock";
	ASSERT_LT(1U, board.program_holders.size());
	// The model check runs before the lock is asked for.
	EXPECT_EQ(std::make_pair(std::string(VER_TOOL), std::string("<unset>")), board.program_holders[0]);
	for (size_t i = 1; i < board.program_holders.size(); i++)
		EXPECT_EQ(holder, board.program_holders[i].second) << board.program_holders[i].first;
	EXPECT_EQ(0U, board.env.count(ENV_RUN_HOLDER));

	board.program_holders.clear();
	EXPECT_EQ(0, run({"info"}));
	ASSERT_FALSE(board.program_holders.empty());
	for (const auto& [program, seen] : board.program_holders)
		EXPECT_EQ("<unset>", seen) << program;
}

struct ReadOnlyRunCase {
	const char* name;
	std::vector<std::string> args;
};

void PrintTo(const ReadOnlyRunCase& c, std::ostream* os)
{
	*os << c.name;
}

class ReadOnlyRunTest : public RunLockTest, public ::testing::WithParamInterface<ReadOnlyRunCase> {};

TEST_P(ReadOnlyRunTest, ReadOnlyRunsNeverWait)
{
	const ReadOnlyRunCase& c = GetParam();
	held_elsewhere("4242\n", [](Board& b) { b.put_file(PATH_GOVERNOR, "powersave\n"); });
	run(c.args);
	EXPECT_EQ(std::string::npos, err().find("Waiting")) << err();
	EXPECT_EQ(Lines{}, effects("lock"));
	EXPECT_EQ(Lines{}, effects("wait"));
	EXPECT_TRUE(board.lock_held_elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReadOnlyRunTest,
	::testing::Values(ReadOnlyRunCase{"Info", {"info"}}, ReadOnlyRunCase{"WakeupctlListing", {"wakeupctl"}},
		ReadOnlyRunCase{"SetHelp", {"set", "--help"}}, ReadOnlyRunCase{"SetVersion", {"set", "-v"}},
		ReadOnlyRunCase{"WakeupctlHelp", {"wakeupctl", "-h"}},
		ReadOnlyRunCase{"SetWithABadMode", {"set", "--mode", "bogus"}},
		ReadOnlyRunCase{"NoCommand", {"--mode", "active"}}),
	RowName());

struct LockFailure {
	const char* name;
	std::function<void(Board&)> setup;
	const char* error;
};

class RunLockFailureTest : public RunLockTest, public testing::WithParamInterface<LockFailure> {};

TEST_P(RunLockFailureTest, IsAnErrorAndChangesNothing)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	GetParam().setup(board);
	for (const std::vector<std::string>& args :
		{std::vector<std::string>{"set", "--mode", "active"}, {"wakeupctl", "--disable", "RTC0"}}) {
		SCOPED_TRACE(args[0]);
		board.clear_effects();
		EXPECT_EQ(255, run(args));
		EXPECT_EQ(std::string("ERR: cannot lock /run/qz-pwr-mgmt.lock: ") + GetParam().error + "\n", err());
		EXPECT_EQ("", out());
		EXPECT_EQ(Lines{"run /usr/bin/qz-ver -s"}, journal());
	}
	EXPECT_EQ("powersave\n", board.read(PATH_GOVERNOR));
	EXPECT_EQ("enabled\n", board.read(RTC_WAKEUP));
}

INSTANTIATE_TEST_SUITE_P(Table, RunLockFailureTest,
	testing::Values(
		LockFailure{"ReadOnlyRun", [](Board& b) { b.read_only_dirs.insert("/run"); }, "Read-only file system"},
		LockFailure{"ReadOnlyRunWithTheFile",
			[](Board& b) {
				b.put_file(LOCK, "");
				b.read_only_dirs.insert("/run");
			},
			"Read-only file system"},
		LockFailure{"DirectoryInItsPlace", [](Board& b) { b.dirs.insert(LOCK); }, "Is a directory"},
		LockFailure{"NoRunDirectory", [](Board& b) { b.dirs.erase("/run"); }, "No such file or directory"},
		LockFailure{"FileRefusesOpening", [](Board& b) { b.files[LOCK].open_errno = EACCES; },
			"Permission denied"}),
	[](const testing::TestParamInfo<LockFailure>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::sim
