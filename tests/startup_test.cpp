// SPDX-License-Identifier: Apache-2.0
// One run as a whole, on the simulated board: syslog for the handler only,
// and runs in one process independent of each other.
#include <syslog.h>

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace qz::sim {
namespace {

class StartupTest : public SimTest {};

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
	board.put_file(LAN2_WAKEUP, "disabled\n");
	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("NAME  STATE\nRTC0  enabled\nLAN1  enabled\nLAN2  disabled\n", out());
	EXPECT_EQ("", err());
}

}  // namespace
}  // namespace qz::sim
