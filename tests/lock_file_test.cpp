// SPDX-License-Identifier: Apache-2.0
// The run lock file's text: the pid a holder writes, and what a waiter and a
// nested run take from it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rows.h"
#include "qz/lock_file.h"

namespace qz {
namespace {

struct PidCase {
	const char* name;
	std::string text;
	std::optional<pid_t> pid;  // what parse_pid() gives
	pid_t holder;              // what holder_in_lock_file() gives
};

class PidText : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidText, OnlyDigitsOfAPositivePidNameAHolder)
{
	const PidCase& c = GetParam();
	EXPECT_EQ(c.pid, parse_pid(c.text));
	EXPECT_EQ(c.holder, holder_in_lock_file(c.text));
}

INSTANTIATE_TEST_SUITE_P(Texts, PidText,
	::testing::Values(PidCase{"Plain", "4242", 4242, 4242}, PidCase{"AsWritten", "4242\n", std::nullopt, 4242},
		PidCase{"LeadingZeros", "004242", 4242, 4242}, PidCase{"Largest", "2147483647", 2147483647, 2147483647},
		PidCase{"TooLarge", "2147483648", std::nullopt, 0},
		PidCase{"ManyDigits", "99999999999999999999\n", std::nullopt, 0}, PidCase{"Zero", "0\n", std::nullopt, 0},
		PidCase{"Empty", "", std::nullopt, 0}, PidCase{"NewlineAlone", "\n", std::nullopt, 0},
		PidCase{"TwoNewlines", "4242\n\n", std::nullopt, 0}, PidCase{"Negative", "-7\n", std::nullopt, 0},
		PidCase{"Plus", "+7", std::nullopt, 0}, PidCase{"LeadingBlank", " 7", std::nullopt, 0},
		PidCase{"TrailingBlank", "7 \n", std::nullopt, 0}, PidCase{"Letters", "12abc\n", std::nullopt, 0}),
	RowName());

TEST(LockFileText, HolderReadsBackThePidItWrote)
{
	EXPECT_EQ("4242\n", lock_file_text(4242));
	EXPECT_EQ(2147483647, holder_in_lock_file(lock_file_text(2147483647)));
}

}  // namespace
}  // namespace qz
