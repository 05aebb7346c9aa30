// SPDX-License-Identifier: Apache-2.0
// What the Standby tests share: the fixture that runs `set --mode standby` on
// the simulated board, and the lines a whole cycle prints, logs and asks of the RTC.
#pragma once

#include <linux/ethtool.h>

#include <string>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"

namespace qz::sim {

// DST rules spelled out, so the tests need no zoneinfo files.
inline const char* const TZ_BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";

// The board's clock and RTC agree, in UTC, with --seconds 60.
inline const std::string CLOCKS =
	"tdelta   = 0\n"
	"\ttzone   = 0\n"
	"\ttzname  = UTC\n"
	"\tsystime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
	"\trtctime = 1781676000, (UTC) Wed Jun 17 06:00:00 2026\n"
	"alarm 1781676060, sys_time 1781676000, rtc_time 1781676000, seconds 60\n";
inline const std::string WAKEUP_LINE = "wakeup using /dev/rtc0 at Wed Jun 17 06:01:00 2026\n";
// At LOG_INFO, through the connection the run opened.
inline const std::vector<std::string> LOGGED = {
	"syslog info \"Entering Standby mode\"",
	"syslog info \"Exited Standby mode\"",
};

inline const std::string RTC_READ = "ioctl rtc0 RTC_RD_TIME -> 2026-06-17 06:00:00";
inline const std::string RTC_ARM = "ioctl rtc0 RTC_WKALM_SET enabled 1 2026-06-17 06:01:00";
inline const std::string RTC_READ_BACK = "ioctl rtc0 RTC_WKALM_RD -> enabled 1 pending 0 2026-06-17 06:01:00";
inline const std::string RTC_READ_BACK_RANG = "ioctl rtc0 RTC_WKALM_RD -> enabled 1 pending 1 2026-06-17 06:01:00";
inline const std::string RTC_DISARM = "ioctl rtc0 RTC_WKALM_SET enabled 0 2026-06-17 06:01:00";
inline const std::string SLEPT_60 = "suspend freeze for 60 s, woken by RTC0 alarm";
inline const std::string HANDSHAKE = "write /sys/power/wakeup_count \"0\"";
// What a run that did not sleep says last, once the board is restored.
inline const std::string NO_SLEEP = "Standby did not sleep: the board was restored.\n";

class StandbyTest : public SimTest {
protected:
	int standby(std::vector<std::string> extra = {"--seconds", "60"})
	{
		std::vector<std::string> args = {"set", "--mode", "standby"};
		args.insert(args.end(), extra.begin(), extra.end());
		return run(args);
	}

	// The journal entries after the first one equal to `from`, up to but
	// not including the first that starts with one of `until`.
	std::vector<std::string> between(const std::string& from, const std::vector<std::string>& until) const
	{
		std::vector<std::string> picked;
		bool in = false;
		for (const std::string& e : journal()) {
			if (!in) {
				in = e == from;
				continue;
			}
			for (const std::string& u : until)
				if (e.compare(0, u.size(), u) == 0)
					return picked;
			picked.push_back(e);
		}
		return picked;
	}

	bool wol_armed() { return board.netdevs["eth0"].wolopts == WAKE_MAGIC && board.netdevs["eth1"].wolopts == WAKE_MAGIC; }

	// The cellular modem and an LED stand for the peripherals of the
	// Standby mask.
	bool peripherals_off() { return board.devices["cellular Cellular1"].power == "off" && board.leds["status"] == "off"; }
	bool peripherals_on() { return board.devices["cellular Cellular1"].power == "on" && board.leds["status"] == "on"; }
};

}  // namespace qz::sim
