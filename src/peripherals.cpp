// SPDX-License-Identifier: Apache-2.0
// The sequencer that switches a set of peripherals, each as its row of the
// board's table says: found through the interface manager, switched by the
// board hooks, the tool, the Ethernet PHY or the LED list.
#include "qz/peripherals.h"

#include <cassert>
#include <cstdio>
#include <string>

#include "qz/ethernet.h"
#include "qz/helpers.h"
#include "qz/interface_tool.h"
#include "qz/platform.h"
#include "qz/printable.h"

namespace qz {

namespace {

// What one peripheral's switch came to, beside 0 (switched) and -errno
// (not switched: the board's hook failed on a refused GPIO, bind or module
// operation; the tool or the PHY refused).
enum : int {
	ABSENT = 1,   // not there to switch
	STOPPED = 2,  // `found` asked to stop before it was switched
};

// WiFi, USB and SD: the chosen hook's result, or a warning when the board
// has none.
int call_hook(const pwr_control& ctl, const PeriphDesc& row, Power power)
{
	const board_hook hook = ctl.*(power == Power::on ? row.on : row.off);
	if (hook)
		return hook();
	fprintf(platform().out(), "Warning: No power %s %s operation!\n", power_word(power), row.hook_label);
	return 0;
}

int tool_power(const PeriphDesc& row, Power power)
{
	if (run_cmd({INTERFACE_TOOL, row.tool_kind, row.tool_name, "set_power", power_word(power)}) != 0) {
		fprintf(platform().err(), "Failed to power %s %s.\n", row.tool_kind, row.tool_name);
		return -EIO;
	}
	return 0;
}

int switch_leds(const pwr_config& conf, Power power)
{
	// No LED list means no LED to switch.
	for (const std::string& led : conf.spnd_leds)
		if (run_cmd({INTERFACE_TOOL, "led", led, "set_state", power_word(power)}) != 0) {
			fprintf(platform().err(), "Failed to power LED %s.\n", printable(led).c_str());
			return -EIO;
		}
	return 0;
}

// One peripheral: asked for, then `found`, then switched.
int switch_one(pwr_control* ctl, const PeriphDesc& row, Power power, const std::function<int()>& found)
{
	ToolAnswer answer;
	switch (row.presence) {
	case Presence::always:
		break;
	case Presence::tool_status:
		if (!tool_has(row.tool_kind, row.tool_name))
			return ABSENT;
		break;
	case Presence::tool_enabled:
		answer = ask_tool(row.tool_kind, row.tool_name);
		if (!usable(answer))
			return ABSENT;
		break;
	}
	if (found() != 0)
		return STOPPED;
	switch (row.by) {
	case SwitchBy::hooks:
		return call_hook(*ctl, row, power);
	case SwitchBy::tool_power:
		return tool_power(row, power);
	case SwitchBy::phy:
		return lan_phy_power(answer, power);
	case SwitchBy::leds:
		return switch_leds(ctl->conf, power);
	}
	return -EINVAL;
}

}  // namespace

int pwr_switch_peripherals(pwr_control* ctl, PeriphSet set, Power power, const std::function<int(Periph)>& found,
	PeriphSet must_find)
{
	assert(ctl);
	int result = 0;
	int stopped = 0;  // what `found` gave
	// Bit order both ways: the hardware needs no particular undo order, and
	// one order keeps the journal of a switch predictable.
	for (const PeriphDesc& row : PERIPH_TABLE) {
		if (!set.has(row.bit))
			continue;
		const int r = switch_one(ctl, row, power, [&] { return stopped = found ? found(row.bit) : 0; });
		if (r == STOPPED)
			return stopped;
		// A device that must be there (one a transition switched off) but
		// is not found was not switched back.
		if (r < 0 || (r == ABSENT && must_find.has(row.bit))) {
			fprintf(platform().err(), "Failed to switch %s %s.\n", power_word(power), row.display);
			result = -EIO;
		}
	}
	return result;
}

int pwr_peripherals(pwr_control* ctl, Mode mode, Power power)
{
	return pwr_switch_peripherals(ctl, ctl->conf.spnd_peripheral[mode], power, nullptr);
}

}  // namespace qz
