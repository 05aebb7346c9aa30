// SPDX-License-Identifier: Apache-2.0
// The model configuration: which governor Conservation uses, what each
// low-power mode switches off, the LEDs, and the systemd units to stop.
#include <cassert>
#include <cstring>
#include <string_view>

#include "qz/config.h"

#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/platform.h"
#include "qz/printable.h"

namespace qz {

namespace {

// inih's convention: non-zero when the entry was taken or ignored.
constexpr int ENTRY_OK = 1;
constexpr int ENTRY_REJECTED = 0;

int conf_peripheral(pwr_control* ctl, const char* name, const char* value)
{
	const Mode mode = mode_from_name(name);
	if (mode != MODE_CONSERVATION && mode != MODE_STANDBY) {
		fprintf(platform().err(), "Undefined suspend peripheral %s in configuration\n", printable(name).c_str());
		return ENTRY_REJECTED;
	}
	// The file can only take peripherals out of a mode's default "all":
	// every token missing from the value clears its bit.
	for (const periph_desc& p : PERIPH_TABLE)
		if (std::string_view(value).find(p.token) == std::string_view::npos)
			ctl->conf.spnd_peripheral[mode].remove(p.bit);
	return ENTRY_OK;
}

int conf_leds(pwr_control* ctl, const char* value)
{
	// The last LED entry wins.
	ctl->conf.spnd_leds = words_of(value);
	return ENTRY_OK;
}

int conf_unit(pwr_control* ctl, const char* value)
{
	std::vector<std::string>& units = ctl->conf.spnd_systemd;
	if (units.size() >= PWR_SYSTEMD_MAX) {
		fprintf(platform().err(), "ERR: too many systemd units, %s ignored (at most %d)\n", printable(value).c_str(),
			PWR_SYSTEMD_MAX);
		return ENTRY_REJECTED;
	}
	units.emplace_back(value);
	return ENTRY_OK;
}

}  // namespace

int conf_handler(void* user, const char* section, const char* name, const char* value)
{
	auto* ctl = static_cast<pwr_control*>(user);
	assert(ctl);

	if (strcmp(section, "conservation_mode") == 0) {
		if (strcmp(name, "governor") == 0)
			ctl->conf.governor = value;
		return ENTRY_OK;
	}
	if (strcmp(section, "spnd_peripheral") == 0)
		return conf_peripheral(ctl, name, value);
	if (strcmp(section, "LED") == 0)
		return conf_leds(ctl, value);
	if (strcmp(section, "spnd_systemd") == 0)
		return conf_unit(ctl, value);
	return ENTRY_REJECTED;
}

}  // namespace qz
