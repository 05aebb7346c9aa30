// SPDX-License-Identifier: Apache-2.0
// Standby: the preparation, the RTC wake alarm, suspend to idle and the
// restoration, as one cycle.
#pragma once

#include "qz/context.h"

namespace qz {

// The whole cycle of `set --mode standby`, between its two syslog records:
// 0 once the board slept and came back whole; -EINTR after interrupted()'s
// line; another negative errno after the line saying why (the board not in
// Active, nothing enabled to wake it, a step that failed and was undone, a
// sleep that did not happen, a restoration that failed).
[[nodiscard]] int set_standby(pwr_control& ctl);
// Whether the RTC keeps local time: as hwclock reads /etc/adjtime, its
// third line says "LOCAL" or "UTC", and a missing file or line means UTC,
// Linux's default.
[[nodiscard]] bool rtc_keeps_local_time();

}  // namespace qz
