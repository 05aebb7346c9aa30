// SPDX-License-Identifier: Apache-2.0
// How programs are found and how one that cannot run is reported: the same
// on the board and on the simulated board.
#include "platform/program_lookup.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "qz/context.h"

namespace qz {

std::vector<std::string> program_dirs(const char* path_var)
{
	static constexpr const char* SYSTEM_DIRS[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
		"/usr/bin", "/sbin", "/bin"};
	std::vector<std::string> dirs;
	if (path_var) {
		std::string_view rest(path_var);
		for (;;) {
			const size_t colon = rest.find(':');
			const std::string_view dir = rest.substr(0, colon);
			dirs.emplace_back(dir.empty() ? "." : dir);
			if (colon == std::string_view::npos)
				break;
			rest.remove_prefix(colon + 1);
		}
	}
	for (const char* dir : SYSTEM_DIRS)
		if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
			dirs.emplace_back(dir);
	return dirs;
}

void print_cannot_run(FILE* err, const std::string& program, int error)
{
	std::fprintf(err, "%s: cannot run %s: %s\n", PROG_NAME, program.c_str(), std::strerror(error));
}

}  // namespace qz
