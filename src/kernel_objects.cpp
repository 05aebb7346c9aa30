// SPDX-License-Identifier: Apache-2.0
// What the running kernel has of the board's wiring, asked through the
// platform so that the simulated board answers as the kernel does.
#include "qz/kernel_objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

namespace {

const char* const GPIO_CLASS = "/sys/class/gpio";
const char* const MODULES_DIR = "/sys/module/";
const char* const KERNEL_RELEASE_PATH = "/proc/sys/kernel/osrelease";

}  // namespace

// Whether line `gpio` lies on a GPIO chip the kernel has: the chip's
// name, or empty.
std::string gpio_chip(int gpio)
{
	std::vector<std::string> names;
	if (platform().list_dir(GPIO_CLASS, names) != 0)
		return "";
	for (const std::string& chip : names) {
		if (!chip.starts_with("gpiochip"))
			continue;
		const std::string dir = std::string(GPIO_CLASS) + "/" + chip;
		const AttributeLine base = read_attribute((dir + "/base").c_str());
		const AttributeLine ngpio = read_attribute((dir + "/ngpio").c_str());
		if (!base.line || !ngpio.line)
			continue;
		const long b = strtol(base.line->c_str(), nullptr, 10);
		const long n = strtol(ngpio.line->c_str(), nullptr, 10);
		if (gpio >= b && gpio < b + n)
			return chip;
	}
	return "";
}

// Whether kmod would find `module` for the running kernel: loaded, or
// listed in its modules.dep or modules.builtin.
std::string module_state(const char* module)
{
	Platform& p = platform();
	if (p.access((std::string(MODULES_DIR) + module).c_str(), F_OK) == 0)
		return "loaded";
	const AttributeLine release = read_attribute(KERNEL_RELEASE_PATH);
	if (!release.line)
		return "";
	// kmod takes "-" and "_" in a module's name for one another.
	const auto kmod_name = [](std::string_view name) {
		std::string same(name);
		std::replace(same.begin(), same.end(), '-', '_');
		return same;
	};
	const std::string wanted = kmod_name(module);
	for (const char* list : {"modules.dep", "modules.builtin"}) {
		const std::string path = "/lib/modules/" + *release.line + "/" + list;
		const UniqueFile f(p.fopen(path.c_str(), "r"));
		if (!f)
			continue;
		char line[PWR_PATH];
		while (read_line(line, sizeof(line), f.get())) {
			// "kernel/drivers/crypto/sa2ul.ko.xz: deps...": the file's name.
			std::string_view file = without_newline(line);
			file = file.substr(0, file.find(':'));
			file.remove_prefix(file.rfind('/') + 1);
			file = file.substr(0, file.find(".ko"));
			if (kmod_name(file) == wanted)
				return "installed for " + *release.line;
		}
	}
	return "";
}

}  // namespace qz
