// SPDX-License-Identifier: Apache-2.0
// What the kernel does with the attributes the utility writes: GPIO export,
// unexport, direction and value, driver bind and unbind, wake-up flags, the
// governor, and the suspend a sleep-state write starts.
#include <linux/ethtool.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "board_internal.h"
#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/wake_report.h"

namespace qz::sim {

namespace {

// A kernel list (the governors, the sleep states) as the kernel's own
// parser takes it: words between any white space.
constexpr std::string_view KERNEL_BLANKS = " \t\n\r\v\f";

// A number as the kernel's kstrtol(text, 0) reads it: the whole text,
// decimal, octal after a 0 or hexadecimal after 0x, with no leading blank
// (one trailing newline is already off).  0, or the kernel's error.
int parse_long(const std::string& text, long& number)
{
	if (text.empty() || isspace(static_cast<unsigned char>(text[0])))
		return EINVAL;
	char* end = nullptr;
	errno = 0;
	number = strtol(text.c_str(), &end, 0);
	if (end == text.c_str() || *end != '\0')
		return EINVAL;
	return errno == ERANGE ? ERANGE : 0;
}

// Whether a GPIO number lies on one of the board's chips, as the kernel's
// gpio_to_desc() finds it: each chip's base and ngpio attributes.
bool on_a_chip(const Board& board, long gpio)
{
	const std::string chips = std::string(GPIO_CLASS) + "gpiochip";
	for (auto it = board.files.lower_bound(chips); it != board.files.end() && starts_with(it->first, chips); ++it) {
		if (!ends_with(it->first, "/base"))
			continue;
		const long base = strtol(it->second.data.c_str(), nullptr, 10);
		const long ngpio = strtol(board.read(dirname_of(it->first) + "/ngpio").c_str(), nullptr, 10);
		if (gpio >= base && gpio < base + ngpio)
			return true;
	}
	return false;
}

void remove_tree(Board& board, const std::string& dir)
{
	const std::string inside = dir + "/";
	for (auto it = board.files.lower_bound(inside); it != board.files.end() && starts_with(it->first, inside);)
		it = board.files.erase(it);
	for (auto it = board.dirs.lower_bound(inside); it != board.dirs.end() && starts_with(*it, inside);)
		it = board.dirs.erase(it);
	board.dirs.erase(dir);
}

}  // namespace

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
	if (!data.empty() && full_dirs.count(dirname_of(path)))
		return refuse(ENOSPC);

