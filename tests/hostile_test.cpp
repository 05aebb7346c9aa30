// SPDX-License-Identifier: Apache-2.0
// Inputs a field board can be handed by a careless operator, a broken tool
// or a damaged file, each with the outcome the utility must give.
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "rows.h"
#include "sim_fixture.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

// Tests append a model's file name, such as "/HV-7210E.conf", to reach the one file they damage.
const std::string CONF_DIR = "/etc/ollira/ollira-power-manager/model.conf.d";

// The parameterised fixtures below derive from this class and add a row type through
// WithParamInterface, so single tests and rows share the same simulated board and line_of().
class HostileTest : public SimTest {
protected:
	std::string line_of(const std::string& text, const std::string& head)
	{
		const size_t at = text.find(head);
		// On a last line without a newline, find() returns npos; npos - at is still no less than
		// the length that remains, and substr() stops at the end of the text.
		return at == std::string::npos ? "<none>" : text.substr(at, text.find('\n', at) - at);
	}
};

// Runs one configuration twice: first on a board that has neither the LED nor the units
// registered, so the mode fails, then with each word registered, so the effects of a success can
// be checked too.
TEST_F(HostileTest, ShellSyntaxInUnitAndLedNamesIsNeverAShell)
{
	// Splitting at the blanks gives seven words, and the semicolon stays with the first one.
	const std::string unit = "x.service; touch /tmp/qz-pwned $(reboot) `halt` | cat";
	const std::string led = "a;reboot";
	configure("[spnd_peripheral]\nconservation = LED\n[LED]\nl = " + led + "\n[spnd_systemd]\nu = " + unit + "\n");
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	// Each word is an argument as written; systemctl knows none of them and
	// fails.
	EXPECT_EQ((std::vector<std::string>{
			  "run systemctl is-active 'x.service;' touch /tmp/qz-pwned '$(reboot)' '`halt`' '|' cat",
			  "run systemctl stop 'x.service;' touch /tmp/qz-pwned '$(reboot)' '`halt`' '|' cat"}),
		effects("run systemctl"));
	// The message names the entry in one piece, as configured, although systemctl got it word by
	// word.
	EXPECT_EQ("Failed to stop systemd " + unit + ".\n", line_of(err(), "Failed to stop systemd") + "\n");

	const std::vector<std::string> words = {"x.service;", "touch", "/tmp/qz-pwned", "$(reboot)", "`halt`", "|", "cat"};
	for (const std::string& w : words)
		board.units[w] = true;
	board.leds[led] = "on";
	// Starts the record afresh, so that the exact comparison of LED commands below sees the second
	// run alone.
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	for (const std::string& w : words)
		EXPECT_FALSE(board.units[w]) << w;
	EXPECT_EQ("off", board.leds[led]);
	EXPECT_EQ(std::vector<std::string>{"run qz-interface-mgmt led 'a;reboot' set_state off"},
		effects("run qz-interface-mgmt led"));
}

// Forty units meet a limit of 32. The surplus must not fail the command: the first 32 are stopped,
// and unit33, the first one over, keeps running and is named in a message.
TEST_F(HostileTest, ThirtyThreeUnitsAndMore)
{
	std::string text = "[spnd_systemd]\n";
	for (int i = 1; i <= 40; i++)
		text += "u = unit" + std::to_string(i) + ".service\n";
	configure(text);
	for (int i = 1; i <= 40; i++)
		board.units["unit" + std::to_string(i) + ".service"] = true;
	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	EXPECT_EQ(32u, effects("run systemctl stop").size());
	// With 32 stops in all, unit32 as the last one shows that the file's order decides which units
	// are kept.
	EXPECT_EQ("run systemctl stop unit32.service", effects("run systemctl stop").back());
	EXPECT_TRUE(board.units["unit33.service"]);
	// line_of() finds the first ERR line, so any messages for later units are not compared here.
	EXPECT_EQ("ERR: too many systemd units, unit33.service ignored (at most 32)", line_of(err(), "ERR"));
}

