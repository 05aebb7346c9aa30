// SPDX-License-Identifier: Apache-2.0
// What ended a suspend, as the kernel counts it: each wake-up source's
// events, the interrupt that woke the board, the suspends done and the two
// clocks, read just before the sleep write and right after it returns.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "qz/context.h"

namespace qz {

constexpr const char* PATH_WAKEUP_COUNT = "/sys/power/wakeup_count";
constexpr const char* PATH_WAKEUP_IRQ = "/sys/power/pm_wakeup_irq";
constexpr const char* PATH_SUSPEND_SUCCESS = "/sys/power/suspend_stats/success";

// The kernel's counts at one instant; a count it did not give is none.
struct WakeCounts {
	// Per wake-up source of the board, in the board's order: the events of
	// the kernel's wake-up source kept for its device.
	std::vector<std::optional<long>> events;
	std::optional<long> suspends;
	// CLOCK_BOOTTIME, which runs on while the board sleeps.  Whether
	// CLOCK_MONOTONIC stops meanwhile depends on the idle states the
	// board's CPUs offer suspend-to-idle (on QEMU's virt machine it runs
	// on), so the time asleep is the boot clock's across the sleep write.
	std::optional<timespec> boottime;
};

// Reads the counts of `srcs` now.  Reads sysfs only, prints nothing.
WakeCounts read_wake_counts(const std::vector<wakeup_src>& srcs);

struct WakeReport {
	// The kernel counted a suspend between the two readings.
	bool slept = false;
	double slept_seconds = 0;
	// The board's wake-up source whose events rose, first in the board's
	// order; none when no source of the board counted one.
	std::optional<std::string> woken_by;
	std::optional<long> wake_irq;  // the kernel's pm_wakeup_irq
	// What the report names: "RTC0", "IRQ 42 (ttyAMA0)", "IRQ 42" or
	// "unknown"; the handler names as the kernel gave them, raw.
	std::string what;
	bool operator==(const WakeReport&) const = default;
};

// Compares two readings around one sleep write.  `suspended` false: the
// kernel refused the sleep before it began (an event came in while the
// board was prepared), so what woke it is the source counted since.
// None when the kernel gives no suspend count to tell a sleep by.
std::optional<WakeReport> compare_wake_counts(const std::vector<wakeup_src>& srcs, const WakeCounts& before,
	const WakeCounts& after, bool suspended);

// "Woke up after 59.9 s: RTC0", without a newline; what the report names
// as printable() shows it.
std::string wake_line(const WakeReport& report);

}  // namespace qz
