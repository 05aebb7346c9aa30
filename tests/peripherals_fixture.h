// SPDX-License-Identifier: Apache-2.0
// What the peripherals' tests share: the simulated HV-7210E with a record of
// noting hooks, and the board's own hooks under their functions' names.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

#include "journal.h"
#include "sim_fixture.h"
#include "qz/ethernet.h"
#include "qz/hv7210e.h"
#include "qz/peripherals.h"

namespace qz::sim {

inline const SocketCall INET_DGRAM = {AF_INET, SOCK_DGRAM, 0};

inline std::string gpio_value(const Board& b, int gpio)
{
	return b.read(GPIO + "/gpio" + std::to_string(gpio) + "/value");
}

// The board's own hooks, as start-up installs them, under the names of
// the functions behind them.
inline const pwr_control& hv7210e()
{
	static const pwr_control installed = [] {
		pwr_control c;
		pwr_install_hooks(&c);
		return c;
	}();
	return installed;
}
inline int qspi_attach() { return hv7210e().post_standby(); }
inline int qspi_detach() { return hv7210e().pre_standby(); }
inline int wifi_power_on() { return hv7210e().wifi_on(); }
inline int wifi_power_off() { return hv7210e().wifi_off(); }
inline int usb_power_on() { return hv7210e().usb_on(); }
inline int usb_power_off() { return hv7210e().usb_off(); }
inline int sd_host_attach() { return hv7210e().sd_on(); }
inline int sd_host_detach() { return hv7210e().sd_off(); }

inline Board& the_board()
{
	return dynamic_cast<Board&>(platform());
}

// Hooks that only leave a mark and succeed (a test that needs one to fail
// uses the board's own hook).
inline int noted_hook(const char* name)
{
	the_board().note(std::string("hook ") + name);
	return 0;
}
inline int hook_wifi_on() { return noted_hook("wifi_on"); }
inline int hook_wifi_off() { return noted_hook("wifi_off"); }
inline int hook_usb_on() { return noted_hook("usb_on"); }
inline int hook_usb_off() { return noted_hook("usb_off"); }
inline int hook_sd_on() { return noted_hook("sd_on"); }
inline int hook_sd_off() { return noted_hook("sd_off"); }

// A record with the noting hooks, the LED list "status wwan" and the seven
// peripherals that `sequence()` spells out in the Conservation mask.
struct HookedControl {
	pwr_control ctl;

	HookedControl()
	{
		ctl.conf.spnd_peripheral[MODE_CONSERVATION] = PeriphSet(PERIPH_WIFI1 | PERIPH_CELLULAR1 | PERIPH_LAN1 |
			PERIPH_LAN2 | PERIPH_USB | PERIPH_SD | PERIPH_LED);
		ctl.wifi_on = hook_wifi_on;
		ctl.wifi_off = hook_wifi_off;
		ctl.usb_on = hook_usb_on;
		ctl.usb_off = hook_usb_off;
		ctl.sd_on = hook_sd_on;
		ctl.sd_off = hook_sd_off;
		leds({"status", "wwan"});
	}

	void leds(Lines names) { ctl.conf.spnd_leds = std::move(names); }
};

class PeripheralsTest : public SimTest {
protected:
	HookedControl control;
	pwr_control* ctl = &control.ctl;

	// pwr_peripherals on a mode's mask, when the test reads its effects
	// rather than its result.
	void switch_mode(Mode mode, Power power) { static_cast<void>(pwr_peripherals(ctl, mode, power)); }

	// pwr_peripherals with the one peripheral in the mask.
	void switch_one(Periph periph, Power power)
	{
		ctl->conf.spnd_peripheral[MODE_CONSERVATION] = periph;
		switch_mode(MODE_CONSERVATION, power);
	}
};

}  // namespace qz::sim
