// SPDX-License-Identifier: Apache-2.0
// The generic steps of the board hooks: GPIO lines, driver binds, kernel
// modules and interfaces, through the kernel's own files and tools.
#include "qz/board_steps.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

namespace {

constexpr const char* GPIO_CLASS = "/sys/class/gpio";
constexpr const char* PLATFORM_DEVICES = "/sys/bus/platform/devices/";
constexpr const char* PLATFORM_DRIVERS = "/sys/bus/platform/drivers/";
constexpr const char* MODULES_DIR = "/sys/module";

// Writes `value` and a newline to the attribute `path`: 0, or -errno after
// "ERR: cannot open: <path>: <reason>" or "write error: <path>: <reason>".
int sysfs_write(const std::string& path, const char* value)
{
	UniqueFile f(platform().fopen(path.c_str(), "w"));
	if (!f) {
		const int error = errno;
		report_path_error("ERR: cannot open", path.c_str(), error);
		return -error;
	}
	const int result = write_and_close(std::move(f), value);
	if (result < 0)
		report_path_error("write error", path.c_str(), -result);
	return result;
}

std::string driver_dir(const PlatformHost& host)
{
	return std::string(PLATFORM_DRIVERS) + host.driver;
}

// Whether a platform device is bound, from its "driver" link: > 0 bound,
// 0 not, or -errno when the kernel shows no such device (then only the
// write can tell).  A repeated or resumed step finds its device as it left
// it: the kernel refuses a bind of a bound device (EBUSY) and an unbind of
// an unbound one (ENODEV), so such a step is done already.
[[nodiscard]] int device_bound(const char* device)
{
	Platform& p = platform();
	const std::string dir = std::string(PLATFORM_DEVICES) + device;
	if (p.access(dir.c_str(), F_OK) != 0)
		return -errno;
	return p.access((dir + "/driver").c_str(), F_OK) == 0;
}

// Whether a module is loaded: > 0 loaded, 0 not, or -errno when the kernel
// shows no module directory at all.  kmod refuses to remove a module that
// is not loaded, and loading a loaded one changes nothing: both are done
// already.
[[nodiscard]] int module_loaded(const char* name)
{
	Platform& p = platform();
	if (p.access(MODULES_DIR, F_OK) != 0)
		return -errno;
	return p.access((std::string(MODULES_DIR) + "/" + name).c_str(), F_OK) == 0;
}

int run_module_tool(const Argv& argv)
{
	return run_cmd(argv) == 0 ? 0 : -EIO;
}

}  // namespace

int gpio_set_output(int gpio, Power level)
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
	return sysfs_write(line + "/direction", level == Power::on ? "high" : "low");
}

int driver_bind(const PlatformHost& host)
{
	if (device_bound(host.device) > 0)
		return 0;
	return sysfs_write(driver_dir(host) + "/bind", host.device);
}

int driver_unbind(const PlatformHost& host)
{
	if (device_bound(host.device) == 0)
		return 0;
	return sysfs_write(driver_dir(host) + "/unbind", host.device);
}

int driver_exists(const PlatformHost& host)
{
	return platform().access(driver_dir(host).c_str(), F_OK) == 0 ? 0 : -ENOENT;
}

int load_module(const char* name)
{
	return module_loaded(name) > 0 ? 0 : run_module_tool({"modprobe", name});
}

int unload_module(const char* name)
{
	return module_loaded(name) == 0 ? 0 : run_module_tool({"rmmod", name});
}

int interfaces_down(std::span<const char* const> interfaces)
{
	Platform& p = platform();
	const UniqueFd sock(p.socket(AF_INET, SOCK_DGRAM, 0));
	if (!sock.valid())
		return -errno;

	for (const char* iface : interfaces) {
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
			const int error = errno;
			snprintf(text, sizeof(text), "ERR: failed to bring %s link down", iface);
			print_perror(text);
			return -error;
		}
	}
	return 0;
}

}  // namespace qz
