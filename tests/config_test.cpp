// SPDX-License-Identifier: Apache-2.0
// The model configuration, read by the inih library that the board ships,
// from real files, and its effect on a whole run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "journal.h"
#include "rows.h"
#include "sim_fixture.h"
#include "qz/config.h"

namespace qz::sim {
namespace {

class ConfigFileTest : public SimTest {
protected:
	pwr_control ctl;
	int result = 0;

	std::string file;  // the last file read

	// Reads `text` as a configuration file from disk, as a run reads it.
	void parse(const std::string& text)
	{
		char path[] = "/tmp/qz-conf-XXXXXX";
		const int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
		::close(fd);
		file = path;
		FILE* f = fopen(path, "r");
		ASSERT_NE(nullptr, f);
		result = conf_read(path, f, &ctl);
		fclose(f);
		unlink(path);
	}

	std::vector<std::string> units() const { return ctl.conf.spnd_systemd; }
	std::vector<std::string> leds() const { return ctl.conf.spnd_leds; }
};

// A mode's mask as the stock report names its peripherals, below the
// report's line `heading`; the bits no peripheral names stay set.
uint32_t stock_mask(const std::string& heading)
{
	const std::string report = stock_text("info.txt");
	std::istringstream names(report.substr(report.find(heading + "\n") + heading.size() + 1));
	std::string line;
	std::getline(names, line);
	std::istringstream words(line);
	uint32_t bits = UNNAMED_BITS;
	for (std::string word; words >> word;)
		for (const PeriphDesc& row : PERIPH_TABLE)
			if (word == row.display)
				bits |= row.bit;
	return bits;
}

TEST_F(ConfigFileTest, SampleFileOfTheBoard)
{
	parse(SAMPLE_CONF);
	EXPECT_EQ(0, result);
	EXPECT_EQ("powersave", ctl.conf.governor);
	EXPECT_EQ(stock_mask("Peripherals are turned off in Conservation mode:"),
		ctl.conf.spnd_peripheral[MODE_CONSERVATION].bits());
	EXPECT_EQ(stock_mask("Peripherals are turned off in Standby mode:"), ctl.conf.spnd_peripheral[MODE_STANDBY].bits());
	EXPECT_EQ(0u, ctl.conf.spnd_peripheral[MODE_ACTIVE].bits());
	EXPECT_EQ((std::vector<std::string>{"status", "wwan"}), leds());
	EXPECT_EQ((std::vector<std::string>{"ModemManager.service", "avahi-daemon.service"}), units());
	EXPECT_EQ("", err());
}

struct MaskCase {
	const char* name;
	const char* text;
	uint32_t conservation;
	uint32_t standby;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
	*os << c.name;
}

class MaskTest : public ConfigFileTest, public ::testing::WithParamInterface<MaskCase> {};

// The masks start at 0xff and each entry keeps only the bits it names and UNNAMED_BITS. In
// SecondEntry, WiFi1 and USB survive the first line; the second names USB and SD, but SD is
// already gone, so USB alone is left.
TEST_P(MaskTest, PeripheralMasksOnlyLoseBits)
{
	const MaskCase& c = GetParam();
	parse(c.text);
	EXPECT_EQ(c.conservation, ctl.conf.spnd_peripheral[MODE_CONSERVATION].bits()) << c.text;
	EXPECT_EQ(c.standby, ctl.conf.spnd_peripheral[MODE_STANDBY].bits()) << c.text;
	EXPECT_EQ(0u, ctl.conf.spnd_peripheral[MODE_ACTIVE].bits()) << c.text;
}

// In BySubstringAndCase, LAN12 contains LAN1 but not LAN2, and wifi1 misses WiFi1 by its case. In
// IndentedEntry, inih hands "standby = USB" over as a second value of conservation: it drops
// WiFi1, and the USB it names was cleared by the first line, so no named bit remains.
INSTANTIATE_TEST_SUITE_P(Entries, MaskTest,
	::testing::Values(MaskCase{"NoPeripheralSection", "[conservation_mode]\ngovernor=x\n", 0xff, 0xff},
		MaskCase{"OnePeripheral", "[spnd_peripheral]\nconservation = WiFi1\n", UNNAMED_BITS | PERIPH_WIFI1, 0xff},
		// Matching is by substring and case-sensitive; separators do not count.
		MaskCase{"BySubstringAndCase", "[spnd_peripheral]\nstandby = LAN12 SDcard LEDs wifi1\n", 0xff,
			UNNAMED_BITS | PERIPH_LAN1 | PERIPH_SD | PERIPH_LED},
		MaskCase{"CommaSeparated", "[spnd_peripheral]\nconservation = WiFi1,USB\n", UNNAMED_BITS | PERIPH_WIFI1 | PERIPH_USB, 0xff},
		MaskCase{"NotSeparated", "[spnd_peripheral]\nconservation = WiFi1USB\n", UNNAMED_BITS | PERIPH_WIFI1 | PERIPH_USB, 0xff},
		// Every entry clears what it does not name, continuations included.
		MaskCase{"Continuation", "[spnd_peripheral]\nconservation = WiFi1 USB\n  USB\n", UNNAMED_BITS | PERIPH_USB, 0xff},
		MaskCase{"SecondEntry", "[spnd_peripheral]\nconservation = WiFi1 USB\nconservation = USB SD\n", UNNAMED_BITS | PERIPH_USB, 0xff},
		// An indented entry is a continuation of the one above, not an entry.
		MaskCase{"IndentedEntry", "[spnd_peripheral]\nconservation = WiFi1\n  standby = USB\n", UNNAMED_BITS, 0xff},
		MaskCase{"Empty", "[spnd_peripheral]\nconservation =\n", UNNAMED_BITS, 0xff}),
	RowName());

TEST_F(ConfigFileTest, UndefinedPeripheralEntryIsRefusedAndReadingGoesOn)
{
	parse("[spnd_peripheral]\nactive = WiFi1\nstandby = USB\n");
	EXPECT_EQ("Undefined suspend peripheral active in configuration\n", err());
	EXPECT_EQ(2, result);  // the line refused
	EXPECT_EQ(0u, ctl.conf.spnd_peripheral[MODE_ACTIVE].bits());
	EXPECT_EQ(UNNAMED_BITS | PERIPH_USB, ctl.conf.spnd_peripheral[MODE_STANDBY].bits());
}

struct GovernorEntryCase {
	const char* name;
	const char* text;
	const char* governor;
};

void PrintTo(const GovernorEntryCase& c, std::ostream* os)
{
	*os << c.name;
}

class GovernorEntryTest : public ConfigFileTest, public ::testing::WithParamInterface<GovernorEntryCase> {};

TEST_P(GovernorEntryTest, Governor)
{
	const GovernorEntryCase& c = GetParam();
	parse(c.text);
	EXPECT_EQ(c.governor, ctl.conf.governor) << c.text;
}

// inih starts an inline comment at a semicolon only after a blank, so performance;quiet stays
// whole. An empty value is stored as such, whereas a misspelt name, a section in another case or
// no section at all leaves the powersave that ctl began with.
INSTANTIATE_TEST_SUITE_P(Entries, GovernorEntryTest,
	::testing::Values(GovernorEntryCase{"Plain", "[conservation_mode]\ngovernor = ondemand\n", "ondemand"},
		GovernorEntryCase{"InlineComment", "[conservation_mode]\ngovernor = performance ; quiet\n", "performance"},
		GovernorEntryCase{"SemicolonInWord", "[conservation_mode]\ngovernor = performance;quiet\n", "performance;quiet"},
		GovernorEntryCase{"HashInWord", "[conservation_mode]\ngovernor = on#demand\n", "on#demand"},
		GovernorEntryCase{"ColonSeparator", "[conservation_mode]\ngovernor : schedutil\n", "schedutil"},
		GovernorEntryCase{"EmptyValue", "[conservation_mode]\ngovernor =\n", ""},
		GovernorEntryCase{"MisspeltName", "[conservation_mode]\ngovemor = ondemand\n", "powersave"},
		GovernorEntryCase{"SectionCase", "[Conservation_mode]\ngovernor = ondemand\n", "powersave"},
		GovernorEntryCase{"NoSection", "governor = ondemand\n", "powersave"},
		GovernorEntryCase{"CommentedOut", "[conservation_mode]\n; governor = ondemand\n# governor = ondemand\n",
			"powersave"},
		GovernorEntryCase{"ByteOrderMark", "\xEF\xBB\xBF[conservation_mode]\ngovernor = ondemand\n", "ondemand"},
		GovernorEntryCase{"CrLf", "[conservation_mode]\r\ngovernor = ondemand\r\n", "ondemand"},
		GovernorEntryCase{"TextAfterSection", "[conservation_mode] trailing text\n  \ngovernor = ondemand\n", "ondemand"}),
	RowName());

TEST_F(ConfigFileTest, LongGovernorIsCutToTheField)
{
	parse("[conservation_mode]\ngovernor = " + std::string(300, 'g') + "\n");
	// The line itself is cut first, 11 of its characters "governor = ".
	EXPECT_EQ(std::string(conf_line_max() - 11, 'g'), ctl.conf.governor);
	EXPECT_LT(ctl.conf.governor.size(), static_cast<size_t>(PWR_BUF));
}

TEST_F(ConfigFileTest, LinesAreCutAtTheLimitAndTheRestIsANewLine)
{
	const std::string first(conf_line_max() - 4, 'a');  // and "u = "
	parse("[spnd_systemd]\nu = " + first + "v = second.service\nw = " + std::string(first.size(), 'b') + "\n");
	EXPECT_EQ((std::vector<std::string>{first, "second.service", std::string(first.size(), 'b')}), units());
}

// A configuration line longer than inih takes: `text` below the
// [spnd_systemd] header, the units it comes to, and the lines of the file
// warned of, each once.
struct LongLineCase {
	const char* name;
	std::string text;
	std::vector<std::string> units;
	std::vector<int> warned;
};

void PrintTo(const LongLineCase& c, std::ostream* os)
{
	*os << c.name;
}

class LongLineTest : public ConfigFileTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLineTest, IsWarnedOfOnceWithItsLineAndItsRestIsReadAsALine)
{
	const LongLineCase& c = GetParam();
	parse("[spnd_systemd]\n" + c.text);
	std::string warnings;
	for (const int line : c.warned)
		warnings += "Warning: " + file + ":" + std::to_string(line) + ": longer than " +
			std::to_string(conf_line_max()) + " characters; the rest is read as a line of its own\n";
	EXPECT_EQ(warnings, err());
	EXPECT_EQ(c.units, units());
}

// The rows, measured from the limit: `full` is an entry of exactly as many
// characters as a line takes, `kept` the unit it stores.
std::vector<LongLineCase> long_line_cases()
{
	const size_t limit = static_cast<size_t>(conf_line_max());
	const std::string kept(limit - 4, 'a');
	const std::string full = "u = " + kept;
	const std::string next = "v = next.service\n";
	return {
		{"AtTheLimit", full + "\n" + next, {kept, "next.service"}, {}},
		{"AtTheLimitWithCrLf", full + "\r\n" + next, {kept, "next.service"}, {}},
		{"AtTheLimitUnended", full, {kept}, {}},
		{"OneOver", full + "b\n" + next, {kept, "next.service"}, {2}},
		{"OneOverWithCrLf", full + "b\r\n" + next, {kept, "next.service"}, {2}},
		{"OneOverUnended", full + "b", {kept}, {2}},
		// Four pieces, three of them read as malformed lines; the lines
		// after it keep their numbers.
		{"OverSeveralPieces", full + std::string(2 * limit + 4, 'a') + "\n" + next + full + "b\nw = last.service\n",
			{kept, "next.service", kept, "last.service"}, {2, 4}},
		// A rest that starts with blanks continues the entry.
		{"RestContinuesTheEntry", full + "  b.service\n", {kept, "b.service"}, {2}},
		// A comment's rest is no comment.
		{"CommentsRestIsAnEntry", "; " + std::string(limit - 2, 'c') + "w = unasked.service\n", {"unasked.service"},
			{2}},
	};
}

INSTANTIATE_TEST_SUITE_P(Lines, LongLineTest, ::testing::ValuesIn(long_line_cases()), RowName());

TEST_F(ConfigFileTest, LedEntries)
{
	parse("[LED]\nleds = a b c\n");
	EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), leds());

	// The last entry wins, and releases the list it replaces.
	parse("[LED]\nleds = a b\nmore = c\n");
	EXPECT_EQ(std::vector<std::string>{"c"}, leds());

	parse("[LED]\nleds = a\nleds =\n");
	EXPECT_EQ(std::vector<std::string>{}, leds());

	// Clears what the earlier texts left, so the empty list below is this text's doing: [led]
	// differs in case and [ LED ] keeps its blanks, so neither is taken for the LED section.
	ctl = pwr_control{};
	parse("[led]\nleds = a\n[ LED ]\nleds = b\n");
	EXPECT_EQ(std::vector<std::string>{}, leds());
	EXPECT_EQ("", err());
}

