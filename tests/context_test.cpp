// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#include "qz/context.h"
#include "rows.h"
#include "sim_fixture.h"

namespace qz {
namespace {

struct ModeNameCase {
	const char* name;
	const char* text;
	Mode mode;
};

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
	const char* out_starts;
	const char* err;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
	*os << c.name;
}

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
	std::string tokens, names;
	uint32_t bits = 0;
	for (const periph_desc& p : PERIPH_TABLE) {
		EXPECT_EQ(0u, bits & p.bit) << p.token;
		EXPECT_GT(p.bit, bits) << "bits in ascending order";
		bits |= p.bit;
		tokens += std::string(p.token) + " ";
		names += std::string(p.display) + " ";
	}
	EXPECT_EQ(0x7fu, bits);
	EXPECT_EQ("WiFi1 Cellular1 LAN1 LAN2 USB SD LED ", tokens);
	EXPECT_EQ("WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs ", names);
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
