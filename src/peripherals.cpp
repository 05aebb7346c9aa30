// SPDX-License-Identifier: Apache-2.0
// Peripheral power: the interface manager tool, the sequencer that switches
// a mode's peripherals, the Ethernet PHYs, Wake-on-LAN, and the board hooks
// that know how the HV-7210E is wired.
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "qz/peripherals.h"

#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

namespace {

constexpr const char* TOOL = "qz-interface-mgmt";
constexpr size_t IFNAME_MAX = 16;  // the size of the kernel's name field, as the message names it

constexpr const char* GPIO_CLASS = "/sys/class/gpio";
constexpr int GPIO_WIFI[] = {322, 323};
constexpr int GPIO_USB_A = 454, GPIO_USB_B = 457, GPIO_USB_C = 364;
constexpr const char* QSPI_DEVICE = "fc40000.spi";
constexpr const char* QSPI_DRIVER = "/sys/bus/platform/drivers/cadence-qspi";
constexpr const char* WIFI_HOST = "fa20000.mmc";
constexpr const char* SD_HOST = "fa00000.mmc";
constexpr const char* MMC_DRIVER = "/sys/bus/platform/drivers/sdhci-am654";
constexpr const char* WIFI_IFACES[] = {"mlan0", "p2p0", "uap0"};
// The WiFi module needs its supply, host and drivers brought up one at a
// time; each step waits for the previous one to settle.
constexpr useconds_t WIFI_SETTLE_US = 10000;
// The USB hub's reset must settle before the port power follows.
constexpr useconds_t USB_SETTLE_US = 800;

// Presence: the tool's status alone.
bool tool_has(const char* kind, const char* name)
{
	return run_cmd({TOOL, kind, name}, Output::discard) == 0;
}

// What the interface manager says of one port or disk, from one run of it:
// whether it is there (its status) and the properties it printed.  On the
// board the tool may cost more than a whole run of ours, so a step asks it
// once and reads every property it needs from the answer.
struct tool_answer {
	std::string query;  // the command as run, for a message about its answer
	bool present = false;
	std::string output;
};

tool_answer ask_tool(const char* kind, const char* name)
{
	tool_answer a;
	a.query = std::string(TOOL) + " " + kind + " " + name;
	a.present = query_tool({TOOL, kind, name}, a.output) == 0;
	return a;
}

// A property of the answer, as a line read gives it; empty, after a line
// naming the query and the property, when the tool printed none.
std::string answer_property(const tool_answer& a, const char* property)
{
	std::string value;
	if (tool_property(a.output, property, value) < 0)
		fprintf(platform().err(), "ERR: %s printed no %s\n", a.query.c_str(), property);
	return value;
}

bool io_enabled(const tool_answer& a)
{
	return answer_property(a, "IO_STATE").starts_with("enabled");
}

bool usable(const tool_answer& a)
{
	return a.present && io_enabled(a);
}

// The Linux interface name of an Ethernet port, or false after the length
// message.  The kernel's name field holds 15 characters and the terminator:
// a longer name would reach it cut, and the cut name may be another
// interface, whose PHY or Wake-on-LAN would be set instead.
bool port_interface(const tool_answer& a, std::string& ifname)
{
	ifname = answer_property(a, "DEVICE_NAME");
	ifname.resize(std::min(ifname.size(), ifname.find('\n')));
	if (ifname.size() >= IFNAMSIZ) {
		fprintf(platform().err(), "LAN %s, exceeds %zu\n", ifname.c_str(), IFNAME_MAX);
		return false;
	}
	return true;
}

// The request record of interface `ifname`, which port_interface() has
// checked to fit.
ifreq interface_request(const std::string& ifname)
{
	ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	ifname.copy(ifr.ifr_name, IFNAMSIZ - 1);
	return ifr;
}

bool is_on(const char* state)
{
	return strcmp(state, "on") == 0;
}

// Powers the PHY of a LAN port down ("off") or up through its BMCR: 0, or
// -1 when the PHY could not be switched.  A failed ioctl is reported with
// perror's text and ends it; a port with no usable interface name, or no
// socket, ends it after what those steps print.  An interface with no PHY
// to ask (no MII support, or gone) has nothing to switch: 0.
int lan_phy_power(const tool_answer& port, const char* state)
{
	Platform& p = platform();
	std::string ifname;
	if (!port_interface(port, ifname))
		return -1;

	const UniqueFd sock(p.socket(AF_INET, SOCK_DGRAM, 0));
	if (!sock.valid())
		return -1;

	ifreq ifr = interface_request(ifname);
	auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_data);

