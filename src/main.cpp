// SPDX-License-Identifier: Apache-2.0
// qz-pwr-mgmt on the board: the real platform, then the run.
#include "qz/platform.h"
#include "qz/startup.h"

#include <cstdio>
#include <cstring>
#include <cerrno>

int main(int argc, char** argv)
{
	if (qz::prepare_process() != 0) {
		std::fprintf(stderr, "qz-pwr-mgmt: cannot prepare the standard streams: %s\n", std::strerror(errno));
		return 1;
	}
	qz::set_platform(&qz::real_platform());
	return qz::pwr_main(argc, argv);
}
