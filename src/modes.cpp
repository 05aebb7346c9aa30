// SPDX-License-Identifier: Apache-2.0
// The `set` command: the Active and Conservation transitions, the Standby
// cycle with its RTC wake alarm, and the governor and unit control they
// share.
#include <fcntl.h>
#include <linux/rtc.h>
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "qz/modes.h"

#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"

namespace qz {

namespace {

constexpr const char* RTC_DEVICE = "/dev/rtc0";
// The RTC's scale, UTC or local time, as hwclock keeps it.
constexpr const char* PATH_ADJTIME = "/etc/adjtime";
constexpr const char* WAKEUP_UNIT = "qz-pwr-wakeup";
constexpr const char* WAKEUP_TIMER = "qz-pwr-wakeup.timer";
constexpr const char* GOVERNOR_ACTIVE = "performance";
// Keyboard input still arriving when the board suspends would wake it at
// once: drain it for at most this many short passes.
constexpr int DRAIN_PASSES = 8;
constexpr int DRAIN_POLL_MS = 10;
constexpr useconds_t DRAIN_PAUSE_US = 250000;
// The alarm of a Standby without --seconds: 0xfff000 s, about 194 days.
constexpr int64_t DEFAULT_WAKE = 16773120;

// Stops or starts one configured entry, announcing it first.
int run_unit_command(pwr_control* ctl, bool start, uint32_t i)
{
	Platform& p = platform();
	const char* entry = ctl->conf.spnd_systemd[i].c_str();
	fprintf(p.out(), start ? "Start %s systemd.\n" : "Stop %s systemd.\n", entry);
	// An entry may name several units ("a.service b.service"): each word is
	// one argument of systemctl, in order, as a shell would split them, but
	// no word is ever read as shell syntax, and none is cut.
	Argv argv = {"systemctl", start ? "start" : "stop"};
	const std::string_view blanks = " \t";
	const std::string_view text = entry;
	for (size_t at = text.find_first_not_of(blanks); at != std::string_view::npos;) {
		const size_t end = std::min(text.find_first_of(blanks, at), text.size());
		argv.emplace_back(text.substr(at, end - at));
		at = text.find_first_not_of(blanks, end);
	}
	if (run_cmd(argv) != 0) {
		fprintf(p.err(), start ? "Failed to start systemd %s.\n" : "Failed to stop systemd %s.\n", entry);
		return -1;
	}
	return 0;
}

int run_user_script(const char* path, const char* which)
{
	const int rc = run_script(path);
	if (rc != 0) {
		fprintf(platform().err(), "Failed to run %s script. rc=%d\n", which, rc);
		return -1;
	}
	return 0;
}

// Stops the configured unit entries in order, announcing each on standard
// output; `stopped` counts those that did.  -1 at the first entry that
// fails, after its "Failed to stop systemd <entry>." line: the entries
// after it are not tried.
int units_stop(pwr_control* ctl, uint32_t& stopped)
{
	for (stopped = 0; stopped < ctl->conf.spnd_systemd.size(); ++stopped)
		if (run_unit_command(ctl, false, stopped) != 0)
			return -1;
	return 0;
}

// Starts the first `count` entries again, last first, as units_stop()
// stops them; -1 at the first that fails, none already started is stopped
// again.
int units_start(pwr_control* ctl, uint32_t count)
{
	for (uint32_t i = count; i-- > 0;)
		if (run_unit_command(ctl, true, i) != 0)
			return -1;
	return 0;
}

int write_governor(const char* name)
{
	Platform& p = platform();
	FILE* f = p.fopen(PATH_GOVERNOR, "w");
	if (!f) {
		report_path_error("cannot open", PATH_GOVERNOR, errno);
		return -1;
	}
	// Written as given: the kernel refuses a governor it does not offer.
	if (const int written = write_and_close(f, name); written < 0) {
		report_path_error("write error", PATH_GOVERNOR, -written);
		return -1;
	}
	return 0;
}

// Writes the governor of the mode asked ("performance" for Active, the
// configured one for Conservation): 0, or -1 after "cannot open: <path>:
// <reason>" or "write error: <path>: <reason>"; -1, printing nothing, for
// another mode.
int set_cpufreq_policy(pwr_control* ctl)
{
	const uint32_t mode = ctl->opts.mode;
	if (mode != MODE_ACTIVE && mode != MODE_CONSERVATION)
		return -1;
	return write_governor(mode == MODE_ACTIVE ? GOVERNOR_ACTIVE : ctl->conf.governor.c_str());
}

// What a Conservation or Standby transition has done since its suspend
// script ran: what a failure has to undo, and what the Standby cycle
// restores after the sleep.
struct TransitionDone {
	uint32_t mode_index;          // the mask the peripherals went off by
	uint32_t units_stopped = 0;   // entries 0 .. units_stopped - 1
	bool peripherals_off = false;
	bool pre_standby_reached = false;
	bool governor_changed = false;
};

// Undoes, last first, what a transition did, then runs the resume script.
// Every step runs whatever failed before it, so a failure never leaves the
// board half off; each reports itself, and any failure makes the result -1.
// Wake-on-LAN stays armed: it is harmless while the board is awake.
int undo_transition(pwr_control* ctl, const TransitionDone& done)
{
	int result = 0;
	if (done.governor_changed && write_governor(GOVERNOR_ACTIVE) != 0)
		result = -1;
	if (done.pre_standby_reached && ctl->post_standby && ctl->post_standby() != 0)
		result = -1;
	if (done.peripherals_off)
		pwr_peripherals(ctl, done.mode_index, "on");
	if (units_start(ctl, done.units_stopped) != 0)
		result = -1;
	if (run_user_script(PATH_RESUME_SCRIPT, "resume") != 0)
		result = -1;
	return result;
}

int set_active(pwr_control* ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Active mode");
	if (ctl->board.cur_mode == MODE_ACTIVE) {
		fprintf(p.out(), "Warning: System is already in Active mode!\n");
		return -1;
	}
	if (run_user_script(PATH_RESUME_SCRIPT, "resume") != 0 ||
	    units_start(ctl, static_cast<uint32_t>(ctl->conf.spnd_systemd.size())) != 0)
		return -1;
	// Conservation's own mask: these are the peripherals it switched off.
	pwr_peripherals(ctl, MODE_CONSERVATION, "on");
	if (set_cpufreq_policy(ctl) != 0)
		return -1;
	// A wake-up timer left by Conservation has nothing left to do.
	if (run_cmd({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}) == 0 &&
	    run_cmd({"systemctl", "stop", WAKEUP_TIMER}) != 0)
		fprintf(p.err(), "Failed to stop %s\n", WAKEUP_TIMER);
	fprintf(p.out(), "System goes into Active mode\n");
	return 0;
}

// The steps of Conservation after its suspend script, noted in `done` as
// they take effect.
int conservation_steps(pwr_control* ctl, TransitionDone& done)
{
	if (units_stop(ctl, done.units_stopped) != 0)
		return -1;
	pwr_peripherals(ctl, MODE_CONSERVATION, "off");
	done.peripherals_off = true;
	// A governor the kernel refused was never written: nothing to undo.
	if (set_cpufreq_policy(ctl) != 0)
		return -1;
	done.governor_changed = true;
	if (ctl->opts.seconds != 0) {
		char on_active[64];
		snprintf(on_active, sizeof(on_active), "--on-active=%ld", static_cast<long>(ctl->opts.seconds));
		char unit[64];
		snprintf(unit, sizeof(unit), "--unit=%s", WAKEUP_UNIT);
		const Argv timer = {"systemd-run", unit, "--quiet", "--collect", on_active,
			PROG_NAME, "set", "-m", "active"};
		if (run_cmd(timer) != 0) {
			fprintf(platform().err(), "Failed to set wakeup systemd.timer\n");
			return -1;
		}
	}
	return 0;
}

int set_conservation(pwr_control* ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Conservation mode");
	if (ctl->board.cur_mode == MODE_CONSERVATION) {
		fprintf(p.out(), "Warning: System is already in Conservation mode!\n");
		return -1;
	}
	if (run_user_script(PATH_SUSPEND_SCRIPT, "suspend") != 0)
		return -1;
	// Half of Conservation would leave the governor saying Active with the
	// peripherals off, and Active would refuse to switch them back on: a
	// failure undoes what was done.
	TransitionDone done{MODE_CONSERVATION};
	if (conservation_steps(ctl, done) != 0) {
		undo_transition(ctl, done);
		return -1;
	}
	fprintf(p.out(), "System goes into Conservation mode\n");
	return 0;
}

// ---- Standby

// The preparation after the suspend script, noted in `done` as it takes
// effect.
int standby_prepare(pwr_control* ctl, TransitionDone& done)
{
	if (units_stop(ctl, done.units_stopped) != 0 || set_lan_wol(ctl) != 0)
		return -1;
	pwr_peripherals(ctl, MODE_STANDBY, "off");
	done.peripherals_off = true;
	done.pre_standby_reached = true;
	if (ctl->pre_standby && ctl->pre_standby() != 0)
		return -1;
	return 0;
}

void suspend_to_idle()
{
	Platform& p = platform();
	FILE* f = p.fopen(PATH_POWER_STATE, "w");
	if (!f) {
		report_path_error("cannot open", PATH_POWER_STATE, errno);
		return;
	}
	if (p.stdin_is_tty()) {
		for (int pass = 0; pass < DRAIN_PASSES; pass++) {
			if (p.poll_stdin(DRAIN_POLL_MS) != 1)
				break;
			p.usleep(DRAIN_PAUSE_US);
			p.flush_stdin();
		}
	}
	// The kernel suspends the board inside this write; it returns after
	// the wake-up, whatever woke the board.
	fprintf(f, "%s\n", SLEEP_STATE_STANDBY);
	// A refused sleep state is reported; the restoration follows anyway.
	if (const int written = close_attribute(f); written < 0)
		report_path_error("write error", PATH_POWER_STATE, -written);
}

// Whether the RTC keeps local time: as hwclock reads /etc/adjtime, its
// third line says "LOCAL" or "UTC", and a missing file or line means UTC,
// Linux's default.
bool rtc_keeps_local_time()
{
	FILE* f = platform().fopen(PATH_ADJTIME, "r");
	if (!f)
		return false;
	char line[PWR_BUF] = "";
	bool local = false;
	for (int n = 1; n <= 3 && read_line(line, sizeof(line), f); n++)
		if (n == 3)
			local = strncmp(line, "LOCAL", 5) == 0 && (line[5] == '\n' || line[5] == '\0');
	fclose(f);
	return local;
}

// The instant of a local wall-clock reading.  A reading that happens twice
// (the hour the clocks go back) is taken as the later, standard-time one,
// whatever glibc guessed in an earlier call: with tm_isdst -1, mktime's
// choice depends on the state its previous calls left.  A reading that
// never happens (the hour skipped going forward) is left to mktime.
time_t local_instant(tm& reading)
{
	for (const int isdst : {0, 1}) {
		tm probe = reading;
		probe.tm_isdst = isdst;
		const time_t t = mktime(&probe);
		if (t != static_cast<time_t>(-1) && probe.tm_isdst == isdst && probe.tm_hour == reading.tm_hour &&
		    probe.tm_min == reading.tm_min && probe.tm_mday == reading.tm_mday) {
			reading = probe;
			return t;
		}
	}
	return mktime(&reading);
}

// A clock read or conversion that gave -1: errno's reason, or, when it set
// none, that -1 was the time itself, one second before 1970, which the
// calls cannot tell from their error.
void report_time_failure(const char* words)
{
	if (errno != 0)
		print_perror(words);
	else
		fprintf(platform().err(), "%s: the time is 1969-12-31 23:59:59 UTC, their error value\n", words);
}

void disarm_alarm(int fd)
{
	Platform& p = platform();
	rtc_wkalrm wake;
	memset(&wake, 0, sizeof(wake));
	if (p.ioctl(fd, RTC_WKALM_RD, &wake) < 0) {
		fprintf(p.err(), "read rtc alarm failed\n");
		return;
	}
	wake.enabled = 0;
	if (p.ioctl(fd, RTC_WKALM_SET, &wake) < 0)
		fprintf(p.err(), "disable rtc alarm interrupt failed\n");
}

// Arms the RTC alarm and sleeps.  Best effort: a failure is reported and the
// restoration follows all the same.
void standby_alarm_and_sleep(pwr_control* ctl)
{
	Platform& p = platform();
	FILE* out = p.out();
	FILE* err = p.err();

	// Closed on every way out of the alarm phase.
	const UniqueFd rtc(p.open(RTC_DEVICE, O_RDONLY | O_CLOEXEC));
	if (!rtc.valid()) {
		fprintf(err, "%s: unable to find device\n", RTC_DEVICE);
		return;
	}
	tm local;
	memset(&local, 0, sizeof(local));
	tzset();

	rtc_time now;
	memset(&now, 0, sizeof(now));
	if (p.ioctl(rtc.get(), RTC_RD_TIME, &now) < 0) {
		print_perror("read rtc time failed");
		return;
	}
	errno = 0;
	const time_t sys_time = p.time();
	if (sys_time == static_cast<time_t>(-1)) {
		report_time_failure("read system time failed");
		return;
	}
	local.tm_sec = now.tm_sec;
	local.tm_min = now.tm_min;
	local.tm_hour = now.tm_hour;
	local.tm_mday = now.tm_mday;
	local.tm_mon = now.tm_mon;
	local.tm_year = now.tm_year;
	local.tm_isdst = -1;
	// The reading on the RTC's own scale, before mktime normalises the
	// record: the alarm is counted from it.
	tm reading = local;
	const bool local_scale = rtc_keeps_local_time();
	errno = 0;
	const time_t rtc_time = local_scale ? local_instant(local) : timegm(&local);
	if (rtc_time == static_cast<time_t>(-1)) {
		report_time_failure("convert rtc time failed");
		return;
	}
	// glibc's tzname and daylight follow the last conversion to local
	// time: the zone printed below is the one at the reading, on either
	// scale.
	if (!local_scale)
		localtime_r(&rtc_time, &local);

	char text[PWR_BUF];
	tm utc;
	fprintf(out, "tdelta   = %ld\n", static_cast<long>(sys_time - rtc_time));
	fprintf(out, "\ttzone   = %ld\n", static_cast<long>(::timezone));
	fprintf(out, "\ttzname  = %s\n", ::tzname[::daylight]);
	fprintf(out, "\tsystime = %ld, (UTC) %s", static_cast<long>(sys_time),
		asctime_r(gmtime_r(&sys_time, &utc), text));
	fprintf(out, "\trtctime = %ld, (UTC) %s", static_cast<long>(rtc_time),
		asctime_r(gmtime_r(&rtc_time, &utc), text));

	// rtc_time is the instant the reading stands for on the RTC's scale, so
	// the diagnostics and the wake-up line show the local time at which the
	// board wakes; the alarm instant here is only printed.
	const int64_t seconds = ctl->opts.seconds;
	const int64_t offset = seconds != 0 ? seconds : DEFAULT_WAKE;
	const time_t alarm = rtc_time + offset;
	if (seconds != 0)
		fprintf(out, "alarm %ld, sys_time %ld, rtc_time %ld, seconds %lu\n", static_cast<long>(alarm),
			static_cast<long>(sys_time), static_cast<long>(rtc_time), static_cast<unsigned long>(seconds));

	// The RTC counts plain seconds and knows no time zone: its alarm is the
	// reading plus the offset in calendar arithmetic no daylight-saving
	// change can move (a local-time round trip would put it an hour off
	// whenever a change falls in between), so the board sleeps exactly the
	// asked seconds by the RTC's own count.
	const time_t alarm_on_rtc = timegm(&reading) + offset;
	rtc_wkalrm wake;
	memset(&wake, 0, sizeof(wake));
	tm at;
	gmtime_r(&alarm_on_rtc, &at);
	wake.enabled = 1;
	wake.time.tm_sec = at.tm_sec;
	wake.time.tm_min = at.tm_min;
	wake.time.tm_hour = at.tm_hour;
	wake.time.tm_mday = at.tm_mday;
	wake.time.tm_mon = at.tm_mon;
	wake.time.tm_year = at.tm_year;
	wake.time.tm_wday = -1;
	wake.time.tm_yday = -1;
	wake.time.tm_isdst = -1;
	if (p.ioctl(rtc.get(), RTC_WKALM_SET, &wake) < 0) {
		fprintf(err, "set rtc wake alarm failed\n");
		return;
	}

	fprintf(out, "wakeup using %s at %s", RTC_DEVICE, ctime_r(&alarm, text));
	// What was printed and written must be on disk and screen before the
	// board sleeps, in a dry run too.
	fflush(out);
	p.sync();

	if (!ctl->opts.dryrun)
		suspend_to_idle();
	disarm_alarm(rtc.get());
}

int standby_cycle(pwr_control* ctl)
{
	if (ctl->board.cur_mode != MODE_ACTIVE) {
		fprintf(platform().out(), "Warning: Power mode switch requires starting from Active mode!\n");
		return -1;
	}
	// A board that nothing can wake stays asleep for good: a headless one
	// is lost until its power is cut.  Decided before anything changes; a
	// dry run never sleeps, so it says so and goes on.
	const auto& srcs = ctl->board.wakeup_srcs;
	if (std::none_of(srcs.begin(), srcs.end(), [](const wakeup_src& src) { return src.enabled; })) {
		fprintf(platform().err(),
			"No wake-up source is enabled, so nothing could wake the board from Standby: "
			"enable one first, e.g. \"%s wakeupctl --enable RTC0\"\n",
			PROG_NAME);
		if (!ctl->opts.dryrun)
			return -1;
	}
	if (run_user_script(PATH_SUSPEND_SCRIPT, "suspend") != 0)
		return -1;
	TransitionDone done{MODE_STANDBY};
	if (standby_prepare(ctl, done) != 0) {
		undo_transition(ctl, done);
		return -1;
	}
	standby_alarm_and_sleep(ctl);
	// The restoration is the undo of the whole preparation: every step
	// runs, so a headless board comes back reachable whatever fails.
	return undo_transition(ctl, done);
}

int set_standby(pwr_control* ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Standby mode");
	const int result = standby_cycle(ctl);
	p.syslog(LOG_INFO, "Exited Standby mode");
	return result;
}

}  // namespace

int cmd_set(pwr_control* ctl)
{
	assert(ctl);
	switch (ctl->opts.mode) {
	case MODE_ACTIVE:
		return set_active(ctl);
	case MODE_CONSERVATION:
		return set_conservation(ctl);
	case MODE_STANDBY:
		return set_standby(ctl);
	default:
		fprintf(platform().err(), "Please describe desired power mode\n");
		return -1;
	}
}

}  // namespace qz