	if (p.ioctl(sock.get(), SIOCGMIIPHY, &ifr) < 0) {
		const int error = errno;
		print_perror("ERR: failed to get ethernet phy info");
		return error == EOPNOTSUPP || error == ENODEV ? 0 : -1;
	}
	mii->reg_num = MII_BMCR;
	if (p.ioctl(sock.get(), SIOCGMIIREG, &ifr) < 0) {
		print_perror("ERR: failed to read BMCR");
		return -1;
	}
	uint16_t bmcr = mii->val_out;
	if (is_on(state))
		bmcr &= static_cast<uint16_t>(~BMCR_PDOWN);
	else
		bmcr |= BMCR_PDOWN;
	mii->val_in = bmcr;
	mii->reg_num = MII_BMCR;
	if (p.ioctl(sock.get(), SIOCSMIIREG, &ifr) < 0) {
		print_perror("ERR: failed to write BMCR");
		return -1;
	}
	return 0;
}



// WiFi, USB and SD: the chosen hook's result, or a warning when the board
// has none.
int call_hook(board_hook hook, bool on, const char* what)
{
	if (hook)
		return hook();
	fprintf(platform().out(), "Warning: No power %s %s operation!\n", on ? "on" : "off", what);
	return 0;
}

// What one peripheral's switch came to.
enum : int {
	SWITCHED = 0,
	NOT_SWITCHED = -1,  // the board's hook failed: a refused GPIO, bind or
	                    // module operation; the tool or the PHY refused
	ABSENT = 1,         // not there to switch
	STOPPED = 2,        // `found` asked to stop before it was switched
};

// Called by a peripheral's switch once the device is found, just before it
// is switched: non-zero stops the switch there.
using found_hook = std::function<int()>;

int pwr_disk(const char* disk, board_hook on_hook, board_hook off_hook, const char* state, const found_hook& found)
{
	if (!usable(ask_tool("disk", disk)))
		return ABSENT;
	if (found() != 0)
		return STOPPED;
	const bool on = is_on(state);
	return call_hook(on ? on_hook : off_hook, on, disk);
}

int pwr_wifi(pwr_control* ctl, const char* state, const found_hook& found)
{
	if (!tool_has("wifi", "WiFi1"))
		return ABSENT;
	if (found() != 0)
		return STOPPED;
	const bool on = is_on(state);
	return call_hook(on ? ctl->wifi_on : ctl->wifi_off, on, "WiFi");
}

int pwr_cellular(pwr_control*, const char* state, const found_hook& found)
{
	if (!tool_has("cellular", "Cellular1"))
		return ABSENT;
	if (found() != 0)
		return STOPPED;
	if (run_cmd({TOOL, "cellular", "Cellular1", "set_power", state}) != 0) {
		fprintf(platform().err(), "Failed to power cellular %s.\n", "Cellular1");
		return -1;
	}
	return 0;
}

int pwr_lan(const char* port, const char* state, const found_hook& found)
{
	const tool_answer a = ask_tool("ethernet", port);
	if (!usable(a))
		return ABSENT;
	if (found() != 0)
		return STOPPED;
	return lan_phy_power(a, state);
}

int pwr_lan1(pwr_control*, const char* state, const found_hook& found)
{
	return pwr_lan("LAN1", state, found);
}

int pwr_lan2(pwr_control*, const char* state, const found_hook& found)
{
	return pwr_lan("LAN2", state, found);
}

int pwr_usb(pwr_control* ctl, const char* state, const found_hook& found)
{
	return pwr_disk("USB", ctl->usb_on, ctl->usb_off, state, found);
}

int pwr_sd(pwr_control* ctl, const char* state, const found_hook& found)
{
	return pwr_disk("SD", ctl->sd_on, ctl->sd_off, state, found);
}

