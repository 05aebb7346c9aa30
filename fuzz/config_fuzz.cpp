// SPDX-License-Identifier: Apache-2.0
// Configuration text, read as a run reads it (the board's inih, its lines
// cut and warned of), into a context record.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "qz/config.h"
#include "qz/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static qz::sim::Board board;
	const qz::sim::ScopedPlatform installed(board);
	board.clear_effects();

	FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
	if (!f)
		return 0;
	qz::pwr_control ctl;
	qz::conf_read("fuzz.conf", f, &ctl);
	fclose(f);

	// Whatever the text, the record keeps its bounds.
	if (ctl.conf.spnd_systemd.size() > qz::PWR_SYSTEMD_MAX || !ctl.conf.spnd_peripheral[qz::MODE_ACTIVE].empty())
		__builtin_trap();
	return 0;
}
