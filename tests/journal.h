// SPDX-License-Identifier: Apache-2.0
// The journal lines and output texts of the stock board's steps, for the
// tests that expect them: the effects of switching WiFi, USB, SD, the
// cellular modem, the LAN PHYs and the LEDs, the sample configuration's
// units, and the user scripts.  The stock board's expectations themselves
// are written once, in tests/stock/ (QZ_STOCK_DIR), for every test layer;
// this header reads them and renders them as the simulated board journals.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "qz/context.h"
#include "sim_fixture.h"

#ifndef QZ_STOCK_DIR
#error "QZ_STOCK_DIR names the folder of the stock board's expectations"
#endif

namespace qz::sim {

inline const std::string GPIO = "/sys/class/gpio";
inline const std::string MMC = "/sys/bus/platform/drivers/sdhci-am654";
inline const std::string QSPI = "/sys/bus/platform/drivers/cadence-qspi";
inline const std::string TOOL = "/usr/bin/qz-interface-mgmt";

// The bits the board's table names, and those of the configuration's
// default "all" that no row names: expectations written with these hold
// whatever peripherals the table has.
inline const uint32_t TABLE_BITS = [] {
	uint32_t bits = 0;
	for (const PeriphDesc& row : PERIPH_TABLE)
		bits |= row.bit;
	return bits;
}();
inline const uint32_t UNNAMED_BITS = 0xffu & ~TABLE_BITS;

// The table's configuration tokens, or the names the report shows,
// each followed by a blank as the report lists them.
inline std::string table_words(bool display)
{
	std::string words;
	for (const PeriphDesc& row : PERIPH_TABLE)
		words += std::string(display ? row.display : row.token) + " ";
	return words;
}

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
// The line of a failed write or of the opening for it: the step's first
// words, the file and the kernel's reason.
inline std::string path_error(const std::string& words, const std::string& path, const std::string& reason)
{
	return words + ": " + path + ": " + reason + "\n";
}
inline Lines flags_down(const std::string& iface)
{
	return {"ioctl SIOCGIFFLAGS " + iface + " -> flags 0x1043", "ioctl SIOCSIFFLAGS " + iface + " flags 0x1042"};
}

// The text of the stock board's file `name` in tests/stock/.  A file that
// cannot be read ends the tests at once: an expectation read as nothing
// would let a wrong journal pass.
inline std::string stock_text(const std::string& name)
{
	const std::string path = std::string(QZ_STOCK_DIR) + "/" + name;
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	if (!in || !(text << in.rdbuf())) {
		std::fprintf(stderr, "cannot read the stock board's expectations: %s\n", path.c_str());
		std::abort();
	}
	return text.str();
}

// The lines of the sections `name` and `name.*` of the stock board's file
// `file` (its "[NAME]" headers, "#" comments and blank lines left out), in
// the file's order, a line "@SECTION" standing for that section's lines.
// No such section ends the tests, as above.
inline Lines stock_section(const std::string& file, const std::string& name)
{
	std::istringstream in(stock_text(file));
	Lines lines;
	bool in_section = false;
	bool found = false;
	for (std::string line; std::getline(in, line);) {
		if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
			const std::string section = line.substr(1, line.size() - 2);
			in_section = section == name || section.compare(0, name.size() + 1, name + ".") == 0;
			found = found || in_section;
		} else if (in_section && !line.empty() && line.front() == '@') {
			lines = cat({lines, stock_section(file, line.substr(1))});
		} else if (in_section && !line.empty() && line.front() != '#') {
			lines.push_back(line);
		}
	}
	if (!found) {
		std::fprintf(stderr, "no section [%s] in tests/stock/%s\n", name.c_str(), file.c_str());
		std::abort();
	}
	return lines;
}

// The stock board's steps of section `name` as the simulated board journals
// them: an attribute's text in C's quotes with its newline, an interface
// taken down as the two ioctls that do it.
inline Lines stock_steps(const std::string& name)
{
	Lines journal;
	for (const std::string& step : stock_section("steps", name)) {
		const std::size_t colon = step.find(": ");
		if (step.compare(0, 6, "write ") == 0 && colon != std::string::npos)
			journal.push_back(step.substr(0, colon) + " \"" + step.substr(colon + 2) + "\\n\"");
		else if (step.compare(0, 5, "down ") == 0)
			journal = cat({journal, flags_down(step.substr(5))});
		else
			journal.push_back(step);
	}
	return journal;
}

