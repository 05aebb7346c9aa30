// SPDX-License-Identifier: Apache-2.0
// One whole run of the utility, in this process, on the installed
// platform: what the tests, the fuzz targets and qz-pwr-mgmt-sim drive.
#include "run_main.h"

#include "board.h"
#include "qz/platform.h"
#include "qz/startup.h"

namespace qz::sim {

int run_main(std::vector<std::string> args)
{
	std::vector<char*> argv;
	argv.reserve(args.size() + 1);
	for (std::string& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	try {
		return pwr_main(static_cast<int>(args.size()), argv.data());
	} catch (const Killed& killed) {
		// The process is gone: what it held is closed, nothing else runs.
		if (auto* board = dynamic_cast<Board*>(&platform()))
			board->process_died();
		return 128 + killed.signal;
	}
}

}  // namespace qz::sim