int pwr_led(pwr_control* ctl, const char* state, const found_hook& found)
{
	if (found() != 0)
		return STOPPED;
	// No LED list means no LED to switch.
	for (const std::string& led : ctl->conf.spnd_leds)
		if (run_cmd({TOOL, "led", led, "set_state", state}) != 0) {
			fprintf(platform().err(), "Failed to power LED %s.\n", led.c_str());
			return -1;
		}
	return 0;
}

// The sequencer's rows, in bit order.
struct periph_switch {
	uint32_t bit;
	int (*power)(pwr_control* ctl, const char* state, const found_hook& found);
};
const periph_switch PERIPH_SWITCHES[] = {
	{PERIPH_WIFI1, pwr_wifi},
	{PERIPH_CELLULAR1, pwr_cellular},
	{PERIPH_LAN1, pwr_lan1},
	{PERIPH_LAN2, pwr_lan2},
	{PERIPH_USB, pwr_usb},
	{PERIPH_SD, pwr_sd},
	{PERIPH_LED, pwr_led},
};

const char* display_name(uint32_t bit)
{
	for (const periph_desc& d : PERIPH_TABLE)
		if (d.bit == bit)
			return d.display;
	return "?";
}


// Writes `value` and a newline to the attribute `path`: 0, or -errno after
// "ERR: cannot open: <path>: <reason>" or "write error: <path>: <reason>".
int sysfs_write(const char* path, const char* value)
{
	Platform& p = platform();
	UniqueFile f(p.fopen(path, "w"));
	if (!f) {
		const int error = errno;
		report_path_error("ERR: cannot open", path, error);
		return -error;
	}
	const int result = write_and_close(std::move(f), value);
	if (result < 0)
		report_path_error("write error", path, -result);
	return result;
}

// Makes a GPIO an output at the given level, exporting it first if needed:
// 0, or -errno after "ERR: cannot export GPIO <n>: <path>: <reason>",
// "write error: <path>: <reason>" or what sysfs_write() prints.
int gpio_set_output(int gpio, bool high)
{
	Platform& p = platform();
	const std::string line = std::string(GPIO_CLASS) + "/gpio" + std::to_string(gpio);
	if (p.access(line.c_str(), F_OK) != 0) {
		const std::string export_path = std::string(GPIO_CLASS) + "/export";
		UniqueFile f(p.fopen(export_path.c_str(), "w"));
		if (!f) {
			const int error = errno;
			const std::string words = "ERR: cannot export GPIO " + std::to_string(gpio);
			report_path_error(words.c_str(), export_path.c_str(), error);
			return -error;
		}
		const int exported = write_and_close(std::move(f), std::to_string(gpio).c_str());
		if (exported < 0) {
			report_path_error("write error", export_path.c_str(), -exported);
			return exported;
		}
	}
	// "high" and "low" make the line an output at that level in one write,
	// so it never drives the wrong level in between.
	return sysfs_write((line + "/direction").c_str(), high ? "high" : "low");
}

constexpr const char* PLATFORM_DEVICES = "/sys/bus/platform/devices/";
constexpr const char* MODULES_DIR = "/sys/module";

// Whether a platform device is bound, from its "driver" link: 1 bound, 0
// not, -1 when the kernel shows no such device (then only the write can
// tell).  A repeated or resumed step finds its device as it left it: the
// kernel refuses a bind of a bound device (EBUSY) and an unbind of an
// unbound one (ENODEV), so such a step is done already.
int device_bound(const char* device)
{
	Platform& p = platform();
	const std::string dir = std::string(PLATFORM_DEVICES) + device;
	if (p.access(dir.c_str(), F_OK) != 0)
		return -1;
	return p.access((dir + "/driver").c_str(), F_OK) == 0 ? 1 : 0;
}

// Binds or unbinds a platform device: 0 when it is so already, otherwise
// sysfs_write()'s result.
int driver_bind(const char* driver_dir, const char* device)
{
	if (device_bound(device) == 1)
		return 0;
	return sysfs_write((std::string(driver_dir) + "/bind").c_str(), device);
}

