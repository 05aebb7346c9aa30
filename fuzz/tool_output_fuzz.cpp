// SPDX-License-Identifier: Apache-2.0
// What the board's tools print, parsed by the utility: the model line, the
// interface manager's properties and interface names.  The first byte picks
// a tool and a command; the rest is that tool's output.
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "run_main.h"
#include "qz/context.h"

namespace {

struct Target {
	const char* command_line;  // whose output the data replaces
	std::vector<std::string> args;
};

const Target TARGETS[] = {
	{"/usr/bin/qz-ver -s", {"info"}},
	{"/usr/bin/qz-interface-mgmt ethernet LAN1", {"wakeupctl"}},
	{"/usr/bin/qz-interface-mgmt ethernet LAN1", {"set", "--mode", "standby", "--dry-run", "--seconds", "60"}},
	{"/usr/bin/qz-interface-mgmt disk USB", {"set", "--mode", "conservation"}},
	{"/usr/bin/qz-interface-mgmt disk SD", {"set", "--mode", "conservation"}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	const Target& t = TARGETS[data[0] % (sizeof(TARGETS) / sizeof(TARGETS[0]))];

	qz::sim::Board board;
	const qz::sim::ScopedPlatform installed(board);
	board.command_prints(t.command_line, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
	// The LAN ports' PHYs and WoL apply to every interface name the tool
	// may print.
	std::vector<std::string> args = t.args;
	args.insert(args.begin(), "qz-pwr-mgmt");
	const int status = qz::sim::run_main(std::move(args));
	if (status < 0 || status > 255 || !board.open_handles().empty())
		__builtin_trap();
	return 0;
}
