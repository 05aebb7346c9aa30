// SPDX-License-Identifier: Apache-2.0
// The end of a run on the real platform: standard output that could not be
// written is an error of the run, unless its reader went away.
#include "qz/startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform_linux_fixture.h"
#include "qz/platform.h"
#include "rows.h"

using namespace qz::test;

namespace {

// util-linux's close_stdout: output that could not be written is an error
// of the run, unless its reader went away.
struct CloseStdoutCase {
	const char* name;
	const char* target;  // where standard output goes; "" for a pipe nobody reads
	int status;          // the run's own status
	int expected;
	const char* message;
};

void PrintTo(const CloseStdoutCase& c, std::ostream* os)
{
	*os << c.name;
}

class CloseStdoutTest : public PlatformLinux, public ::testing::WithParamInterface<CloseStdoutCase> {};

TEST_P(CloseStdoutTest, LostOutputIsAWriteError)
{
	SKIP_UNDER_USER_EMULATOR();
	const CloseStdoutCase& c = GetParam();
	const std::string err_file = path("err");
	EXPECT_EQ(c.expected, in_child([&c, &err_file]() {
		const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int out = -1;
		if (*c.target) {
			out = ::open(c.target, O_WRONLY);
		} else {
			int fds[2];
			if (pipe(fds) != 0)
				return 90;
			::close(fds[0]);
			out = fds[1];
		}
		if (err < 0 || out < 0 || dup2(err, 2) != 2 || dup2(out, 1) != 1 || qz::prepare_process() != 0)
			return 91;
		qz::set_platform(&qz::real_platform());
		std::fputs("Current Power Mode:\n  Active\n", stdout);
		return qz::pwr_close_stdout(c.status);
	}));
	EXPECT_EQ(c.message, read_file(err_file));
}

INSTANTIATE_TEST_SUITE_P(Outputs, CloseStdoutTest,
	::testing::Values(
		CloseStdoutCase{"FullDisk", "/dev/full", 0, 1, "qz-pwr-mgmt: write error: No space left on device\n"},
		CloseStdoutCase{"FullDiskAfterAFailure", "/dev/full", 255, 255,
			"qz-pwr-mgmt: write error: No space left on device\n"},
		CloseStdoutCase{"Written", "/dev/null", 0, 0, ""},
		CloseStdoutCase{"ReaderGone", "", 0, 0, ""}),
	qz::RowName());

}  // namespace