TEST_F(ConfigFileTest, UnitsKeepFileOrderAndContinuationsAddUnits)
{
	// A value with a blank stays one entry here; unit_words() splits it when the entry is run or
	// queried. The indented line arrives as another entry of b.
	parse("[spnd_systemd]\na = one.service\nb = two words.service\n  three.service\n[other]\nc = x\n");
	EXPECT_EQ((std::vector<std::string>{"one.service", "two words.service", "three.service"}), units());
}

TEST_F(ConfigFileTest, A33rdUnitIsRefusedAndNeverStored)
{
	std::string text = "[spnd_systemd]\n";
	for (int i = 1; i <= 34; i++)
		text += "u = unit" + std::to_string(i) + ".service\n";
	parse(text);
	ASSERT_EQ(32u, ctl.conf.spnd_systemd.size());
	EXPECT_EQ("unit32.service", units().back());
	EXPECT_EQ(34, result);  // line of the first unit refused
	EXPECT_EQ("ERR: too many systemd units, unit33.service ignored (at most 32)\n"
		  "ERR: too many systemd units, unit34.service ignored (at most 32)\n",
		err());
}

// ---- the configuration in a whole run

class ConfigRunTest : public SimTest {};

TEST_F(ConfigRunTest, MissingOrUnreadableFileEndsTheRun)
{
	board.remove_file(SAMPLE_CONF_PATH);
	EXPECT_EQ(1, run({"info"}));
	EXPECT_EQ("ERR: No /etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf\n", err());
	EXPECT_EQ("", out());

	board.clear_effects();
	board.put_file(SAMPLE_CONF_PATH, SAMPLE_CONF);
	board.files[SAMPLE_CONF_PATH].open_errno = EACCES;
	// Even --help fails here, since the configuration is read before the command is acted on.
	EXPECT_EQ(1, run({"--help"}));
	EXPECT_EQ("ERR: failed to read configure /etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf\n", err());
	EXPECT_EQ("", out());
}

// A list of 100 LEDs on one line, as a person may well write it: the run
// names the file's line and goes on.
TEST_F(ConfigRunTest, ALineTooLongIsWarnedOfAndTheRunGoesOn)
{
	std::string leds = "leds =";
	for (int i = 1; i <= 100; i++)
		leds += " led" + std::to_string(i);
	configure("; the board's LEDs\n[LED]\n" + leds + "\n");
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ("Warning: /etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf:3: longer than 199 characters; "
		  "the rest is read as a line of its own\n",
		err());
	EXPECT_NE("", out());
}

TEST_F(ConfigRunTest, MalformedLinesDoNotStopTheRun)
{
	// Neither the line without a separator nor the unclosed [broken changes the section, so active
	// = x is still refused under spnd_peripheral and conservation = USB still takes effect.
	configure("[spnd_peripheral]\nthis line has no separator\n[broken\nactive = x\nconservation = USB\n");
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ("Undefined suspend peripheral active in configuration\n", err());
	EXPECT_NE(std::string::npos, out().find("Conservation mode:\n  USB \n"));
}

}  // namespace
}  // namespace qz::sim
