// SPDX-License-Identifier: Apache-2.0
// The network interfaces' and the RTC's ioctls, with the kernel's request
// numbers and record layouts.
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "board_internal.h"

namespace qz::sim {

namespace {

// struct rtc_time counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as
// 2024-01.
std::string rtc_text(const rtc_time& t)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
		t.tm_hour, t.tm_min, t.tm_sec);
	return buf;
}

// A date and time the RTC can hold: from 1970 on, every field in range.
bool rtc_valid(const rtc_time& t)
{
	// A year before 1970 would survive the round trip below, since timegm() also yields negative
	// seconds, so it has to be refused here.
	if (t.tm_year < 70)
		return false;
	// timegm() carries an out-of-range field into the next one, so a false date comes back
	// changed: 30 February 2023 returns as 2 March and no longer matches.
	const time_t s = rtc_seconds(t);
	tm b{};
	gmtime_r(&s, &b);
	return b.tm_sec == t.tm_sec && b.tm_min == t.tm_min && b.tm_hour == t.tm_hour && b.tm_mday == t.tm_mday &&
	       b.tm_mon == t.tm_mon && b.tm_year == t.tm_year;
}

const char* request_name(unsigned long request)
{
	switch (request) {
	case SIOCGIFFLAGS: return "SIOCGIFFLAGS";
	case SIOCSIFFLAGS: return "SIOCSIFFLAGS";
	case SIOCGMIIPHY: return "SIOCGMIIPHY";
	case SIOCGMIIREG: return "SIOCGMIIREG";
	case SIOCSMIIREG: return "SIOCSMIIREG";
	case SIOCETHTOOL: return "SIOCETHTOOL";
	case RTC_RD_TIME: return "RTC_RD_TIME";
	case RTC_WKALM_SET: return "RTC_WKALM_SET";
	case RTC_WKALM_RD: return "RTC_WKALM_RD";
	default: return "unknown request";
	}
}

}  // namespace

// Reads the fields as UTC whatever the process's time zone; weekday and day of the year play no
// part. suspend() uses the same conversion to work out how long an armed alarm lets the board
// sleep.
int64_t rtc_seconds(const rtc_time& t)
{
	tm b{};
	b.tm_sec = t.tm_sec;
	b.tm_min = t.tm_min;
	b.tm_hour = t.tm_hour;
	b.tm_mday = t.tm_mday;
	b.tm_mon = t.tm_mon;
	b.tm_year = t.tm_year;
	return timegm(&b);
}

// Each request is one step. When begin_step() returns true the request fails with EIO and
// ioctl_effect() does not run, so neither the board's state nor its journal shows the request.
int Board::ioctl(int fd, unsigned long request, void* arg)
{
	return step([&] { return ioctl_effect(fd, request, arg); }, fails_with(EIO, -1));
}

int Board::ioctl_effect(int fd, unsigned long request, void* arg)
{
	auto it = fds_.find(fd);
	if (it == fds_.end()) {
		errno = EBADF;
		return -1;
	}
	if (it->second->kind == Handle::run_lock) {
		errno = ENOTTY;
		return -1;
	}
	return it->second->kind == Handle::rtc_device ? rtc_ioctl(request, arg) : net_ioctl(*it->second, request, arg);
}

