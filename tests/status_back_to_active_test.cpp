// SPDX-License-Identifier: Apache-2.0
// When the board comes back to Active by itself: Conservation's wake-up
// timer as the mode's record keeps it, in the three renderings of `info`.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_fixture.h"

namespace qz::sim {
namespace {

// The board's zone is an hour east of UTC, and in June on daylight time:
// the stock clock's 06:00:00 UTC is 08:00:00 there.
const char* const CEST = "CET-1CEST,M3.5.0,M10.5.0/3";
const std::string MODE_AND_BACK = "Current Power Mode:\n  Conservation\n"
				  "Back to Active: 2026-06-17 08:10:00, by the wake-up timer\n"
				  "Current CPU Frequency:";
const std::string MODE_ALONE = "Current Power Mode:\n  Conservation\nCurrent CPU Frequency:";
const std::string METRIC = "qz_pwr_mgmt_back_to_active_timestamp_seconds";

class BackToActiveTest : public SimTest {
protected:
	void SetUp() override { board.time_zone = CEST; }

	// info in each rendering: the text report's head, back_to_active of
	// the JSON, and the metric's line (empty without one); each run starts
	// only the model check.
	void expect_info(const std::string& head, const nlohmann::json& back, const std::string& metric)
	{
		board.clear_effects();
		ASSERT_EQ(0, run({"info"}));
		EXPECT_EQ(head, out().substr(0, head.size()));
		board.clear_effects();
		ASSERT_EQ(0, run({"info", "--json"}));
		EXPECT_EQ(back, nlohmann::json::parse(out()).at("back_to_active"));
		board.clear_effects();
		ASSERT_EQ(0, run({"info", "--prometheus"}));
		const std::string text = out();
		const size_t at = text.find("\n" + METRIC + " ");
		EXPECT_EQ(metric, at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1));
		EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, journal());
	}
};

TEST_F(BackToActiveTest, ShownWhileTheTimerIsPendingFromTheRecordAlone)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	expect_info(MODE_AND_BACK, "2026-06-17T08:10:00+02:00", METRIC + " 1781676600");
	// systemd's own view is not asked: a timer it no longer lists changes
	// nothing, the record says when.
	board.timers.clear();
	expect_info(MODE_AND_BACK, "2026-06-17T08:10:00+02:00", METRIC + " 1781676600");
	// Its time come, the timer is no longer pending.
	board.now += 600;
	expect_info(MODE_ALONE, nullptr, "");
}

TEST_F(BackToActiveTest, NotShownWithoutATimer)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation"}));
	expect_info(MODE_ALONE, nullptr, "");
	board.clear_effects();
	ASSERT_EQ(0, run({"set", "--mode", "active"}));
	expect_info("Current Power Mode:\n  Active\nCurrent CPU Frequency:", nullptr, "");
}

}  // namespace
}  // namespace qz::sim
