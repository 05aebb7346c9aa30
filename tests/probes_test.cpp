// SPDX-License-Identifier: Apache-2.0
// Start-up's probes: the model check and the board's present state (the
// governor, the sleep states, the wake-up attributes), each through a whole
// run on the simulated board.
#include <cerrno>
#include <string>
#include <vector>

#include "rows.h"
#include "sim_fixture.h"
#include "qz/version.h"

namespace qz::sim {
namespace {

// Each test alters the simulated board first, then passes a command line to run() and compares the
// exit status with what err() and, in most tests, out() captured. The alteration has to come
// before run(), because the probes read the board during that call. Two kinds of outcome are
// pinned down: a wrong model, an absent file or an unusable list of sleep states ends the run with
// 1, while a read error on the governor or a wake-up attribute is reported and the run carries on
// with a fallback value.
const char UNSUPPORTED[] = "Ollira Power Manager does not support this device\n";

class ProbesTest : public SimTest {};

struct ModelCase {
	const char* name;
	const char* prints;  // nullptr: as the tool prints it
	int code;            // exit code, or minus a signal
	std::string err;
};

// GoogleTest finds this overload through the namespace of ModelCase; without it a failing row
// would be shown as raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os)
{
	*os << c.name;
}

class ModelCheckTest : public ProbesTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelCheckTest, ModelCheck)
{
	const ModelCase& c = GetParam();
	// Zero leaves the command succeeding. With any other code the printed model no longer counts:
	// RightModelExit1 prints HV-7210E yet is refused, and the message names no model.
	if (c.code)
		board.fail_command(VER_TOOL, c.code);
	board.command_prints(VER_TOOL, c.prints);
	// The expected status follows from the error text, so a row with an empty err is a supported
	// board that must exit 0 and print the version line.
	const int expected = c.err.empty() ? 0 : 1;
	EXPECT_EQ(expected, run({"-v"})) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
	EXPECT_EQ(expected ? "" : VERSION_LINE, out()) << c.name;
}

// The size of UNSUPPORTED counts its newline and its terminating NUL, so subtracting 2 keeps the
// sentence without its line end and lets the model follow on the same line. The match is exact
// apart from a missing final newline: a trailing blank, a suffix or lower case is refused.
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

TEST_F(ProbesTest, MissingVersionToolMeansUnsupported)
{
	board.remove_file(PATH_VER_TOOL);
	EXPECT_EQ(1, run({"info"}));
	EXPECT_EQ(std::string("ERR: /usr/bin/qz-ver doesn't exist\n") + UNSUPPORTED, err());
	// An empty journal shows that the tool was not started and that the run stopped before any
	// other recorded effect.
	EXPECT_TRUE(journal().empty());
}

struct ProbeCase {
	const char* name;
	std::string path;
	enum { absent, unreadable, empty } file;  // unreadable: opens, but a read fails
	int status;
	std::string err;
};

void PrintTo(const ProbeCase& c, std::ostream* os)
{
	*os << c.name;
}

class ProbeFailureTest : public ProbesTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeFailureTest, ProbeFailuresEndTheRun)
{
	const ProbeCase& c = GetParam();
	// Setting read_errno keeps the file in place, so opening it still works and only the read
	// fails; this reaches a different error message from removing it.
	if (c.file == ProbeCase::unreadable)
		board.files[c.path].read_errno = EIO;
	else if (c.file == ProbeCase::empty)
		board.put_file(c.path, "");
	else
		board.remove_file(c.path);
	EXPECT_EQ(c.status, run({"info"})) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
	EXPECT_EQ("", out()) << c.name;
}

