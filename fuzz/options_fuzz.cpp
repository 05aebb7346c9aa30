// SPDX-License-Identifier: Apache-2.0
// An argument vector, NUL-separated, through a whole run on the simulated
// board: start-up, the option loop and whatever handler it selects.
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "run_main.h"
#include "qz/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::vector<std::string> args = {"qz-pwr-mgmt"};
	std::string word;
	for (size_t i = 0; i < size && args.size() < 64; i++) {
		if (data[i] == '\0') {
			args.push_back(word);
			word.clear();
		} else
			word += static_cast<char>(data[i]);
	}
	if (!word.empty())
		args.push_back(word);

	qz::sim::Board board;
	const qz::sim::ScopedPlatform installed(board);
	const int status = qz::sim::run_main(std::move(args));
	if (status < 0 || status > 255 || !board.open_handles().empty())
		__builtin_trap();
	return 0;
}