struct ConfigurationCase {
	const char* name;
	// Whole content of the model file. A text with a NUL inside needs the string constructor that
	// takes a length: in the NulByte row 20 + 11 + 5 + 1 + 4 = 41 characters reach through "save"
	// and leave off the last newline.
	std::string text;
	// Spelt as the journal shows data, quotes and escapes included, so the newline is a backslash
	// and an n here.
	std::string governor_line;  // what Conservation writes
};

// GoogleTest finds this overload through the row type's namespace and prints the name on failure;
// without it the struct would appear as raw bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* os)
{
	*os << c.name;
}

class ConfigurationTextTest : public HostileTest, public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ConfigurationTextTest, GivesTheGovernorLineAsRead)
{
	const ConfigurationCase& c = GetParam();
	configure(c.text);
	// The kernel decides which governors it takes; offer every name.
	board.files["/sys/devices/system/cpu/cpufreq/policy0/scaling_governor"].data = "performance\n";
	// The exit status is left open: the rows are about the text written, and the write itself may
	// be refused.
	run({"set", "--mode", "conservation"});
	bool written = false;
	// rfind(..., 0) == 0 tests for a prefix. The ending of a refused write is expected only when
	// the entry has one, so either outcome passes if the governor text is right.
	for (const std::string& e : journal())
		if (e.rfind("write " + std::string(PATH_GOVERNOR), 0) == 0) {
			EXPECT_EQ(std::string("write ") + PATH_GOVERNOR + " " + c.governor_line +
					(e.find("refused") != std::string::npos ? " refused: Invalid argument" : ""),
				e)
				<< c.name;
			written = true;
		}
	// Without this flag a run that writes no governor would pass, as the loop would have compared
	// nothing.
	EXPECT_TRUE(written) << c.name;
	EXPECT_TRUE(board.open_handles().empty()) << c.name;
}

// "governor = " takes 11 characters, so 188 more make a line of 199, which is kept whole. With 189
// the line has 200 and loses its last character, and the line of 1000 is cut to the same 188. A
// NUL ends the value, a CR is dropped, a byte order mark does not hide the section header, and
// bytes that are not UTF-8 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, ConfigurationTextTest,
	::testing::Values(
		ConfigurationCase{"Line199Characters", "[conservation_mode]\ngovernor = " + std::string(188, 'g') + "\n",
			"\"" + std::string(188, 'g') + "\\n\""},
		ConfigurationCase{"Line200Characters", "[conservation_mode]\ngovernor = " + std::string(189, 'g') + "\n",
			"\"" + std::string(188, 'g') + "\\n\""},
		ConfigurationCase{"Line1000Characters", "[conservation_mode]\ngovernor = " + std::string(989, 'g') + "\n",
			"\"" + std::string(188, 'g') + "\\n\""},
		ConfigurationCase{"NulByte", std::string("[conservation_mode]\ngovernor = power\0save\n", 41), "\"power\\n\""},
		ConfigurationCase{"CrLf", "[conservation_mode]\r\ngovernor = ondemand\r\n", "\"ondemand\\n\""},
		ConfigurationCase{"ByteOrderMark", "\xEF\xBB\xBF[conservation_mode]\ngovernor = ondemand\n", "\"ondemand\\n\""},
		ConfigurationCase{"InvalidUtf8", "[conservation_mode]\ngovernor = \xC3\x28\xFF\n", "\"\\xc3(\\xff\\n\""}),
	RowName());

TEST_F(HostileTest, ConfigurationPathThatCannotBeRead)
{
	const std::string conf = CONF_DIR + "/HV-7210E.conf";
	board.remove_file(conf);
	// A directory now stands where the file was, so the path exists but has no text to read.
	board.dirs.insert(conf);
	EXPECT_EQ(1, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("ERR: failed to read configure " + conf + "\n", err());
	// The version tool is the sole effect: the command gives up before it touches the board.
	EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, journal());

	board.dirs.erase(conf);
	board.put_file(conf, SAMPLE_CONF);
	// The file is back with good content, and now the reading fails instead; the message must be
	// the same for the info command.
	board.files[conf].read_errno = EIO;
	board.clear_effects();
	EXPECT_EQ(1, run({"info"}));
	EXPECT_EQ("ERR: failed to read configure " + conf + "\n", err());
}