int driver_unbind(const char* driver_dir, const char* device)
{
	if (device_bound(device) == 0)
		return 0;
	return sysfs_write((std::string(driver_dir) + "/unbind").c_str(), device);
}

// Whether a module is loaded: 1, 0, or -1 when the kernel shows no module
// directory at all.  kmod refuses to remove a module that is not loaded,
// and loading a loaded one changes nothing: both are done already.
int module_loaded(const char* name)
{
	Platform& p = platform();
	if (p.access(MODULES_DIR, F_OK) != 0)
		return -1;
	return p.access((std::string(MODULES_DIR) + "/" + name).c_str(), F_OK) == 0 ? 1 : 0;
}

// modprobe and rmmod of one module: the wait status, or 0 when the module
// is already as asked.
int load_module(const char* name)
{
	return module_loaded(name) == 1 ? 0 : run_cmd({"modprobe", name});
}

int unload_module(const char* name)
{
	return module_loaded(name) == 0 ? 0 : run_cmd({"rmmod", name});
}

// The board hooks: 0, or -1 after the failing step's message.
int qspi_attach()
{
	if (load_module("sa2ul") != 0) {
		fprintf(platform().err(), "Failed to probe sa2ul module.\n");
		return -1;
	}
	return driver_bind(QSPI_DRIVER, QSPI_DEVICE) < 0 ? -1 : 0;
}

int qspi_detach()
{
	if (unload_module("sa2ul") != 0) {
		fprintf(platform().err(), "Failed to remove sa2ul module.\n");
		return -1;
	}
	return driver_unbind(QSPI_DRIVER, QSPI_DEVICE) < 0 ? -1 : 0;
}

int wifi_power_on()
{
	Platform& p = platform();
	for (int gpio : GPIO_WIFI) {
		if (gpio_set_output(gpio, true) != 0)
			return -1;
		p.usleep(WIFI_SETTLE_US);
	}
	if (driver_bind(MMC_DRIVER, WIFI_HOST) != 0)
		return -1;
	p.usleep(WIFI_SETTLE_US);
	if (load_module("mlan") != 0) {
		fprintf(p.err(), "Failed to load WiFi mlan module.\n");
		return -1;
	}
	p.usleep(WIFI_SETTLE_US);
	if (load_module("moal") != 0) {
		fprintf(p.err(), "Failed to load WiFi moal module.\n");
		return -1;
	}
	return 0;
}

int wifi_power_off()
{
	Platform& p = platform();
	const UniqueFd sock(p.socket(AF_INET, SOCK_DGRAM, 0));
	if (!sock.valid())
		return -1;

	// The interfaces go down before their driver goes away.
	for (const char* iface : WIFI_IFACES) {
		ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		strncpy(ifr.ifr_name, iface, IFNAMSIZ - 1);
		char text[64];
		if (p.ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) {
			// An interface that is gone went with its module: it is as
			// down as it can be, so a repeated switch-off says nothing.
			if (errno != ENODEV) {
				snprintf(text, sizeof(text), "Warning: failed to get %s Flags", iface);
				print_perror(text);
			}
			continue;
		}
		ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
		if (p.ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) {
			snprintf(text, sizeof(text), "ERR: failed to bring %s link down", iface);
			print_perror(text);
			return -1;
		}
	}

	// Every step still runs after a refused one, so as much as can be is
	// off; a refusal fails the whole switch.
	bool switched = true;
	if (unload_module("moal") != 0) {
		fprintf(p.out(), "Warning: Failed to remove WiFi moal module.\n");
		switched = false;
	}
	p.usleep(WIFI_SETTLE_US);
	if (unload_module("mlan") != 0) {
		fprintf(p.out(), "Warning: Failed to remove WiFi mlan module.\n");
		switched = false;
	}
	p.usleep(WIFI_SETTLE_US);
	const bool unbound = driver_unbind(MMC_DRIVER, WIFI_HOST) == 0;
	if (!unbound)
		fprintf(p.out(), "Warning: Failed to remove WiFi MMC2 Host.\n");
	p.usleep(WIFI_SETTLE_US);
	if (gpio_set_output(GPIO_WIFI[1], false) != 0)
		return -1;
	p.usleep(WIFI_SETTLE_US);
	if (gpio_set_output(GPIO_WIFI[0], false) != 0)
		return -1;
	return unbound && switched ? 0 : -1;
}