// The lines the stock board's transitions print for section `name`, each
// ended by its newline.
inline std::string stock_output(const std::string& name)
{
	std::string text;
	for (const std::string& line : stock_section("output", name))
		text += line + "\n";
	return text;
}

// The stock board's info report in `mode` with `governor`.
inline std::string stock_report(const std::string& mode, const std::string& governor)
{
	std::string report = stock_text("info.txt");
	for (const auto& [field, value] : {std::pair<std::string, std::string>{"@MODE@", mode}, {"@GOVERNOR@", governor}})
		report.replace(report.find(field), field.size(), value);
	return report;
}

// The run lock, taken by every run that changes the board.
inline const std::string RUN_LOCKED = "lock /run/qz-pwr-mgmt.lock";
inline const std::string RUN_UNLOCKED = "unlock /run/qz-pwr-mgmt.lock";

// The user scripts, run through the shell.
inline const std::string SUSPEND_SCRIPT_RUN = std::string("run /bin/sh -c ") + PATH_SUSPEND_SCRIPT;
inline const std::string RESUME_SCRIPT_RUN = std::string("run /bin/sh -c ") + PATH_RESUME_SCRIPT;

// The sample configuration's units: which are running, asked once before
// Conservation or Standby; stopped in order, started in reverse.
inline const std::string UNITS_QUERY = stock_steps("units.query").at(0);
inline const Lines UNITS_STOP = stock_steps("units.stop");
inline const Lines UNITS_START = stock_steps("units.start");
inline const std::string UNITS_STOP_OUT = stock_output("units.stop");
inline const std::string UNITS_START_OUT = stock_output("units.start");

// WiFi1: the hooks' own effects, and the sequencer's query before them.
inline const Lines WIFI_QUERY = stock_steps("wifi.query");
inline const Lines WIFI_HOOK_ON = stock_steps("wifi.on");
inline const Lines WIFI_MODULES_OUT = stock_steps("wifi.off.modules");
inline const Lines WIFI_GPIOS_LOW = stock_steps("wifi.off.gpios");
inline const Lines WIFI_HOOK_OFF = stock_steps("wifi.off");
// The interfaces WiFi's driver makes, in the order its steps take them down.
inline const Lines WIFI_INTERFACES = [] {
	Lines names;
	for (const std::string& step : stock_section("steps", "wifi.off.interfaces"))
		names.push_back(step.substr(step.find(' ') + 1));
	return names;
}();
inline const Lines WIFI_ON = cat({WIFI_QUERY, WIFI_HOOK_ON});
inline const Lines WIFI_OFF = cat({WIFI_QUERY, WIFI_HOOK_OFF});

// `state` is "on" or "off".
inline Lines cellular(const std::string& state)
{
	return cat({stock_steps("cellular.query"), stock_steps("cellular." + state)});
}

// A LAN port's sections in the stock steps: its name in lower case.
inline std::string lan_section(std::string port)
{
	std::transform(port.begin(), port.end(), port.begin(), [](unsigned char c) { return std::tolower(c); });
	return port;
}

// A LAN port's query: one run of the tool answers presence, IO_STATE and
// DEVICE_NAME.  `port` is "LAN1" or "LAN2".
inline Lines lan_queries(const std::string& port)
{
	return stock_steps(lan_section(port) + ".query");
}
// A LAN port's query, then its PHY switched `state` ("on" or "off") from
// the stock board's other state: the power-down bit of its BMCR cleared or
// set.
inline Lines lan(const std::string& port, const std::string& state)
{
	return cat({lan_queries(port), stock_steps(lan_section(port) + "." + state)});
}

// A disk's query: presence and IO_STATE from one run of the tool.
inline const Lines USB_QUERIES = stock_steps("usb.query");
inline const Lines SD_QUERIES = stock_steps("sd.query");
inline const Lines USB_OFF = cat({USB_QUERIES, stock_steps("usb.off")});
inline const Lines USB_ON = cat({USB_QUERIES, stock_steps("usb.on")});
inline const Lines SD_OFF = cat({SD_QUERIES, stock_steps("sd.off")});
inline const Lines SD_ON = cat({SD_QUERIES, stock_steps("sd.on")});

// `state` is "on" or "off".
inline Lines leds(const std::string& state)
{
	return stock_steps("leds." + state);
}

// Standby's QSPI host and crypto module, detached before the sleep and
// attached after it.
inline const Lines QSPI_DETACHED = stock_steps("qspi.off");
inline const Lines QSPI_ATTACHED = stock_steps("qspi.on");

}  // namespace qz::sim