struct InterfaceNameCase {
	const char* name;
	std::string ifname;
	std::string phy_err;  // what switching the PHY reports
	bool wol_refused;
};

void PrintTo(const InterfaceNameCase& c, std::ostream* os)
{
	*os << c.name;
}

class InterfaceNameTest : public HostileTest, public ::testing::WithParamInterface<InterfaceNameCase> {};

TEST_P(InterfaceNameTest, InterfaceNamesFromTheTool)
{
	const InterfaceNameCase& c = GetParam();
	// The name comes from the interface tool's answer, not from the configuration, so it needs its
	// own length check.
	board.devices["ethernet LAN1"].device_name = c.ifname;
	pwr_control ctl;
	ctl.conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_LAN1;
	// Calls the peripheral step directly and drops its result; the messages and the journal
	// decide.
	static_cast<void>(pwr_peripherals(&ctl, MODE_CONSERVATION, Power::off));
	EXPECT_EQ(c.phy_err, err()) << c.ifname.size();
	for (const std::string& e : journal())
		EXPECT_EQ(std::string::npos, e.find(std::string(16, 'n'))) << "a name that does not fit reached the kernel";
}

// Linux interface names have room for 16 bytes including the closing NUL, so 15 characters still
// fit and get the kernel's "No such device". From 16 on the name is turned down beforehand, and
// the switch is reported as failed.
INSTANTIATE_TEST_SUITE_P(Names, InterfaceNameTest,
	::testing::Values(
		InterfaceNameCase{"Empty", "", "ERR: failed to get ethernet phy info: No such device\n", true},
		InterfaceNameCase{"Fifteen", std::string(15, 'n'), "ERR: failed to get ethernet phy info: No such device\n", true},
		InterfaceNameCase{"Sixteen", std::string(16, 'n'), "LAN " + std::string(16, 'n') + ", exceeds 16\nFailed to switch off LAN1.\n", true},
		InterfaceNameCase{"Forty", std::string(40, 'n'), "LAN " + std::string(40, 'n') + ", exceeds 16\nFailed to switch off LAN1.\n", true}),
	RowName());

struct VersionOutputCase {
	const char* name;
	std::string ver;  // what the version tool prints
	int status;
	std::string err;
};

void PrintTo(const VersionOutputCase& c, std::ostream* os)
{
	*os << c.name;
}

class VersionOutputTest : public HostileTest, public ::testing::WithParamInterface<VersionOutputCase> {};

