// SPDX-License-Identifier: Apache-2.0
// The RTC's wake alarm cleared: by the Standby cycle on the descriptor it
// armed it with, and by the way back to Active from a record that says it
// was armed.
#pragma once

namespace qz {

// Clears the alarm of the RTC open at `fd`, when it is armed: 0, or -errno
// after "read rtc alarm failed" or "disable rtc alarm interrupt failed".
[[nodiscard]] int disarm_alarm(int fd);
// disarm_alarm() on /dev/rtc0, opened for it: also -errno after
// "/dev/rtc0: unable to find device".
[[nodiscard]] int disarm_rtc();

}  // namespace qz
