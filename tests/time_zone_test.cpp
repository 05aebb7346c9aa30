// SPDX-License-Identifier: Apache-2.0
// The simulated board's time zone answers as glibc does under TZ, without
// TZ: the rows the real platform is held to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "rows.h"
#include "sim_fixture.h"
#include "zone_rows.h"

namespace qz::sim {
namespace {

class ZoneTest : public ::testing::TestWithParam<ZoneRow> {};

TEST_P(ZoneTest, AnswersAsGlibc)
{
	const ZoneRow& row = GetParam();
	Zone zone;
	ASSERT_EQ("", zone.load(row.zone));
	EXPECT_EQ(row.expected, zone_row_result(zone, row));
}

INSTANTIATE_TEST_SUITE_P(Rows, ZoneTest, ::testing::ValuesIn(ZONE_ROWS), RowName());

TEST(ZoneLoad, RefusesWhatGlibcCouldNotRead)
{
	for (const char* tz : {"Nowhere/Atlantis", "C", "CET-1CEST,M3.5.0", "CET-1CEST,M13.1.0,M10.5.0", "../etc/passwd"}) {
		Zone zone;
		EXPECT_NE("", zone.load(tz)) << tz;
	}
}

// The board's zone is the board's: setting it leaves the process's TZ as it
// was, and a run reads the new one.
TEST_F(SimTest, BoardZoneLeavesTheProcessTzAlone)
{
	const char* before = std::getenv("TZ");
	const std::string had = before ? before : "<unset>";
	board.time_zone = "Asia/Tokyo";
	tm local{};
	ZoneNames names;
	ASSERT_EQ(0, board.local_zone().local_time(JUNE_17_0600, local, names));
	EXPECT_EQ(15, local.tm_hour);
	board.time_zone = "UTC0";
	ASSERT_EQ(0, board.local_zone().local_time(JUNE_17_0600, local, names));
	EXPECT_EQ(6, local.tm_hour);
	const char* after = std::getenv("TZ");
	EXPECT_EQ(had, after ? after : "<unset>");
}

}  // namespace
}  // namespace qz::sim
