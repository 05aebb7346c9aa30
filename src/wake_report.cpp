// SPDX-License-Identifier: Apache-2.0
// What ended a suspend, read from the kernel's counts.  See wake_report.h.
#include "qz/wake_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qz/helpers.h"
#include "qz/platform.h"
#include "qz/printable.h"

namespace qz {

namespace {

// A whole decimal number the attribute's first line holds.
std::optional<long> read_number(const std::string& path)
{
	const AttributeLine attr = read_attribute(path.c_str());
	if (!attr.line || attr.line->empty())
		return std::nullopt;
	char* end = nullptr;
	const long value = strtol(attr.line->c_str(), &end, 10);
	if (*end != '\0' || value < 0)
		return std::nullopt;
	return value;
}

// The events of the kernel's wake-up source of the device at `device`: its
// wakeup/wakeupN directory, the same source /sys/class/wakeup/wakeupN
// links back to the device.
std::optional<long> device_events(const char* device)
{
	const std::string dir = std::string(device) + "/wakeup";
	std::vector<std::string> names;
	if (platform().list_dir(dir.c_str(), names) < 0)
		return std::nullopt;
	std::optional<long> total;
	for (const std::string& name : names) {
		if (name.compare(0, 6, "wakeup") != 0)
			continue;
		std::string count = dir;
		count.append("/").append(name).append("/event_count");
		if (const auto n = read_number(count))
			total = total.value_or(0) + *n;
	}
	return total;
}

std::optional<timespec> clock_now(clockid_t clock)
{
	timespec now{};
	if (platform().clock_gettime(clock, &now) != 0)
		return std::nullopt;
	return now;
}

double seconds_between(const timespec& a, const timespec& b)
{
	return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// The handler names the kernel lists for the interrupt, as
// /sys/kernel/irq/N/actions gives them; empty when it gives none.
std::string irq_actions(long irq)
{
	const AttributeLine attr = read_attribute(("/sys/kernel/irq/" + std::to_string(irq) + "/actions").c_str());
	return attr.line.value_or("");
}

}  // namespace

WakeCounts read_wake_counts(const std::vector<wakeup_src>& srcs)
{
	WakeCounts counts;
	for (const wakeup_src& src : srcs)
		counts.events.push_back(device_events(src.path));
	counts.suspends = read_number(PATH_SUSPEND_SUCCESS);
	counts.boottime = clock_now(CLOCK_BOOTTIME);
	return counts;
}

std::optional<WakeReport> compare_wake_counts(const std::vector<wakeup_src>& srcs, const WakeCounts& before,
	const WakeCounts& after, bool suspended)
{
	if (!before.suspends || !after.suspends)
		return std::nullopt;
	WakeReport report;
	report.slept = !suspended || *after.suspends > *before.suspends;
	if (!report.slept)
		return report;
	if (suspended && before.boottime && after.boottime) {
		const double asleep = seconds_between(*before.boottime, *after.boottime);
		report.slept_seconds = asleep > 0 ? asleep : 0;
	}
	for (size_t i = 0; i < srcs.size() && i < before.events.size() && i < after.events.size(); i++)
		if (before.events[i] && after.events[i] && *after.events[i] > *before.events[i]) {
			report.woken_by = srcs[i].name;
			break;
		}
	// The interrupt is the kernel's word for a suspend it ended; one
	// refused before it began keeps the last suspend's.
	if (suspended)
		report.wake_irq = read_number(PATH_WAKEUP_IRQ);
	if (report.woken_by)
		report.what = *report.woken_by;
	else if (report.wake_irq) {
		report.what = "IRQ " + std::to_string(*report.wake_irq);
		std::string names = irq_actions(*report.wake_irq);
		if (!names.empty())
			report.what += " (" + names + ")";
	} else
		report.what = "unknown";
	return report;
}

std::string wake_line(const WakeReport& report)
{
	char seconds[32];
	snprintf(seconds, sizeof(seconds), "%.1f", report.slept_seconds);
	// The interrupt's handler names are whatever its drivers registered:
	// shown printable, as the cycle prints and logs this line.
	return std::string("Woke up after ") + seconds + " s: " + printable(report.what);
}

}  // namespace qz