// SleepStatesEmpty ends in "Success" because nothing was read although no read error occurred,
// which leaves the text for errno 0.
INSTANTIATE_TEST_SUITE_P(Probes, ProbeFailureTest,
	::testing::Values(ProbeCase{"GovernorAbsent", PATH_GOVERNOR, ProbeCase::absent, 1,
				  "ERR: cannot open /sys/devices/system/cpu/cpufreq/policy0/scaling_governor\n"},
		ProbeCase{"SleepStatesAbsent", PATH_POWER_STATE, ProbeCase::absent, 1, "ERR: cannot open /sys/power/state\n"},
		ProbeCase{"SleepStatesUnreadable", PATH_POWER_STATE, ProbeCase::unreadable, 1,
			"ERR: failed to get sleep states: Input/output error\n"},
		// An empty file is no list of states, not an empty one: the run ends.
		ProbeCase{"SleepStatesEmpty", PATH_POWER_STATE, ProbeCase::empty, 1,
			"ERR: failed to get sleep states: Success\n"},
		ProbeCase{"WakeupAttributeAbsent", RTC_WAKEUP, ProbeCase::absent, 1, "ERR: cannot open " + RTC_WAKEUP + "\n"}),
	RowName());

TEST_F(ProbesTest, UnreadableGovernorIsTakenAsConservation)
{
	board.files[PATH_GOVERNOR].read_errno = EIO;
	// The status 255 and the warning come from the fallback: with the governor unknown, the run
	// believes it is already in the mode asked for. An absent governor file ends the run with 1
	// instead.
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("ERR: failed to get current governor: Input/output error\n", err());
	EXPECT_EQ("Warning: System is already in Conservation mode!\n", out());
}

TEST_F(ProbesTest, UnreadableWakeupAttributeIsReportedAndStartUpGoesOn)
{
	board.files[LAN1_WAKEUP].read_errno = EIO;
	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("ERR: failed to get wakeup information: Input/output error\n", err());
	// LAN1 is listed as disabled because its state could not be read, and the sources after it are
	// still probed.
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

class CurrentModeTest : public ProbesTest, public ::testing::WithParamInterface<CurrentModeCase> {};

TEST_P(CurrentModeTest, CurrentModeComesFromTheGovernor)
{
	const CurrentModeCase& c = GetParam();
	board.put_file(PATH_GOVERNOR, c.governor);
	EXPECT_EQ(0, run({"info"}));
	// Only the text before "Current CPU" is compared, so the rest of the info output may change
	// without breaking this test.
	EXPECT_EQ(std::string("Current Power Mode:\n  ") + c.mode + "\n", out().substr(0, out().find("Current CPU")))
		<< c.governor;
}

// A governor that starts with "performance" means Active, so "performance-plus" does too; "perf"
// is too short to match and falls to Conservation like any other name.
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

class SleepStatesTest : public ProbesTest, public ::testing::WithParamInterface<SleepStatesCase> {};

TEST_P(SleepStatesTest, StandbyNeedsFreezeAmongTheSleepStates)
{
	const SleepStatesCase& c = GetParam();
	board.put_file(PATH_POWER_STATE, c.states);
	EXPECT_EQ(c.status, run({"info", "--mode", "standby"})) << c.states;
	EXPECT_EQ(c.status ? "unsupported power mode 'standby'\n" : "", err()) << c.states;
}

// The word must match whole, at any position, so "freezer" fails. Empty holds a newline, so
// start-up accepts the file and only the mode is refused. NulFirst passes its length, 1 + 6 + 1 =
// 8, since a plain C string would end at the leading NUL.
INSTANTIATE_TEST_SUITE_P(States, SleepStatesTest,
	::testing::Values(SleepStatesCase{"FreezeFirst", "freeze mem\n", 0},
		SleepStatesCase{"FreezeLast", "mem freeze\n", 0}, SleepStatesCase{"MemOnly", "mem\n", 1},
		SleepStatesCase{"FreezerIsNotFreeze", "freezer\n", 1}, SleepStatesCase{"Empty", "\n", 1},
		SleepStatesCase{"NulFirst", std::string("\0freeze\n", 8), 1}),
	RowName());

// The probe fails before the help is printed, so even a request for help exits 1 with nothing on
// standard output.
TEST_F(ProbesTest, HelpAfterAFailedStepGivesThatStepsFailure)
{
	board.remove_file(PATH_POWER_STATE);
	EXPECT_EQ(1, run({"set", "--help"}));
	EXPECT_EQ("ERR: cannot open /sys/power/state\n", err());
	EXPECT_EQ("", out());
}

}  // namespace
}  // namespace qz::sim
