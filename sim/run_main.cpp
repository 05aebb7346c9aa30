// SPDX-License-Identifier: Apache-2.0
// One whole run of the utility, in this process, on the installed
// platform: what the tests, the fuzz targets and qz-pwr-mgmt-sim drive.
#include "run_main.h"

#include "qz/startup.h"

namespace qz::sim {

int run_main(std::vector<std::string> args)
{
	std::vector<char*> argv;
	argv.reserve(args.size() + 1);
	for (std::string& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return pwr_main(static_cast<int>(args.size()), argv.data());
}

}  // namespace qz::sim