	if (path == std::string(GPIO_CLASS) + "export" || path == std::string(GPIO_CLASS) + "unexport") {
		const bool exporting = ends_with(path, "/export");
		long gpio = 0;
		if (const int e = parse_long(value, gpio))
			return refuse(e);
		if (!on_a_chip(*this, gpio))
			return refuse(EINVAL);
		const std::string dir = std::string(GPIO_CLASS) + "gpio" + std::to_string(gpio);
		const bool exported = dirs.count(dir) != 0;
		// A line held by an export cannot be requested again; undoing an
		// export that was never made is a bad argument.
		if (exported == exporting)
			return refuse(exporting ? EBUSY : EINVAL);
		note("write " + path + " " + c_quote(data));
		if (exporting) {
			const auto held = gpio_released.find(gpio);
			const GpioLine line = held == gpio_released.end() ? GpioLine{} : held->second;
			put_file(dir + "/direction", line.direction);
			put_file(dir + "/value", line.value);
			if (held != gpio_released.end())
				gpio_released.erase(held);
		} else {
			gpio_released[gpio] = {read(dir + "/direction"), read(dir + "/value")};
			remove_tree(*this, dir);
		}
		return 0;
	}
	if (starts_with(path, GPIO_CLASS) && ends_with(path, "/direction")) {
		// "out" is an output at low, as "low" is: the kernel never lets a
		// line become an output at whatever level it last had.
		if (value != "in" && value != "out" && value != "high" && value != "low")
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = value == "in" ? "in\n" : "out\n";
		if (value != "in")
			files[dirname_of(path) + "/value"].data = value == "high" ? "1\n" : "0\n";
		return 0;
	}
	if (starts_with(path, GPIO_CLASS) && ends_with(path, "/value")) {
		// Only an output's level can be set: an input refuses any text,
		// before the kernel even reads it as a number.
		if (read(dirname_of(path) + "/direction") != "out\n")
			return refuse(EPERM);
		long level = 0;
		if (const int e = parse_long(value, level))
			return refuse(e);
		note("write " + path + " " + c_quote(data));
		f.data = level ? "1\n" : "0\n";
		return 0;
	}
	if (starts_with(path, DRIVERS) && (ends_with(path, "/bind") || ends_with(path, "/unbind"))) {
		const std::string driver = dirname_of(path);
		const std::string link = driver + "/" + value;
		if (ends_with(path, "/bind")) {
			// The driver core finds the device and asks the driver whether
			// it matches before it looks at a driver already bound: an
			// unknown device and a device of another driver are both
			// ENODEV, even when that device is bound elsewhere.
			const auto device = platform_devices.find(value);
			if (device == platform_devices.end() || device->second != basename_of(driver))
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
		const auto offered = words_of(read(GOVERNORS_PATH), KERNEL_BLANKS);
		if (std::find(offered.begin(), offered.end(), value) == offered.end())
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = value + "\n";
		return 0;
	}
	if (path == PATH_WAKEUP_COUNT) {
		// The handshake's write-back: an event that came in since the
		// read makes the count differ, and the kernel refuses it as it
		// refuses a text that is no count, with EINVAL.
		long count = 0;
		if (parse_long(value, count) != 0)
			return refuse(EINVAL);
		if (!wake_event_in_preparation.empty()) {
			note("wake-up event " + wake_event_in_preparation);
			wake_event(wake_event_in_preparation);
			wake_event_in_preparation.clear();
		}
		if (std::to_string(count) + "\n" != f.data)
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		events_checked_ = true;
		return 0;
	}
	if (path == PATH_POWER_STATE) {
		const auto offered = words_of(read(PATH_POWER_STATE), KERNEL_BLANKS);
		if (std::find(offered.begin(), offered.end(), value) == offered.end())
			return refuse(EINVAL);
		const bool checked = std::exchange(events_checked_, false);
		if (!wake_event_before_sleep.empty()) {
			note("wake-up event " + wake_event_before_sleep);
			wake_event(wake_event_before_sleep);
			wake_event_before_sleep.clear();
			if (checked)
				return refuse(EBUSY);
		}
		note("write " + path + " " + c_quote(data));
		return suspend(value);
	}
	note("write " + path + " " + c_quote(data));
	// A file on /run or /var/lib grows with each write; an attribute holds
	// the last.
	if (starts_with(path, "/run/") || starts_with(path, "/var/lib/"))
		f.data += data;
	else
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

void Board::wake_event(const std::string& source)
{
	auto bump = [this](const std::string& path) {
		File& f = files[path];
		f.data = std::to_string(strtol(f.data.c_str(), nullptr, 10) + 1) + "\n";
	};
	int source_id = 0;
	for (const wakeup_src& src : WAKEUP_SOURCES) {
		if (source == src.name)
			bump(std::string(src.path) + "/wakeup/wakeup" + std::to_string(source_id) + "/event_count");
		source_id++;
	}
	bump(PATH_WAKEUP_COUNT);
}

int Board::suspend(const std::string& state)
{
	if (suspend_not_counted) {
		note("suspend " + state + ": the kernel returned without suspending");
		return 0;
	}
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
	const bool may_wake = starts_with(wake_event_source, "IRQ ") || wakeup_enabled(wake_event_source);
	if (wake_event_after > 0 && may_wake && event_heard() &&
	    (sleep_for < 0 || wake_event_after < sleep_for)) {
		sleep_for = wake_event_after;
		woken_by = wake_event_source;
	}
	if (sleep_for < 0) {
		note("suspend " + state + ": nothing can wake the board");
		return 0;
	}
	now += sleep_for;
	asleep_ns += sleep_for * 1000000000;
	if (woken_by == "RTC0 alarm")
		rtc.alarm.pending = 1;
	note("suspend " + state + " for " + std::to_string(sleep_for) + " s, woken by " + woken_by);
	const std::string source = woken_by == "RTC0 alarm" ? "RTC0" : woken_by;
	File& success = files[PATH_SUSPEND_SUCCESS];
	success.data = std::to_string(strtol(success.data.c_str(), nullptr, 10) + 1) + "\n";
	File& irq = files[PATH_WAKEUP_IRQ];
	irq.read_errno = ENODATA;
	for (const WakeIrq& w : WAKE_IRQS)
		if (source == w.source) {
			irq.data = std::to_string(w.irq) + "\n";
			irq.read_errno = 0;
		}
	// An interrupt no wake-up source of the board stands for ends the
	// suspend without an event counted.
	if (!starts_with(source, "IRQ "))
		wake_event(source);
	return 0;
}

}  // namespace qz::sim
