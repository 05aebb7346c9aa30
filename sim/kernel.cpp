// SPDX-License-Identifier: Apache-2.0
// What the kernel does with the attributes the utility writes: GPIO export
// and direction, driver bind and unbind, wake-up flags, the governor, and
// the suspend a sleep-state write starts.
#include <linux/ethtool.h>

#include <algorithm>
#include <cstring>

#include "board_internal.h"
#include "qz/context.h"

namespace qz::sim {

int Board::store(const std::string& path, const std::string& data)
{
	File& f = files[path];
	const std::string value = ends_with(data, "\n") ? data.substr(0, data.size() - 1) : data;
	auto refuse = [&](int e) {
		note("write " + path + " " + c_quote(data) + " refused: " + strerror(e));
		return e;
	};
	if (f.write_errno)
		return refuse(f.write_errno);

	if (path == std::string(GPIO_CLASS) + "export") {
		const std::string dir = std::string(GPIO_CLASS) + "gpio" + value;
		if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
			return refuse(EINVAL);
		if (dirs.count(dir))
			return refuse(EBUSY);
		note("write " + path + " " + c_quote(data));
		put_file(dir + "/direction", "in\n");
		put_file(dir + "/value", "0\n");
		return 0;
	}
	if (starts_with(path, GPIO_CLASS) && ends_with(path, "/direction")) {
		std::string direction = value, level;
		if (value == "high" || value == "low") {
			direction = "out";
			level = value == "high" ? "1\n" : "0\n";
		} else if (value != "in" && value != "out")
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = direction + "\n";
		if (!level.empty())
			files[dirname_of(path) + "/value"].data = level;
		return 0;
	}
	if (starts_with(path, DRIVERS) && (ends_with(path, "/bind") || ends_with(path, "/unbind"))) {
		const std::string link = dirname_of(path) + "/" + value;
		if (ends_with(path, "/bind")) {
			if (!platform_devices.count(value))
				return refuse(ENODEV);
			for (const std::string& d : dirs)
				if (starts_with(d, DRIVERS) && basename_of(d) == value)
					return refuse(EBUSY);
			dirs.insert(link);
		} else {
			if (!dirs.count(link))
				return refuse(ENODEV);
			dirs.erase(link);
		}
		note("write " + path + " " + c_quote(data));
		return 0;
	}
	if (ends_with(path, WAKEUP_ATTR)) {
		if (value != "enabled" && value != "disabled")
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = value + "\n";
		return 0;
	}
	if (path == PATH_GOVERNOR) {
		const auto offered = words_of(read(GOVERNORS_PATH));
		if (std::find(offered.begin(), offered.end(), value) == offered.end())
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = value + "\n";
		return 0;
	}
	if (path == PATH_POWER_STATE) {
		const auto offered = words_of(read(PATH_POWER_STATE));
		if (std::find(offered.begin(), offered.end(), value) == offered.end())
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		return suspend(value);
	}
	note("write " + path + " " + c_quote(data));
	f.data = data;
	return 0;
}

bool Board::wakeup_enabled(const std::string& source) const
{
	for (const wakeup_src& src : WAKEUP_SOURCES)
		if (source == src.name)
			return starts_with(read(std::string(src.path) + WAKEUP_ATTR), "enabled");
	return false;
}

int Board::suspend(const std::string& state)
{
	// The board sleeps until the first wake-up source that is allowed to
	// wake it fires: the RTC alarm, or another event set up by a test.
	int64_t sleep_for = -1;
	std::string woken_by;
	if (rtc.present && rtc.alarm.enabled && wakeup_enabled("RTC0")) {
		sleep_for = std::max<int64_t>(0, rtc_seconds(rtc.alarm.time) - (now + rtc.offset));
		woken_by = "RTC0 alarm";
	}
	// A magic packet reaches a LAN port, which wakes the board only when
	// its interface listens for one.
	auto event_heard = [this] {
		if (!starts_with(wake_event_source, "LAN"))
			return true;
		auto port = devices.find("ethernet " + wake_event_source);
		if (port == devices.end() || !port->second.present)
			return false;
		auto dev = netdevs.find(port->second.device_name);
		return dev != netdevs.end() && (dev->second.wolopts & WAKE_MAGIC);
	};
	if (wake_event_after > 0 && wakeup_enabled(wake_event_source) && event_heard() &&
	    (sleep_for < 0 || wake_event_after < sleep_for)) {
		sleep_for = wake_event_after;
		woken_by = wake_event_source;
	}
	if (sleep_for < 0) {
		note("suspend " + state + ": nothing can wake the board");
		return 0;
	}
	now += sleep_for;
	if (woken_by == "RTC0 alarm")
		rtc.alarm.pending = 1;
	note("suspend " + state + " for " + std::to_string(sleep_for) + " s, woken by " + woken_by);
	return 0;
}

}  // namespace qz::sim
