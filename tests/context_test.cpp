#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qz/pwr.h"

namespace qz {
namespace {

TEST(ModeFromName, ExactCaseSensitiveNames)
{
	const struct {
		const char* text;
		uint32_t mode;
	} cases[] = {
		{"active", MODE_ACTIVE},
		{"conservation", MODE_CONSERVATION},
		{"standby", MODE_STANDBY},
		{"Active", MODE_NONE},
		{"STANDBY", MODE_NONE},
		{"activ", MODE_NONE},
		{"active ", MODE_NONE},
		{"", MODE_NONE},
	};
	for (const auto& c : cases)
		EXPECT_EQ(c.mode, mode_from_name(c.text)) << "'" << c.text << "'";
}

TEST(Tables, CommandsInDispatchOrder)
{
	ASSERT_EQ(3, PWR_COMMAND_CNT);
	EXPECT_STREQ("info", PWR_COMMANDS[0].name);
	EXPECT_EQ(&opm_info, PWR_COMMANDS[0].handler);
	EXPECT_STREQ("set", PWR_COMMANDS[1].name);
	EXPECT_EQ(&cmd_set, PWR_COMMANDS[1].handler);
	EXPECT_STREQ("wakeupctl", PWR_COMMANDS[2].name);
	EXPECT_EQ(&cmd_wakeupctl, PWR_COMMANDS[2].handler);
}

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

}  // namespace
}  // namespace qz
