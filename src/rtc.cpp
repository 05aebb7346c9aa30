// SPDX-License-Identifier: Apache-2.0
// Clearing the RTC's wake alarm.  See rtc.h.
#include "qz/rtc.h"

#include <fcntl.h>
#include <linux/rtc.h>

#include <cerrno>
#include <cstring>

#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

int disarm_alarm(int fd)
{
	Platform& p = platform();
	rtc_wkalrm wake;
	memset(&wake, 0, sizeof(wake));
	if (p.ioctl(fd, RTC_WKALM_RD, &wake) < 0) {
		const int r = failed_errno();  // before the line's own calls touch errno
		fprintf(p.err(), "read rtc alarm failed\n");
		return r;
	}
	// An alarm that is not armed is disarmed already; the chip may hold no
	// valid time for it at all, which a write would be refused for.
	if (!wake.enabled)
		return 0;
	wake.enabled = 0;
	if (p.ioctl(fd, RTC_WKALM_SET, &wake) < 0) {
		const int r = failed_errno();
		fprintf(p.err(), "disable rtc alarm interrupt failed\n");
		return r;
	}
	return 0;
}

int disarm_rtc()
{
	const UniqueFd rtc(platform().open(PATH_RTC, O_RDONLY | O_CLOEXEC));
	if (!rtc.valid()) {
		const int r = failed_errno();
		fprintf(platform().err(), "%s: unable to find device\n", PATH_RTC);
		return r;
	}
	return disarm_alarm(rtc.get());
}

}  // namespace qz
