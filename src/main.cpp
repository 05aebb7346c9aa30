// SPDX-License-Identifier: Apache-2.0
// qz-pwr-mgmt on the board: the real platform, then the run.
#include "qz/platform.h"
#include "qz/startup.h"

int main(int argc, char** argv)
{
	qz::set_platform(&qz::real_platform());
	return qz::pwr_main(argc, argv);
}
