// SPDX-License-Identifier: Apache-2.0
// The journal lines and output texts of the stock board's steps, one
// definition each, for the tests that expect them: the effects of switching
// WiFi, USB, SD, the cellular modem, the LAN PHYs and the LEDs, the
// sample configuration's units, and the user scripts.
#pragma once

#include <string>

#include "qz/context.h"
#include "sim_fixture.h"

namespace qz::sim {

inline const std::string GPIO = "/sys/class/gpio";
inline const std::string MMC = "/sys/bus/platform/drivers/sdhci-am654";
inline const std::string QSPI = "/sys/bus/platform/drivers/cadence-qspi";
inline const std::string TOOL = "/usr/bin/qz-interface-mgmt";

inline std::string direction(int gpio, const std::string& level)
{
	return "write " + GPIO + "/gpio" + std::to_string(gpio) + "/direction \"" + level + "\\n\"";
}
inline std::string bind_write(const std::string& driver, const std::string& device)
{
	return "write " + driver + "/bind \"" + device + "\\n\"";
}
inline std::string unbind_write(const std::string& driver, const std::string& device)
{
	return "write " + driver + "/unbind \"" + device + "\\n\"";
}
inline Lines flags_down(const std::string& iface)
{
	return {"ioctl SIOCGIFFLAGS " + iface + " -> flags 0x1043", "ioctl SIOCSIFFLAGS " + iface + " flags 0x1042"};
}

// The run lock, taken by every run that changes the board.
inline const std::string RUN_LOCKED = "lock /run/qz-pwr-mgmt.lock";
inline const std::string RUN_UNLOCKED = "unlock /run/qz-pwr-mgmt.lock";

// The user scripts, run through the shell.
inline const std::string SUSPEND_SCRIPT_RUN = std::string("run /bin/sh -c ") + PATH_SUSPEND_SCRIPT;
inline const std::string RESUME_SCRIPT_RUN = std::string("run /bin/sh -c ") + PATH_RESUME_SCRIPT;

// The sample configuration's units: which are running, asked once before
// Conservation or Standby; stopped in order, started in reverse.
inline const std::string UNITS_QUERY = "run systemctl is-active ModemManager.service avahi-daemon.service";
inline const Lines UNITS_STOP = {
	"run systemctl stop ModemManager.service",
	"run systemctl stop avahi-daemon.service",
};
inline const Lines UNITS_START = {
	"run systemctl start avahi-daemon.service",
	"run systemctl start ModemManager.service",
};
inline const std::string UNITS_STOP_OUT = "Stop ModemManager.service systemd.\nStop avahi-daemon.service systemd.\n";
inline const std::string UNITS_START_OUT = "Start avahi-daemon.service systemd.\nStart ModemManager.service systemd.\n";

// WiFi1: the hooks' own effects, and the sequencer's query before them.
inline const Lines WIFI_QUERY = {"run qz-interface-mgmt wifi WiFi1"};
inline const Lines WIFI_HOOK_ON = {
	direction(322, "high"),
	"usleep 10000",
	direction(323, "high"),
	"usleep 10000",
	bind_write(MMC, "fa20000.mmc"),
	"usleep 10000",
	"run modprobe mlan",
	"usleep 10000",
	"run modprobe moal",
};
inline const Lines WIFI_MODULES_OUT = {"run rmmod moal", "usleep 10000", "run rmmod mlan", "usleep 10000"};
inline const Lines WIFI_GPIOS_LOW = {"usleep 10000", direction(323, "low"), "usleep 10000", direction(322, "low")};
inline const Lines WIFI_HOOK_OFF = cat({flags_down("mlan0"), flags_down("p2p0"), flags_down("uap0"),
	WIFI_MODULES_OUT, {unbind_write(MMC, "fa20000.mmc")}, WIFI_GPIOS_LOW});
inline const Lines WIFI_ON = cat({WIFI_QUERY, WIFI_HOOK_ON});
inline const Lines WIFI_OFF = cat({WIFI_QUERY, WIFI_HOOK_OFF});

inline Lines cellular(const std::string& state)
{
	return {"run qz-interface-mgmt cellular Cellular1", "run qz-interface-mgmt cellular Cellular1 set_power " + state};
}

// A LAN port's query: one run of the tool answers presence, IO_STATE and
// DEVICE_NAME.
inline Lines lan_queries(const std::string& port)
{
	return {"run qz-interface-mgmt ethernet " + port};
}
// A LAN port's PHY switched: its BMCR read as `before`, written as `after`.
inline Lines lan(const std::string& port, const std::string& ifname, int phy, const std::string& before,
	const std::string& after)
{
	const std::string p = std::to_string(phy);
	return cat({lan_queries(port),
		{
			"ioctl SIOCGMIIPHY " + ifname + " -> phy " + p,
			"ioctl SIOCGMIIREG " + ifname + " phy " + p + " reg 0 -> " + before,
			"ioctl SIOCSMIIREG " + ifname + " phy " + p + " reg 0 val " + after,
		}});
}

// A disk's query: presence and IO_STATE from one run of the tool.
inline const Lines USB_QUERIES = {"run qz-interface-mgmt disk USB"};
inline const Lines SD_QUERIES = {"run qz-interface-mgmt disk SD"};
inline const Lines USB_OFF = cat({USB_QUERIES,
	{direction(364, "low"), direction(457, "low"), "usleep 800", direction(454, "low")}});
inline const Lines USB_ON = cat({USB_QUERIES,
	{direction(454, "high"), "usleep 800", direction(457, "high"), direction(364, "high")}});
inline const Lines SD_OFF = cat({SD_QUERIES, {unbind_write(MMC, "fa00000.mmc")}});
inline const Lines SD_ON = cat({SD_QUERIES, {bind_write(MMC, "fa00000.mmc")}});

inline Lines leds(const std::string& state)
{
	return {"run qz-interface-mgmt led status set_state " + state, "run qz-interface-mgmt led wwan set_state " + state};
}

}  // namespace qz::sim