int Board::net_ioctl(const Handle& /*h*/, unsigned long request, void* arg)
{
	auto* ifr = static_cast<ifreq*>(arg);
	// A name may fill all IFNAMSIZ bytes with no terminating null, so its length is bounded.
	const std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
	const std::string head = std::string("ioctl ") + request_name(request) + " " + quote_word(name);
	auto fail = [&](int e) {
		// The journal is written first and errno set last, so nothing done while noting can change
		// the error the caller sees.
		note(head + " failed: " + strerror(e));
		errno = e;
		return -1;
	};
	auto it = netdevs.find(name);
	if (it == netdevs.end())
		return fail(ENODEV);
	NetDev& dev = it->second;
	// An error set for a request wins over its normal handling. For SIOCETHTOOL it hits reading
	// and setting alike, as the command is not looked at yet; set_wol_errno fails the setting
	// alone.
	if (auto e = dev.ioctl_errno.find(request); e != dev.ioctl_errno.end())
		return fail(e->second);

	// The MII record lies inside the ifreq itself, whereas SIOCETHTOOL's record is one that
	// ifr_data points to.
	auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr->ifr_data);
	switch (request) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = static_cast<short>(dev.flags);
		note(head + " -> flags " + hex16(dev.flags));
		return 0;
	case SIOCSIFFLAGS:
		// ifr_flags is a signed short; the cast keeps its 16 bits without extending the sign, so
		// -32768 is taken as 0x8000.
		dev.flags = static_cast<uint16_t>(ifr->ifr_flags);
		note(head + " flags " + hex16(dev.flags));
		return 0;
	case SIOCGMIIPHY:
		if (!dev.has_phy)
			return fail(EOPNOTSUPP);
		mii->phy_id = dev.phy_id;
		note(head + " -> phy " + std::to_string(dev.phy_id));
		return 0;
	// MII_BMCR is the one register the board keeps; another register reads 0xffff even at the
	// PHY's own address.
	case SIOCGMIIREG:
		if (!dev.has_phy)
			return fail(EOPNOTSUPP);
		// An address with no PHY behind it reads as all ones.
		mii->val_out = (mii->phy_id == dev.phy_id && mii->reg_num == MII_BMCR) ? dev.bmcr : 0xffff;
		note(head + " phy " + std::to_string(mii->phy_id) + " reg " + std::to_string(mii->reg_num) + " -> " +
			hex16(mii->val_out));
		return 0;
	case SIOCSMIIREG:
		if (!dev.has_phy)
			return fail(EOPNOTSUPP);
		// A write to another PHY address or register is noted and succeeds, but changes nothing.
		note(head + " phy " + std::to_string(mii->phy_id) + " reg " + std::to_string(mii->reg_num) + " val " +
			hex16(mii->val_in));
		if (mii->phy_id == dev.phy_id && mii->reg_num == MII_BMCR)
			dev.bmcr = mii->val_in;
		return 0;
	case SIOCETHTOOL: {
		auto* wol = static_cast<ethtool_wolinfo*>(static_cast<void*>(ifr->ifr_data));
		// The kernel answers Wake-on-LAN, asked or set, to CAP_NET_ADMIN only.
		if (euid != 0)
			return fail(EPERM);
		if (wol->cmd == ETHTOOL_GWOL) {
			if (!dev.wol_supported)
				return fail(EOPNOTSUPP);
			wol->supported = dev.wol_supported;
			wol->wolopts = dev.wolopts;
			note(head + " ETHTOOL_GWOL -> supported " + hex16(dev.wol_supported) + " wolopts " +
				hex16(dev.wolopts));
			return 0;
		}
		if (wol->cmd == ETHTOOL_SWOL) {
			if (dev.set_wol_errno)
				return fail(dev.set_wol_errno);
			// One unsupported bit refuses the whole set: with 0x20 supported, 0x21 leaves 0x01 and
			// fails. Zero, which turns Wake-on-LAN off, passes on any port.
			if (wol->wolopts & ~dev.wol_supported)
				return fail(EINVAL);
			// suspend() looks for WAKE_MAGIC here to decide whether a LAN port hears its wake-up
			// event.
			dev.wolopts = wol->wolopts;
			note(head + " ETHTOOL_SWOL wolopts " + hex16(wol->wolopts));
			return 0;
		}
		return fail(EOPNOTSUPP);
	}
	default:
		return fail(ENOTTY);
	}
}

int Board::rtc_ioctl(unsigned long request, void* arg)
{
	const std::string head = std::string("ioctl rtc0 ") + request_name(request);
	// A count in ioctl_fault_after lets that many requests through before the error starts: with
	// 2, the third fails, and so does each later one, since the count stays at 0 and the error
	// stays set.
	if (auto e = rtc.ioctl_errno.find(request); e != rtc.ioctl_errno.end()) {
		if (auto ok = rtc.ioctl_fault_after.find(request); ok != rtc.ioctl_fault_after.end() && ok->second > 0)
			ok->second--;
		else {
			note(head + " failed: " + strerror(e->second));
			errno = e->second;
			return -1;
		}
	}
	switch (request) {
	case RTC_RD_TIME: {
		// The RTC keeps its own count of seconds, read as a calendar date.
		const time_t t = now + rtc.offset;
		tm b{};
		gmtime_r(&t, &b);
		auto* r = static_cast<rtc_time*>(arg);
		*r = rtc_time{};
		r->tm_sec = b.tm_sec;
		r->tm_min = b.tm_min;
		r->tm_hour = b.tm_hour;
		r->tm_mday = b.tm_mday;
		r->tm_mon = b.tm_mon;
		r->tm_year = b.tm_year;
		r->tm_wday = b.tm_wday;
		r->tm_yday = b.tm_yday;
		note(head + " -> " + rtc_text(*r));
		return 0;
	}
	case RTC_WKALM_SET:
		// The kernel takes only a real calendar time, whether the alarm is
		// armed or disarmed.
		if (!rtc_valid(static_cast<rtc_wkalrm*>(arg)->time)) {
			// A refused alarm leaves the one set before in place.
			note(head + " failed: " + strerror(EINVAL));
			errno = EINVAL;
			return -1;
		}
		// The record is kept whole, so the caller's pending flag replaces the one suspend() raises
		// when the alarm wakes the board.
		rtc.alarm = *static_cast<rtc_wkalrm*>(arg);
		note(head + " enabled " + std::to_string(rtc.alarm.enabled) + " " + rtc_text(rtc.alarm.time));
		return 0;
	case RTC_WKALM_RD:
		*static_cast<rtc_wkalrm*>(arg) = rtc.alarm;
		note(head + " -> enabled " + std::to_string(rtc.alarm.enabled) + " pending " +
			std::to_string(rtc.alarm.pending) + " " + rtc_text(rtc.alarm.time));
		return 0;
	default:
		note(head + " failed: " + strerror(ENOTTY));
		errno = ENOTTY;
		return -1;
	}
}

}  // namespace qz::sim