int usb_power_on()
{
	if (gpio_set_output(GPIO_USB_A, true) != 0)
		return -1;
	platform().usleep(USB_SETTLE_US);
	if (gpio_set_output(GPIO_USB_B, true) != 0 || gpio_set_output(GPIO_USB_C, true) != 0)
		return -1;
	return 0;
}

int usb_power_off()
{
	if (gpio_set_output(GPIO_USB_C, false) != 0 || gpio_set_output(GPIO_USB_B, false) != 0)
		return -1;
	platform().usleep(USB_SETTLE_US);
	if (gpio_set_output(GPIO_USB_A, false) != 0)
		return -1;
	return 0;
}

int sd_host_attach()
{
	if (platform().access(MMC_DRIVER, F_OK) != 0) {
		fprintf(platform().err(), "ERR: SD host doesn't exist\n");
		return -1;
	}
	return driver_bind(MMC_DRIVER, SD_HOST) != 0 ? -1 : 0;
}

int sd_host_detach()
{
	if (platform().access(MMC_DRIVER, F_OK) != 0) {
		fprintf(platform().err(), "ERR: SD host doesn't exist\n");
		return -1;
	}
	return driver_unbind(MMC_DRIVER, SD_HOST) != 0 ? -1 : 0;
}

}  // namespace

int lan_port_disabled(const char* name)
{
	return usable(ask_tool("ethernet", name)) ? 0 : 1;
}


int pwr_switch_peripherals(pwr_control* ctl, uint32_t mask, const char* state,
	const std::function<int(uint32_t bit)>& before, uint32_t must_find)
{
	assert(ctl);
	int result = 0;
	// Bit order both ways: the hardware needs no particular undo order, and
	// one order keeps the journal of a switch predictable.
	for (const periph_switch& row : PERIPH_SWITCHES) {
		if (!(mask & row.bit))
			continue;
		const int r = row.power(ctl, state, [&] { return before ? before(row.bit) : 0; });
		if (r == STOPPED)
			return -1;
		// A device that must be there (one a transition switched off) but
		// is not found was not switched back.
		if (r == NOT_SWITCHED || (r == ABSENT && (must_find & row.bit) != 0)) {
			fprintf(platform().err(), "Failed to switch %s %s.\n", is_on(state) ? "on" : "off", display_name(row.bit));
			result = 1;
		}
	}
	return result;
}

int pwr_peripherals(pwr_control* ctl, uint32_t mode_index, const char* state)
{
	return pwr_switch_peripherals(ctl, ctl->conf.spnd_peripheral[mode_index], state, nullptr);
}


int set_lan_wol(pwr_control* ctl)
{
	assert(ctl);
	Platform& p = platform();
	auto fail = [&p]() {
		fprintf(p.err(), "Failed to set ethtool.\n");
		return -1;
	};

	for (const wakeup_src& src : ctl->board.wakeup_srcs) {
		if (!src.enabled || strncmp(src.name, "LAN", 3) != 0)
			continue;
		const tool_answer port = ask_tool("ethernet", src.name);
		if (!usable(port))
			continue;

		std::string ifname;
		if (!port_interface(port, ifname))
			return fail();

		ifreq ifr = interface_request(ifname);

		const UniqueFd sock(p.socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
		if (!sock.valid())
			return fail();

		ethtool_wolinfo wol;
		memset(&wol, 0, sizeof(wol));
		wol.cmd = ETHTOOL_GWOL;
		ifr.ifr_data = reinterpret_cast<char*>(&wol);
		if (p.ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0) {
			print_perror("ERR: failed to get ethernet info");
			return fail();
		}
		if (!(wol.supported & WAKE_MAGIC)) {
			fprintf(p.err(), "ERR: The %s does not support WOL settings\n", ifname.c_str());
			return fail();
		}
		wol.cmd = ETHTOOL_SWOL;
		wol.wolopts = WAKE_MAGIC;
		if (p.ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0) {
			print_perror("ERR: failed to set WOL");
			return fail();
		}
	}
	return 0;
}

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
