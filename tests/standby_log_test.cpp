// SPDX-License-Identifier: Apache-2.0
// Keeping the last Standby cycle: kept after a sleep, never the cycle's
// failure, and nothing kept by a dry run.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "standby_fixture.h"
#include "qz/standby_log.h"

namespace qz::sim {
namespace {

// Keeping the cycle is never the cycle's failure: a directory that refuses
// the file is a warning, a board without the package's directory keeps
// nothing and says nothing; a dry run measures and keeps nothing.
struct KeepCase {
	const char* name;
	std::vector<std::string> extra;
	std::function<void(Board&)> setup;
	std::string err;
	bool kept;
};

void PrintTo(const KeepCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyKeepTest : public StandbyTest, public ::testing::WithParamInterface<KeepCase> {};

const std::string LAST = PATH_LAST_STANDBY;

const KeepCase KEEP_CASES[] = {
	{"Kept", {"--seconds", "60"}, [](Board& b) { b.dirs.insert(PATH_STATE_DIR); }, "", true},
	{"NoDirectory", {"--seconds", "60"}, [](Board&) {}, "", false},
	{"ReadOnly", {"--seconds", "60"},
		[](Board& b) {
			b.dirs.insert(PATH_STATE_DIR);
			b.read_only_dirs.insert(PATH_STATE_DIR);
		},
		"Warning: cannot keep " + LAST + ": Read-only file system\n"
		"Warning: cannot keep /var/lib/qz-pwr-mgmt/transitions.json: Read-only file system\n",
		false},
	{"DryRun", {"--dry-run", "--seconds", "60"}, [](Board& b) { b.dirs.insert(PATH_STATE_DIR); }, "", false},
};

TEST_P(StandbyKeepTest, NeverFailsTheCycle)
{
	const KeepCase& c = GetParam();
	c.setup(board);

	EXPECT_EQ(0, standby(c.extra));

	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.kept, board.exists(LAST));
	EXPECT_FALSE(board.exists(LAST + ".new"));
	EXPECT_EQ(c.extra[0] != "--dry-run", out().find("Woke up after") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keeping, StandbyKeepTest, ::testing::ValuesIn(KEEP_CASES),
	[](const ::testing::TestParamInfo<KeepCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
