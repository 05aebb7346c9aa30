// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "qz/context.h"
#include "rows.h"
#include "sim_fixture.h"

namespace qz {
namespace {

// Checks the lookups that the rest of the program leans on: a mode's name and a governor's text
// turned into a mode, a command word led to its handler, and the fixed tables. The name and
// command tests walk rows of cases, one test per row. The table tests also compare the peripheral
// tokens with the sample configuration, the JSON schema and the stock report, so a token changed
// in one place alone fails here. Just the command rows run the utility on the simulated board; the
// others call functions or read tables and files.
struct ModeNameCase {
	const char* name;
	const char* text;
	Mode mode;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the row type's
// namespace. A failure then shows the row's name in place of its raw bytes.
void PrintTo(const ModeNameCase& c, std::ostream* os)
{
	*os << c.name;
}

class ModeFromName : public ::testing::TestWithParam<ModeNameCase> {};

TEST_P(ModeFromName, ExactCaseSensitiveNames)
{
	const ModeNameCase& c = GetParam();
	EXPECT_EQ(c.mode, mode_from_name(c.text)) << "'" << c.text << "'";
}

// The refused rows each differ from a real name in one respect: a capital, a missing last letter
// or a blank after it. All of them give MODE_NONE, as the empty text does.
INSTANTIATE_TEST_SUITE_P(Names, ModeFromName,
	::testing::Values(ModeNameCase{"Active", "active", MODE_ACTIVE},
		ModeNameCase{"Conservation", "conservation", MODE_CONSERVATION},
		ModeNameCase{"Standby", "standby", MODE_STANDBY}, ModeNameCase{"Capitalised", "Active", MODE_NONE},
		ModeNameCase{"UpperCase", "STANDBY", MODE_NONE}, ModeNameCase{"Prefix", "activ", MODE_NONE},
		ModeNameCase{"TrailingBlank", "active ", MODE_NONE}, ModeNameCase{"Empty", "", MODE_NONE}),
	RowName());

// Each command word reaches its own handler.
struct CommandCase {
	const char* name;
	std::vector<std::string> args;
	int status;
	// Compared with just as many characters of the output, so an empty text here accepts any
	// output.
	const char* out_starts;
	const char* err;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
	*os << c.name;
}

// The fixture takes WithParamInterface because SimTest already brings the Test base; TestWithParam
// would add a second one.
class CommandWord : public sim::SimTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandWord, ReachesItsHandler)
{
	const CommandCase& c = GetParam();
	EXPECT_EQ(c.status, run(c.args));
	EXPECT_EQ(c.out_starts, out().substr(0, std::string(c.out_starts).size()));
	EXPECT_EQ(c.err, err());
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandWord,
	::testing::Values(CommandCase{"Info", {"info"}, 0, "Current Power Mode:\n", ""},
		CommandCase{"Set", {"set"}, 255, "", "Please describe desired power mode\n"},
		CommandCase{"Wakeupctl", {"wakeupctl"}, 0, "NAME  STATE\n", ""}),
	RowName());

TEST(Tables, WakeupSourcesOfTheBoard)
{
	// Asserted, not expected, so that a shorter table ends the test before the indexes below run
	// past its end.
	ASSERT_EQ(3u, WAKEUP_SOURCE_CNT);
	EXPECT_STREQ("RTC0", WAKEUP_SOURCES[0].name);
	EXPECT_STREQ("/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068", WAKEUP_SOURCES[0].path);
	EXPECT_STREQ("LAN1", WAKEUP_SOURCES[1].name);
	EXPECT_STREQ("/sys/devices/platform/lan-wakeup1", WAKEUP_SOURCES[1].path);
	EXPECT_STREQ("LAN2", WAKEUP_SOURCES[2].name);
	EXPECT_STREQ("/sys/devices/platform/lan-wakeup2", WAKEUP_SOURCES[2].path);
}

TEST(Tables, PeripheralBitsTokensAndNames)
{
	uint32_t bits = 0;
	for (const PeriphDesc& p : PERIPH_TABLE) {
		EXPECT_EQ(0u, bits & p.bit) << p.token;
		// A bit larger than all earlier bits together lies above each of them: after 1 and 2 the
		// sum is 3, and 4 passes.
		EXPECT_GT(p.bit, bits) << "bits in ascending order";
		bits |= p.bit;
	}
	// Adding 1 to an unbroken run of low bits clears them all: 7 & 8 is 0. With a gap, 5 & 6
	// leaves 4.
	EXPECT_EQ(0u, bits & (bits + 1)) << "bits from the lowest up, none skipped";
	const std::string tokens = sim::table_words(false);

	// The tokens as the shipped configuration's comment and the report's
	// schema document them.
	std::istringstream conf(sim::SAMPLE_CONF);
	std::string line;
	// Stops at the line that announces the tokens; if there is none, the text runs out and the
	// next getline fails with its message.
	while (std::getline(conf, line) && line.find("from the tokens") == std::string::npos) {
	}
	ASSERT_TRUE(std::getline(conf, line)) << "no list of tokens in the configuration's comment";
	// Drops the comment sign in the first column. The line must not be empty, or substr(1) throws.
	std::istringstream listed(line.substr(1));
	std::string documented;
	for (std::string word; listed >> word;)
		documented += word + " ";
	EXPECT_EQ(documented, tokens);
	std::ifstream schema_file(QZ_SCHEMA_DIR "/info.schema.json");
	const nlohmann::json schema = nlohmann::json::parse(schema_file);
	std::string in_schema;
	// A missing key makes at() throw, which fails the test. Order counts too, since the joined
	// words are compared as one string.
	for (const auto& token : schema.at("$defs").at("peripherals").at("items").at("enum"))
		in_schema += token.get<std::string>() + " ";
	EXPECT_EQ(in_schema, tokens);

	// Each name as the stock report shows it: the stock configuration
	// switches every peripheral off in one mode or the other.
	const std::string report = sim::stock_text("info.txt");
	// The blanks on both sides keep a name from matching inside a longer word.
	for (const PeriphDesc& p : PERIPH_TABLE)
		EXPECT_NE(std::string::npos, report.find(std::string(" ") + p.display + " ")) << p.display;
}

// Start-up's probe and the board a rollback leaves read the governor the
// same way: a prefix test, so text after "performance" is still Active.
TEST(Modes, OneRuleTurnsAGovernorIntoAMode)
{
	const std::pair<const char*, uint32_t> cases[] = {
		{"performance", MODE_ACTIVE},
		{"performance-plus", MODE_ACTIVE},
		{"powersave", MODE_CONSERVATION},
		{"Performance", MODE_CONSERVATION},
		{" performance", MODE_CONSERVATION},
		{"", MODE_CONSERVATION},
	};
	for (const auto& [governor, mode] : cases)
		EXPECT_EQ(mode, mode_of_governor(governor)) << '"' << governor << '"';
}

}  // namespace
}  // namespace qz