// The tool's first line must match a supported model exactly: a trailing CR is enough to be
// refused, while extra lines after a good one do no harm.
TEST_P(VersionOutputTest, ToolOutput)
{
	const VersionOutputCase& c = GetParam();
	board.command_prints("/usr/bin/qz-ver -s", c.ver);
	EXPECT_EQ(c.status, run({"info"})) << c.name;
	EXPECT_EQ(c.err, err()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, VersionOutputTest,
	::testing::Values(
		VersionOutputCase{"Nothing", "", 1, "ERR: /usr/bin/qz-ver printed no model\nOllira Power Manager does not support this device\n"},
		// The answer is named as printable() shows it.
		VersionOutputCase{"Garbage", "\x01\x02garbage\xff\n", 1,
			"Ollira Power Manager does not support this device \\x01\\x02garbage\\xff\n"},
		VersionOutputCase{"AThousandLines",
			[] {
				std::string s = "HV-7210E\n";
				for (int i = 0; i < 1000; i++)
					s += "line " + std::to_string(i) + "\n";
				return s;
			}(),
			0, ""},
		VersionOutputCase{"ModelWithCr", "HV-7210E\r\n", 1,
			"Ollira Power Manager does not support this device HV-7210E\\r\n"}),
	RowName());

// The interface manager: garbage, nothing, or a thousand lines with the
// property far down.
struct PortOutputCase {
	const char* name;
	std::string prints;
	// Whether wakeupctl shows LAN1 as a row. A useless answer drops the port but does not fail the
	// command.
	bool listed;
};

void PrintTo(const PortOutputCase& c, std::ostream* os)
{
	*os << c.name;
}

class PortOutputTest : public HostileTest, public ::testing::WithParamInterface<PortOutputCase> {};

TEST_P(PortOutputTest, ToolOutput)
{
	const PortOutputCase& p = GetParam();
	board.command_prints("qz-interface-mgmt ethernet LAN1", p.prints);
	EXPECT_EQ(0, run({"wakeupctl"}));
	// The two blanks belong to the search text, so LAN1 followed by anything else does not count
	// as listed.
	EXPECT_EQ(p.listed, out().find("LAN1  ") != std::string::npos) << p.prints.size();
}

INSTANTIATE_TEST_SUITE_P(Outputs, PortOutputTest,
	::testing::Values(PortOutputCase{"Nothing", "", false}, PortOutputCase{"Garbage", "\xff\xfe garbage", false},
		PortOutputCase{"PropertyFarDown",
			[] {
				// The noise comes to 90 + 900 + 9900 = 10890 characters, all of which must be read
				// before the property is found.
				std::string many;
				for (int i = 0; i < 1000; i++)
					many += "NOISE" + std::to_string(i) + "=x\n";
				return many + "IO_STATE=enabled\n";
			}(),
			true}),
	RowName());

struct StateFilesCase {
	const char* name;
	std::string governor;
	std::string states;
	const char* mode;
	bool standby;
};

void PrintTo(const StateFilesCase& c, std::ostream* os)
{
	*os << c.name;
}

class StateFilesTest : public HostileTest, public ::testing::WithParamInterface<StateFilesCase> {};

TEST_P(StateFilesTest, GovernorAndSleepStateFiles)
{
	const StateFilesCase& c = GetParam();
	board.put_file(PATH_GOVERNOR, c.governor);
	board.put_file(PATH_POWER_STATE, c.states);
	EXPECT_EQ(0, run({"info"})) << c.name;
	// The search starts at the mode's name and runs to the end of the line, so equality also shows
	// that nothing follows the name.
	EXPECT_EQ(std::string("  ") + c.mode, line_of(out(), "  " + std::string(c.mode))) << c.name;
	EXPECT_EQ(c.standby, out().find("Active Conservation Standby") != std::string::npos) << c.name;
}

// States are separated by blanks, in any number and order, and the final newline may be missing. A
// tab does not separate, so "mem\tfreeze" offers no freeze and no standby. The long governor has
// 11 + 289 = 300 characters and still counts as Active.
INSTANTIATE_TEST_SUITE_P(Files, StateFilesTest,
	::testing::Values(StateFilesCase{"NoNewline", "performance", "freeze mem\n", "Active", true},
		StateFilesCase{"Governor300Characters", "performance" + std::string(289, 'x') + "\n", "freeze mem\n", "Active",
			true},
		StateFilesCase{"BlanksBetweenStates", "performance\n", "mem   freeze  \n", "Active", true},
		StateFilesCase{"TabBetweenStates", "performance\n", "mem\tfreeze\n", "Active", false},
		StateFilesCase{"StatesWithoutNewline", "powersave\n", "freeze", "Conservation", true}),
	RowName());

// The report shows at most 255 characters of the governor.
TEST_F(HostileTest, LongGovernorIsCutInTheReport)
{
	board.put_file(PATH_GOVERNOR, std::string(300, 'g') + "\n");
	EXPECT_EQ(0, run({"info"}));
	// Comparing the whole rest of the line proves the cut: 45 of the 300 characters are gone and
	// no mark is added in their place.
	EXPECT_EQ("  " + std::string(255, 'g'), line_of(out(), "  ggg"));
}

}  // namespace
}  // namespace qz::sim
