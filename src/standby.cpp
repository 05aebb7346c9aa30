// SPDX-License-Identifier: Apache-2.0
// The Standby cycle: the preparation, the RTC wake alarm, suspend to idle
// and the restoration.  See standby.h.
#include <fcntl.h>
#include <linux/rtc.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz/standby.h"

#include "qz/alarm.h"
#include "qz/ethernet.h"
#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/probes.h"
#include "qz/rtc.h"
#include "qz/standby_log.h"
#include "qz/transition.h"
#include "qz/wake_report.h"

namespace qz {

namespace {

// Keyboard input still arriving when the board suspends would wake it at
// once: drain it for at most this many short passes.
constexpr int DRAIN_PASSES = 8;
constexpr int DRAIN_POLL_MS = 10;
constexpr useconds_t DRAIN_PAUSE_US = 250000;

// The preparation after the suspend script, each effect noted in the
// record before it takes place: 0, or the failing step's result.
int standby_prepare(pwr_control& ctl, Transition& t)
{
	if (const int r = t.stop_units(); r < 0)
		return r;
	if (const int r = t.begin(Effect::wake_on_lan); r < 0)
		return r;
	if (set_lan_wol(&ctl) != 0)
		return -EIO;
	if (const int r = t.peripherals_off(ctl.conf.spnd_peripheral[MODE_STANDBY]); r < 0)
		return r;
	if (const int r = t.begin(Effect::qspi_off); r < 0)
		return r;
	// -EIO, not the hook's own error: an unbind the kernel refuses gives
	// -ENODEV, which would count as Standby refused, not failed.
	if (ctl.pre_standby && ctl.pre_standby() < 0)
		return -EIO;
	return 0;
}

// What the sleep write came to.
constexpr int SLEEP_REFUSED_BY_EVENT = 1;

// The kernel's race-free way in: the wake-up events counted so far are read
// and written back, so one that comes in from then on ends the sleep at
// once instead of waiting for the alarm.  0 once the count is written back
// or the kernel has no such count; SLEEP_REFUSED_BY_EVENT when an event came
// in meanwhile; -errno after the line saying why.  `saved`: the count
// written back.
int wakeup_count_handshake(std::optional<std::string>& saved)
{
	const AttributeLine count = read_attribute(PATH_WAKEUP_COUNT);
	if (count.open_error == -ENOENT)
		return 0;
	// The kernel gives no count while an event is being handled (its read
	// is interrupted): that event ends the cycle too.
	if (!count.line)
		return count.read_error == -EINTR ? SLEEP_REFUSED_BY_EVENT : 0;
	int error = 0;
	UniqueFile f = open_for_writing(PATH_WAKEUP_COUNT, error);
	if (!f)
		return error;
	fprintf(f.get(), "%s", count.line->c_str());
	if (const int written = close_written(std::move(f)); written < 0) {
		// The count written back is the one just read: the kernel refuses
		// it only because an event came in since (EINVAL, as for a text
		// that is no count; EBUSY while it suspends by itself).
		if (written == -EINVAL || written == -EBUSY)
			return SLEEP_REFUSED_BY_EVENT;
		report_path_error("write error", PATH_WAKEUP_COUNT, -written);
		return written;
	}
	saved = count.line;
	return 0;
}

// Suspends the board to idle: 0 once the kernel returned from the sleep,
// SLEEP_REFUSED_BY_EVENT when a wake-up event came in first, or -errno
// after the line saying why it did not.
int suspend_to_idle()
{
	Platform& p = platform();
	int error = 0;
	UniqueFile f = open_for_writing(PATH_POWER_STATE, error);
	if (!f)
		return error;
	if (p.stdin_is_tty()) {
		for (int pass = 0; pass < DRAIN_PASSES; pass++) {
			if (p.poll_stdin(DRAIN_POLL_MS) != 1)
				break;
			p.usleep(DRAIN_PAUSE_US);
			p.flush_stdin();
		}
	}
	std::optional<std::string> saved;
	if (const int r = wakeup_count_handshake(saved); r != 0)
		return r;
	// The kernel suspends the board inside this write; it returns after
	// the wake-up, whatever woke the board.
	fprintf(f.get(), "%s\n", SLEEP_STATE_STANDBY);
	// A refused sleep state is reported; the restoration follows anyway.
	if (const int written = close_written(std::move(f)); written < 0) {
		// After the handshake the kernel refuses the sleep (EBUSY) for an
		// event that came in since: its count has moved.
		if (written == -EBUSY && saved && read_attribute(PATH_WAKEUP_COUNT).line != saved)
			return SLEEP_REFUSED_BY_EVENT;
		report_path_error("write error", PATH_POWER_STATE, -written);
		return written;
	}
	return 0;
}

// Suspends and measures the sleep around the write: the report, none when
// the kernel gives no count to measure by.  `slept` says whether the board
// slept: as the kernel counted it when it counts, or as the write said.
std::optional<WakeReport> measured_suspend(const std::vector<wakeup_src>& srcs, bool& slept, time_t& started)
{
	const WakeCounts before = read_wake_counts(srcs);
	started = platform().time();
	const int r = suspend_to_idle();
	if (r < 0) {
		slept = false;
		return std::nullopt;
	}
	const WakeCounts after = read_wake_counts(srcs);
	std::optional<WakeReport> report = compare_wake_counts(srcs, before, after, r == 0);
	slept = report ? report->slept : true;
	return report;
}

// A clock read or conversion that gave -1: the reason, or, without one
// (`error` 0), that -1 was the time itself, one second before 1970, which
// the calls cannot tell from their error.
void report_time_failure(const char* words, int error)
{
	if (error != 0)
		fprintf(platform().err(), "%s: %s\n", words, strerror(error));
	else
		fprintf(platform().err(), "%s: the time is 1969-12-31 23:59:59 UTC, their error value\n", words);
}

enum class Slept {
	yes,
	no,       // after the line saying why
	dry_run,  // all but the suspend itself, as asked
	stopped,  // a stop signal came before the alarm or the sleep
};

// What one sleep came to, as the kernel counted it.
struct SleepMeasure {
	std::optional<WakeReport> report;
	time_t started = 0;
};

// Arms the RTC alarm and sleeps.  Best effort: a failure is reported and the
// restoration follows all the same.
Slept alarm_and_sleep(const pwr_options& opts, Transition& t, const std::vector<wakeup_src>& srcs,
	SleepMeasure& measure)
{
	Platform& p = platform();
	FILE* out = p.out();
	FILE* err = p.err();

	// Closed on every way out of the alarm phase.
	const UniqueFd rtc(p.open(PATH_RTC, O_RDONLY | O_CLOEXEC));
	if (!rtc.valid()) {
		fprintf(err, "%s: unable to find device\n", PATH_RTC);
		return Slept::no;
	}
	rtc_time now;
	memset(&now, 0, sizeof(now));
	if (p.ioctl(rtc.get(), RTC_RD_TIME, &now) < 0) {
		print_perror("read rtc time failed");
		return Slept::no;
	}
	errno = 0;
	const time_t sys_time = p.time();
	if (sys_time == static_cast<time_t>(-1)) {
		report_time_failure("read system time failed", errno);
		return Slept::no;
	}
	AlarmPlan plan;
	if (const int r = plan_alarm(now, sys_time, rtc_keeps_local_time(), opts.seconds, p.local_zone(), plan); r < 0) {
		report_time_failure("convert rtc time failed", r == ALARM_TIME_IS_ERROR_VALUE ? 0 : -r);
		return Slept::no;
	}
	fputs(plan.clocks.c_str(), out);

	if (t.begin(Effect::alarm) != 0)
		return Slept::stopped;
	if (p.ioctl(rtc.get(), RTC_WKALM_SET, &plan.wake) < 0) {
		// The chip kept its alarm as it was: nothing to disarm.
		t.rec.strike(Effect::alarm);
		fprintf(err, "set rtc wake alarm failed\n");
		return Slept::no;
	}

	fprintf(out, "wakeup using %s at %s", PATH_RTC, plan.wakeup_at.c_str());
	// What was printed and written must be on disk and screen before the
	// board sleeps, in a dry run too.
	fflush(out);
	p.sync();

	Slept slept = Slept::dry_run;
	if (!opts.dryrun) {
		if (t.begin(Effect::sleep) != 0)
			slept = Slept::stopped;
		else {
			bool asleep = false;
			measure.report = measured_suspend(srcs, asleep, measure.started);
			slept = asleep ? Slept::yes : Slept::no;
		}
	}
	// Disarmed here, on the descriptor still open: the restoration need
	// not do it again.
	if (disarm_alarm(rtc.get()) == 0)
		t.rec.strike(Effect::alarm);
	return slept;
}

// Standby's refusal when no wake-up source is enabled.
void say_nothing_could_wake()
{
	fprintf(platform().err(),
		"No wake-up source is enabled, so nothing could wake the board from Standby: "
		"enable one first, e.g. \"%s wakeupctl --enable RTC0\"\n",
		PROG_NAME);
}

// The suspend script may have disabled the last wake-up source (a nested
// wakeupctl may): asked again just before the alarm is armed, with the
// refusal's line when none is left.  A dry run never sleeps.
bool nothing_could_wake_now(pwr_control& ctl)
{
	if (ctl.opts.dryrun)
		return false;
	ProbeNotes notes;
	const auto& srcs = ctl.board.wakeup_srcs;
	if (probe_wakeup(ctl.board, notes) == 0 &&
	    std::any_of(srcs.begin(), srcs.end(), [](const wakeup_src& src) { return src.enabled; }))
		return false;
	say_nothing_could_wake();
	return true;
}

int standby_cycle(pwr_control& ctl, SleepMeasure& measure)
{
	Platform& p = platform();
	if (ctl.board.cur_mode != MODE_ACTIVE) {
		fprintf(p.out(), "Warning: Power mode switch requires starting from Active mode!\n");
		return -EALREADY;
	}
	// A board that nothing can wake stays asleep for good: a headless one
	// is lost until its power is cut.  Decided before anything changes; a
	// dry run never sleeps, so it says so and goes on.
	const auto& srcs = ctl.board.wakeup_srcs;
	if (std::none_of(srcs.begin(), srcs.end(), [](const wakeup_src& src) { return src.enabled; })) {
		say_nothing_could_wake();
		if (!ctl.opts.dryrun)
			return -ENODEV;
	}
	Transition t(ctl);
	if (const int r = t.leave_active(); r < 0)
		return stop_signal() ? t.abandon(r) : r;
	if (const int r = standby_prepare(ctl, t); r < 0)
		return t.abandon(r);
	const Slept slept =
		nothing_could_wake_now(ctl) ? Slept::no : alarm_and_sleep(ctl.opts, t, ctl.board.wakeup_srcs, measure);
	// The restoration is the undo of the whole preparation: every step
	// runs, so a headless board comes back reachable whatever fails.
	if (slept == Slept::stopped || stop_signal())
		return t.abandon(-EIO);
	const int restored = undo_transition(t.rec, ctl);
	if (restored == 0)
		discard_transition();
	if (slept == Slept::no && restored == 0)
		fprintf(p.err(), "Standby did not sleep: the board was restored.\n");
	if (slept == Slept::yes && measure.report)
		fprintf(p.out(), "%s\n", wake_line(*measure.report).c_str());
	// A stop signal during the restoration let it finish: it is still
	// reported, with its own status.
	if (stop_signal())
		return interrupted(restored == 0);
	if (restored < 0)
		return restored;
	if (slept == Slept::no)
		return -EAGAIN;
	return t.peripheral_failed ? -EIO : 0;
}

}  // namespace

bool rtc_keeps_local_time()
{
	const UniqueFile f(platform().fopen(PATH_ADJTIME, "r"));
	if (!f)
		return false;
	char line[PWR_BUF] = "";
	bool local = false;
	for (int n = 1; n <= 3 && read_line(line, sizeof(line), f.get()); n++)
		if (n == 3)
			local = strncmp(line, "LOCAL", 5) == 0 && (line[5] == '\n' || line[5] == '\0');
	return local;
}


int set_standby(pwr_control& ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Standby mode");
	SleepMeasure measure;
	const int result = standby_cycle(ctl, measure);
	p.syslog(LOG_INFO, "Exited Standby mode");
	const std::optional<WakeReport>& report = measure.report;
	if (report && report->slept) {
		p.syslog(LOG_INFO, wake_line(*report).c_str());
		// Kept after the run has said all it says: a failure to keep it is
		// a warning, never the cycle's.
		(void)keep_last_standby(LastStandby{measure.started, static_cast<long>(ctl.opts.seconds), *report});
	}
	return result;
}

}  // namespace qz
