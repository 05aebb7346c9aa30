// SPDX-License-Identifier: Apache-2.0
// The HV-7210E: its peripherals as the sequencer switches them, its wake-up
// sources, and the board hooks made of the generic steps over the board's wiring
// (qz/hv7210e.h).
#include "qz/hv7210e.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "qz/board_steps.h"
#include "qz/context.h"
#include "qz/peripherals.h"
#include "qz/platform.h"

namespace qz {

namespace {

constexpr PeriphDesc PERIPHERALS[] = {
	{PERIPH_WIFI1, "WiFi1", "WiFi1", "wifi", "WiFi1", Presence::tool_status, SwitchBy::hooks, &pwr_control::wifi_on,
		&pwr_control::wifi_off, "WiFi"},
	{PERIPH_CELLULAR1, "Cellular1", "Cellular1", "cellular", "Cellular1", Presence::tool_status,
		SwitchBy::tool_power},
	{PERIPH_LAN1, "LAN1", "LAN1", "ethernet", "LAN1", Presence::tool_enabled, SwitchBy::phy},
	{PERIPH_LAN2, "LAN2", "LAN2", "ethernet", "LAN2", Presence::tool_enabled, SwitchBy::phy},
	{PERIPH_USB, "USB", "USB", "disk", "USB", Presence::tool_enabled, SwitchBy::hooks, &pwr_control::usb_on,
		&pwr_control::usb_off, "USB"},
	{PERIPH_SD, "SD", "SD", "disk", "SD", Presence::tool_enabled, SwitchBy::hooks, &pwr_control::sd_on,
		&pwr_control::sd_off, "SD"},
	{PERIPH_LED, "LED", "LEDs", nullptr, nullptr, Presence::always, SwitchBy::leds},
};

constexpr int WIFI_GPIOS[] = {HV7210E_WIFI_GPIOS};
constexpr int USB_GPIOS[] = {HV7210E_USB_GPIOS};
constexpr PlatformHost QSPI_HOST = {HV7210E_QSPI_HOST, HV7210E_QSPI_DRIVER};
constexpr PlatformHost WIFI_HOST = {HV7210E_WIFI_HOST, HV7210E_MMC_DRIVER};
constexpr PlatformHost SD_HOST = {HV7210E_SD_HOST, HV7210E_MMC_DRIVER};
constexpr const char* QSPI_MODULE = HV7210E_QSPI_MODULE;
constexpr const char* WIFI_MODULES[] = {HV7210E_WIFI_MODULES};
constexpr const char* WIFI_INTERFACES[] = {HV7210E_WIFI_INTERFACES};

void settle(useconds_t microseconds)
{
	platform().usleep(microseconds);
}

// The board hooks: 0, or the failing step's -errno after its message.
int qspi_attach()
{
	if (const int r = load_module(QSPI_MODULE); r < 0) {
		fprintf(platform().err(), "Failed to probe %s module.\n", QSPI_MODULE);
		return r;
	}
	return driver_bind(QSPI_HOST);
}

int qspi_detach()
{
	if (const int r = unload_module(QSPI_MODULE); r < 0) {
		fprintf(platform().err(), "Failed to remove %s module.\n", QSPI_MODULE);
		return r;
	}
	return driver_unbind(QSPI_HOST);
}

// Supply lines, host, then the modules in load order, each step settled
// before the next.
int wifi_power_on()
{
	for (int gpio : WIFI_GPIOS) {
		if (const int r = gpio_set_output(gpio, Power::on); r < 0)
			return r;
		settle(HV7210E_WIFI_SETTLE_US);
	}
	if (const int r = driver_bind(WIFI_HOST); r < 0)
		return r;
	for (const char* module : WIFI_MODULES) {
		settle(HV7210E_WIFI_SETTLE_US);
		if (const int r = load_module(module); r < 0) {
			fprintf(platform().err(), "Failed to load WiFi %s module.\n", module);
			return r;
		}
	}
	return 0;
}

// The way up in reverse, after the interfaces go down before their driver
// goes away.  Every module and host step still runs after a refused one,
// so as much as can be is off; a refusal fails the whole switch, with the
// first refusal's error.
int wifi_power_off()
{
	FILE* out = platform().out();
	if (const int r = interfaces_down(WIFI_INTERFACES); r < 0)
		return r;
	int refused = 0;
	for (auto module = std::rbegin(WIFI_MODULES); module != std::rend(WIFI_MODULES); ++module) {
		if (const int r = unload_module(*module); r < 0) {
			fprintf(out, "Warning: Failed to remove WiFi %s module.\n", *module);
			refused = refused ? refused : r;
		}
		settle(HV7210E_WIFI_SETTLE_US);
	}
	if (const int r = driver_unbind(WIFI_HOST); r < 0) {
		fprintf(out, "Warning: Failed to remove WiFi MMC2 Host.\n");
		refused = refused ? refused : r;
	}
	for (auto gpio = std::rbegin(WIFI_GPIOS); gpio != std::rend(WIFI_GPIOS); ++gpio) {
		settle(HV7210E_WIFI_SETTLE_US);
		if (const int r = gpio_set_output(*gpio, Power::off); r < 0)
			return r;
	}
	return refused;
}

// The hub's reset line first and last: it settles before the port
// supplies follow it up, and after they went down.
int usb_power_on()
{
	for (size_t i = 0; i < std::size(USB_GPIOS); i++) {
		if (const int r = gpio_set_output(USB_GPIOS[i], Power::on); r < 0)
			return r;
		if (i == 0)
			settle(HV7210E_USB_SETTLE_US);
	}
	return 0;
}

int usb_power_off()
{
	for (size_t i = std::size(USB_GPIOS); i-- > 0;) {
		if (i == 0)
			settle(HV7210E_USB_SETTLE_US);
		if (const int r = gpio_set_output(USB_GPIOS[i], Power::off); r < 0)
			return r;
	}
	return 0;
}

int sd_host_switch(Power power)
{
	if (const int r = driver_exists(SD_HOST); r < 0) {
		fprintf(platform().err(), "ERR: SD host doesn't exist\n");
		return r;
	}
	return power == Power::on ? driver_bind(SD_HOST) : driver_unbind(SD_HOST);
}

int sd_host_attach()
{
	return sd_host_switch(Power::on);
}

int sd_host_detach()
{
	return sd_host_switch(Power::off);
}

}  // namespace

const std::span<const PeriphDesc> PERIPH_TABLE{PERIPHERALS};

const wakeup_src WAKEUP_SOURCES[WAKEUP_SOURCE_CNT] = {
	{"RTC0", "/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068", false},
	{"LAN1", "/sys/devices/platform/lan-wakeup1", false},
	{"LAN2", "/sys/devices/platform/lan-wakeup2", false},
};

void pwr_install_hooks(pwr_control* ctl)
{
	ctl->post_standby = qspi_attach;
	ctl->pre_standby = qspi_detach;
	ctl->wifi_on = wifi_power_on;
	ctl->wifi_off = wifi_power_off;
	ctl->usb_on = usb_power_on;
	ctl->usb_off = usb_power_off;
	ctl->sd_on = sd_host_attach;
	ctl->sd_off = sd_host_detach;
}

}  // namespace qz
