// SPDX-License-Identifier: Apache-2.0
// The interface manager's answers as a LAN port's step reads them, proved on
// the simulated HV-7210E through lan_port_disabled: the query run, the result.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "journal.h"
#include "peripherals_fixture.h"
#include "sim_fixture.h"
#include "qz/ethernet.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

// ---- the interface manager tool: lan_port_disabled

struct PortCase {
	// Becomes the test's name suffix, so it must be unique in the table and hold only letters,
	// digits or underscores.
	const char* name;
	// Alters the stock board before the query; an empty lambda leaves it as it is.
	std::function<void(Board&)> setup;
	bool disabled;
	std::string err;
	Lines journal;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PortCase; without it a failing case prints as raw bytes.
void PrintTo(const PortCase& c, std::ostream* os)
{
	*os << c.name;
}

class PortTest : public PeripheralsTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, AbsentOrNotEnabledMeansDisabled)
{
	const PortCase& c = GetParam();
	c.setup(board);
	EXPECT_EQ(c.disabled, lan_port_disabled("LAN1"));
	EXPECT_EQ("", out());
	EXPECT_EQ(c.err, err());
	// Compared whole, so a second run of the tool fails the case even when the answer is right.
	EXPECT_EQ(c.journal, journal());
	// Holds for the failing queries too: no case may leave a handle open.
	EXPECT_EQ(Lines{}, board.open_handles());
}

const Lines PRESENCE_LAN1 = {"run qz-interface-mgmt ethernet LAN1"};
// One run of the tool answers presence and IO_STATE alike.
const Lines BOTH_QUERIES_LAN1 = PRESENCE_LAN1;

void io_state(Board& b, const std::string& state)
{
	b.devices["ethernet LAN1"].io_state = state;
}

// The match is on the start of the value and is case-sensitive: "enabled_by_bios" counts as
// enabled, "Enabled" does not. Every failure reads as disabled, but only a tool that cannot be run
// and an answer without IO_STATE print an error.
INSTANTIATE_TEST_SUITE_P(Table, PortTest,
	::testing::Values(PortCase{"PresentAndEnabled", [](Board&) {}, false, "", BOTH_QUERIES_LAN1},
		PortCase{"EnabledIsAPrefixTest", [](Board& b) { io_state(b, "enabled_by_bios"); }, false, "",
			BOTH_QUERIES_LAN1},
		PortCase{"ValueEndsAtTheNextEquals", [](Board& b) { io_state(b, "enabled=since boot"); }, false, "",
			BOTH_QUERIES_LAN1},
		PortCase{"Disabled", [](Board& b) { io_state(b, "disabled"); }, true, "", BOTH_QUERIES_LAN1},
		PortCase{"CapitalisedIsNotEnabled", [](Board& b) { io_state(b, "Enabled"); }, true, "", BOTH_QUERIES_LAN1},
		PortCase{"EmptyIoState", [](Board& b) { io_state(b, ""); }, true, "", BOTH_QUERIES_LAN1},
		// What the tool's presence query prints is discarded, errors too.
		PortCase{"NotPresent", [](Board& b) { b.devices["ethernet LAN1"].present = false; }, true, "",
			PRESENCE_LAN1},
		PortCase{"UnknownToTheTool", [](Board& b) { b.devices.erase("ethernet LAN1"); }, true, "", PRESENCE_LAN1},
		PortCase{"ToolMissing", [](Board& b) { b.remove_file(TOOL); }, true,
			"qz-pwr-mgmt: cannot run qz-interface-mgmt: No such file or directory\n", PRESENCE_LAN1},
		PortCase{"PresenceQueryKilled", [](Board& b) { b.fail_command("qz-interface-mgmt ethernet LAN1", -9); }, true,
			"", PRESENCE_LAN1},
		PortCase{"NoIoStateLine",
			[](Board& b) { b.command_prints("qz-interface-mgmt ethernet LAN1", "NAME=LAN1\nDEVICE_NAME=eth0\n"); }, true,
			"ERR: qz-interface-mgmt ethernet LAN1 printed no IO_STATE\n", BOTH_QUERIES_LAN1}),
	[](const auto& row) { return std::string(row.param.name); });

// The ports get opposite states, so an answer taken from the wrong port fails.
TEST_F(PeripheralsTest, SecondPortIsQueriedByItsName)
{
	board.devices["ethernet LAN2"].io_state = "disabled";
	EXPECT_TRUE(lan_port_disabled("LAN2"));
	EXPECT_FALSE(lan_port_disabled("LAN1"));
	// The outer parentheses keep the macro from splitting its argument at the comma inside the
	// braces.
	EXPECT_EQ((Lines{"run qz-interface-mgmt ethernet LAN2", "run qz-interface-mgmt ethernet LAN1"}), journal());
}

}  // namespace
}  // namespace qz::sim
