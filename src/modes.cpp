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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/modes.h"

#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/transition.h"

namespace qz {

namespace {

constexpr const char* RTC_DEVICE = "/dev/rtc0";
// The RTC's scale, UTC or local time, as hwclock keeps it.
constexpr const char* PATH_ADJTIME = "/etc/adjtime";
constexpr const char* WAKEUP_UNIT = "qz-pwr-wakeup";
constexpr const char* WAKEUP_TIMER = "qz-pwr-wakeup.timer";
// Keyboard input still arriving when the board suspends would wake it at
// once: drain it for at most this many short passes.
constexpr int DRAIN_PASSES = 8;
constexpr int DRAIN_POLL_MS = 10;
constexpr useconds_t DRAIN_PAUSE_US = 250000;
// The alarm of a Standby without --seconds: 0xfff000 s, about 194 days.
constexpr int64_t DEFAULT_WAKE = 16773120;

// The words of a configured unit entry ("a.service b.service"), split as
// a shell would split them, but never read as shell syntax and never cut.
std::vector<std::string> entry_words(const std::string& entry)
{
	std::vector<std::string> words;
	const std::string_view blanks = " \t";
	const std::string_view text = entry;
	for (size_t at = text.find_first_not_of(blanks); at != std::string_view::npos;) {
		const size_t end = std::min(text.find_first_of(blanks, at), text.size());
		words.emplace_back(text.substr(at, end - at));
		at = text.find_first_not_of(blanks, end);
	}
	return words;
}

// Stops or starts `units` (each one argument of systemctl, in order),
// announcing them as `shown` first.
int run_unit_command(bool start, const std::string& shown, const std::vector<std::string>& units)
{
	Platform& p = platform();
	fprintf(p.out(), start ? "Start %s systemd.\n" : "Stop %s systemd.\n", shown.c_str());
	Argv argv = {"systemctl", start ? "start" : "stop"};
	argv.insert(argv.end(), units.begin(), units.end());
	if (run_cmd(argv) != 0) {
		fprintf(p.err(), start ? "Failed to start systemd %s.\n" : "Failed to stop systemd %s.\n", shown.c_str());
		return -1;
	}
	return 0;
}

int run_unit_entry(pwr_control* ctl, bool start, uint32_t i)
{
	const std::string& entry = ctl->conf.spnd_systemd[i];
	return run_unit_command(start, entry, entry_words(entry));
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

// Starts every configured entry, last first: -1 at the first that fails.
int units_start_all(pwr_control* ctl)
{
	for (size_t i = ctl->conf.spnd_systemd.size(); i-- > 0;)
		if (run_unit_entry(ctl, true, static_cast<uint32_t>(i)) != 0)
			return -1;
	return 0;
}

int write_governor(const char* name)
{
	Platform& p = platform();
	UniqueFile f(p.fopen(PATH_GOVERNOR, "w"));
	if (!f) {
		report_path_error("cannot open", PATH_GOVERNOR, errno);
		return -1;
	}
	// Written as given: the kernel refuses a governor it does not offer.
	if (const int written = write_and_close(std::move(f), name); written < 0) {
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

// Clears the RTC's alarm: the alarm as the chip holds it, its enable bit
// off.  Reported, best effort.
int disarm_alarm(int fd)
{
	Platform& p = platform();
	rtc_wkalrm wake;
	memset(&wake, 0, sizeof(wake));
	if (p.ioctl(fd, RTC_WKALM_RD, &wake) < 0) {
		fprintf(p.err(), "read rtc alarm failed\n");
		return -1;
	}
	// An alarm that is not armed is disarmed already; the chip may hold no
	// valid time for it at all, which a write would be refused for.
	if (!wake.enabled)
		return 0;
	wake.enabled = 0;
	if (p.ioctl(fd, RTC_WKALM_SET, &wake) < 0) {
		fprintf(p.err(), "disable rtc alarm interrupt failed\n");
		return -1;
	}
	return 0;
}

int disarm_rtc()
{
	const UniqueFd rtc(platform().open(RTC_DEVICE, O_RDONLY | O_CLOEXEC));
	if (!rtc.valid()) {
		fprintf(platform().err(), "%s: unable to find device\n", RTC_DEVICE);
		return -1;
	}
	return disarm_alarm(rtc.get());
}

// A wake-up timer has nothing left to do once the board is back: stopped
// when it is there.
int stop_wakeup_timer()
{
	if (run_cmd({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}) == 0 &&
	    run_cmd({"systemctl", "stop", WAKEUP_TIMER}) != 0) {
		fprintf(platform().err(), "Failed to stop %s\n", WAKEUP_TIMER);
		return -1;
	}
	return 0;
}

// ---- the transition record

// What a unit's state before the transition says about starting it again:
// a unit systemd called inactive or failed was not running, so undoing the
// transition does not start it; one it said nothing of is started, as it
// always was.
bool was_running(const std::string& state)
{
	return state.empty() || state == "active" || state == "activating" || state == "reloading";
}

// Which configured units are active now: ONE systemctl run for all of
// them, one line per unit in order.  A unit with no line is unknown.
void query_units(const pwr_control* ctl, transition_record& rec)
{
	Argv argv = {"systemctl", "is-active"};
	for (const std::string& entry : ctl->conf.spnd_systemd)
		for (std::string& word : entry_words(entry)) {
			argv.push_back(word);
			rec.units.emplace_back(word, "");
		}
	if (rec.units.empty())
		return;
	Platform& p = platform();
	UniquePipe pipe(p.popen(argv, false));
	if (!pipe)
		return;
	char line[PWR_BUF];
	for (auto& unit : rec.units) {
		if (!read_line(line, sizeof(line), pipe.get()))
			break;
		unit.second = line;
		unit.second.resize(std::min(unit.second.size(), unit.second.find('\n')));
		if (unit.second.find(' ') != std::string::npos)
			unit.second.clear();
	}
	// Read to the end first: its status says only whether all are active.
	while (read_line(line, sizeof(line), pipe.get()))
		;
	static_cast<void>(pipe.close());
}

std::string governor_now()
{
	std::optional<std::string> line;
	if (read_attribute(PATH_GOVERNOR, line) < 0 || !line || line->find(' ') != std::string::npos)
		return "";
	return *line;
}

// A transition in progress and its record on disk.
struct Transition {
	pwr_control* ctl;
	transition_record rec;
	bool peripheral_failed = false;

	explicit Transition(pwr_control* c) : ctl(c)
	{
		rec.mode = c->opts.mode;
		rec.seconds = c->opts.seconds;
		rec.dryrun = c->opts.dryrun;
		rec.governor = governor_now();
	}

	// Writes the record: 0, or -1 after the line saying why.
	int save()
	{
		if (const int r = write_transition(rec); r < 0) {
			fprintf(platform().err(), "ERR: cannot write %s: %s\n", PATH_TRANSITION, strerror(-r));
			return -1;
		}
		return 0;
	}

	// Notes `effect` in the record before it takes place: 0, or -1 when a
	// stop signal came (nothing more is begun) or the record could not be
	// written.
	int begin(const std::string& effect)
	{
		if (stop_signal() != 0)
			return -1;
		rec.effects.push_back(effect);
		if (save() != 0) {
			rec.effects.pop_back();
			return -1;
		}
		return 0;
	}

	// Stops the configured entries in order, each noted first: -1 at the
	// first that fails (the entries after it are not tried).
	int stop_units()
	{
		for (uint32_t i = 0; i < ctl->conf.spnd_systemd.size(); i++) {
			const std::string effect = "stop " + std::to_string(i);
			if (begin(effect) != 0)
				return -1;
			if (run_unit_entry(ctl, false, i) != 0) {
				// systemctl said it did not stop: nothing to start again.
				std::erase(rec.effects, effect);
				return -1;
			}
		}
		return 0;
	}

	// Switches a mode's peripherals off, each noted once it is found, before
	// it is switched (a device not there is not the transition's): -1 when a stop
	// signal or the record ended the sequence; a peripheral that could not
	// be switched is remembered and the others still go off.
	int peripherals_off(uint32_t mode_index)
	{
		// Not even a presence query once a stop signal has come.
		if (stop_signal() != 0)
			return -1;
		const int r = pwr_switch_peripherals(ctl, ctl->conf.spnd_peripheral[mode_index], Power::off,
			[this](Periph bit) {
				for (const periph_desc& d : PERIPH_TABLE)
					if (d.bit == bit)
						return begin(std::string("off ") + d.token);
				return 0;
			});
		if (r > 0)
			peripheral_failed = true;
		return r < 0 ? -1 : 0;
	}
};

// Undoes, last first, what the record says a Conservation or Standby
// transition began, then runs the resume script: the same steps after a
// failure, a stop signal, the Standby's wake-up and in the next run after a
// kill.  Every step is safe to repeat and runs whatever failed before it, so
// a failure never leaves the board half off; each reports itself, and any
// failure makes the result -1.  What the transition did not change is left
// alone: a unit that was not running is not started, a peripheral it did
// not switch off is not switched on.  Wake-on-LAN stays armed: it is
// harmless while the board is awake.
int undo_transition(pwr_control* ctl, const transition_record& rec)
{
	int result = 0;
	if (rec.has("timer") && stop_wakeup_timer() != 0)
		result = -1;
	if (rec.has("governor") &&
	    write_governor(rec.governor.empty() ? GOVERNOR_ACTIVE : rec.governor.c_str()) != 0)
		result = -1;
	if (rec.has("alarm") && disarm_rtc() != 0)
		result = -1;
	if (rec.has("qspi-off") && ctl->post_standby && ctl->post_standby() != 0)
		result = -1;
	PeriphSet off;
	for (const periph_desc& d : PERIPH_TABLE)
		if (rec.has(std::string("off ") + d.token))
			off.add(d.bit);
	if (!off.empty() && pwr_switch_peripherals(ctl, off, Power::on, nullptr, off) != 0)
		result = -1;

	// The units each stopped entry held that were running before, last
	// entry first.
	std::vector<std::string> entries = ctl->conf.spnd_systemd;
	size_t word = 0;
	std::vector<std::vector<std::string>> to_start(entries.size());
	for (size_t i = 0; i < entries.size(); i++)
		for (const std::string& w : entry_words(entries[i])) {
			const bool known = word < rec.units.size() && rec.units[word].first == w;
			if (!known || was_running(rec.units[word].second))
				to_start[i].push_back(w);
			word++;
		}
	for (size_t i = entries.size(); i-- > 0;) {
		if (!rec.has("stop " + std::to_string(i)) || to_start[i].empty())
			continue;
		const bool all = to_start[i].size() == entry_words(entries[i]).size();
		std::string shown = entries[i];
		if (!all) {
			shown.clear();
			for (const std::string& w : to_start[i])
				shown += (shown.empty() ? "" : " ") + w;
		}
		if (run_unit_command(true, shown, to_start[i]) != 0) {
			result = -1;
			break;
		}
	}
	if (rec.has("suspend-script") && run_user_script(PATH_RESUME_SCRIPT, "resume") != 0)
		result = -1;
	return result;
}

// The way to Active: the resume script, every unit, the peripherals, the
// governor, no wake-up timer.  With `everything` (a record that cannot be
// read): also what Standby switches off, the QSPI controller and an armed
// alarm.  Every step is safe to repeat.  0, or -1 after the failing step's
// message.
int active_steps(pwr_control* ctl, bool everything)
{
	if (run_user_script(PATH_RESUME_SCRIPT, "resume") != 0 || units_start_all(ctl) != 0)
		return -1;
	int result = 0;
	PeriphSet mask = ctl->conf.spnd_peripheral[MODE_CONSERVATION];
	if (everything) {
		mask.add(ctl->conf.spnd_peripheral[MODE_STANDBY]);
		if (ctl->post_standby && ctl->post_standby() != 0)
			result = -1;
	}
	if (pwr_switch_peripherals(ctl, mask, Power::on, nullptr) != 0)
		result = -1;
	if (everything && disarm_rtc() != 0)
		result = -1;
	if (write_governor(GOVERNOR_ACTIVE) != 0)
		return -1;
	if (stop_wakeup_timer() != 0)
		result = -1;
	return result;
}

// The end of a transition that a stop signal interrupted: its line and
// status.
int interrupted(int sig, bool undone)
{
	fprintf(platform().err(), "Interrupted by %s: the transition %s.\n", stop_signal_name(sig),
		undone ? "was undone" : "could not be undone");
	return 128 + sig;
}

// A Conservation or Standby transition that cannot go on: undone from its
// record, which goes once the undo is whole.  -1, or 128 + the signal.
int abandon(Transition& t)
{
	const bool undone = undo_transition(t.ctl, t.rec) == 0;
	if (undone)
		remove_transition();
	if (const int sig = stop_signal())
		return interrupted(sig, undone);
	return -1;
}

int set_active(pwr_control* ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Active mode");
	if (ctl->board.cur_mode == MODE_ACTIVE) {
		fprintf(p.out(), "Warning: System is already in Active mode!\n");
		return -1;
	}
	// Every step of the way to Active is also the way back from an
	// interrupted one, so a stop signal lets it finish; a failure leaves
	// the record, and the next `set` goes the rest of the way.
	Transition t(ctl);
	if (t.save() != 0)
		return -1;
	if (active_steps(ctl, false) != 0)
		return stop_signal() ? interrupted(stop_signal(), false) : -1;
	remove_transition();
	fprintf(p.out(), "System goes into Active mode\n");
	if (const int sig = stop_signal()) {
		fprintf(p.err(), "Interrupted by %s: the transition was finished first.\n", stop_signal_name(sig));
		return 128 + sig;
	}
	return 0;
}

// The steps of Conservation after its suspend script, each noted in the
// record before it takes effect.
int conservation_steps(pwr_control* ctl, Transition& t)
{
	if (t.stop_units() != 0 || t.peripherals_off(MODE_CONSERVATION) != 0)
		return -1;
	if (t.begin("governor") != 0)
		return -1;
	if (set_cpufreq_policy(ctl) != 0) {
		// A governor the kernel refused was never written: nothing to undo.
		std::erase(t.rec.effects, std::string("governor"));
		return -1;
	}
	if (ctl->opts.seconds != 0) {
		char on_active[64];
		snprintf(on_active, sizeof(on_active), "--on-active=%ld", static_cast<long>(ctl->opts.seconds));
		char unit[64];
		snprintf(unit, sizeof(unit), "--unit=%s", WAKEUP_UNIT);
		const Argv timer = {"systemd-run", unit, "--quiet", "--collect", on_active,
			PROG_NAME, "set", "-m", "active"};
		if (t.begin("timer") != 0)
			return -1;
		// systemd refuses a timer whose name is loaded: a leftover one of an
		// earlier run, still pending, is stopped and ours made in its place.
		if (run_cmd(timer) != 0 &&
		    (run_cmd({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}) != 0 ||
			    run_cmd({"systemctl", "stop", WAKEUP_TIMER}) != 0 || run_cmd(timer) != 0)) {
			fprintf(platform().err(), "Failed to set wakeup systemd.timer\n");
			// systemd made no timer of ours: none to remove.
			std::erase(t.rec.effects, std::string("timer"));
			return -1;
		}
	}
	return stop_signal() ? -1 : 0;
}

// The record's first write and the suspend script: 0, or -1 when the
// transition ends here with nothing to undo.
int begin_leaving_active(Transition& t)
{
	query_units(t.ctl, t.rec);
	if (t.save() != 0)
		return -1;
	if (t.begin("suspend-script") != 0 || run_user_script(PATH_SUSPEND_SCRIPT, "suspend") != 0) {
		// The script's failure is its own: nothing of ours to undo.
		if (!stop_signal())
			remove_transition();
		return -1;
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
	// Half of Conservation would leave the governor saying Active with the
	// peripherals off: a failure or a stop signal undoes what was done.
	Transition t(ctl);
	if (begin_leaving_active(t) != 0)
		return stop_signal() ? abandon(t) : -1;
	if (conservation_steps(ctl, t) != 0)
		return abandon(t);
	remove_transition();
	if (t.peripheral_failed)
		return -1;
	fprintf(p.out(), "System goes into Conservation mode\n");
	return 0;
}

// ---- Standby

// The preparation after the suspend script, each effect noted in the
// record before it takes place.
int standby_prepare(pwr_control* ctl, Transition& t)
{
	if (t.stop_units() != 0 || t.begin("wol") != 0 || set_lan_wol(ctl) != 0)
		return -1;
	if (t.peripherals_off(MODE_STANDBY) != 0)
		return -1;
	if (t.begin("qspi-off") != 0 || (ctl->pre_standby && ctl->pre_standby() != 0))
		return -1;
	return 0;
}

// Whether the board slept: false after the line saying why not.
bool suspend_to_idle()
{
	Platform& p = platform();
	UniqueFile f(p.fopen(PATH_POWER_STATE, "w"));
	if (!f) {
		report_path_error("cannot open", PATH_POWER_STATE, errno);
		return false;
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
	fprintf(f.get(), "%s\n", SLEEP_STATE_STANDBY);
	// A refused sleep state is reported; the restoration follows anyway.
	if (const int written = close_attribute(std::move(f)); written < 0) {
		report_path_error("write error", PATH_POWER_STATE, -written);
		return false;
	}
	return true;
}

// Whether the RTC keeps local time: as hwclock reads /etc/adjtime, its
// third line says "LOCAL" or "UTC", and a missing file or line means UTC,
// Linux's default.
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

enum class Slept {
	yes,
	no,       // after the line saying why
	dry_run,  // all but the suspend itself, as asked
	stopped,  // a stop signal came before the alarm or the sleep
};

// Arms the RTC alarm and sleeps.  Best effort: a failure is reported and the
// restoration follows all the same.
Slept standby_alarm_and_sleep(pwr_control* ctl, Transition& t)
{
	Platform& p = platform();
	FILE* out = p.out();
	FILE* err = p.err();

	// Closed on every way out of the alarm phase.
	const UniqueFd rtc(p.open(RTC_DEVICE, O_RDONLY | O_CLOEXEC));
	if (!rtc.valid()) {
		fprintf(err, "%s: unable to find device\n", RTC_DEVICE);
		return Slept::no;
	}
	tm local;
	memset(&local, 0, sizeof(local));
	tzset();

	rtc_time now;
	memset(&now, 0, sizeof(now));
	if (p.ioctl(rtc.get(), RTC_RD_TIME, &now) < 0) {
		print_perror("read rtc time failed");
		return Slept::no;
	}
	errno = 0;
	const time_t sys_time = p.time();
	if (sys_time == static_cast<time_t>(-1)) {
		report_time_failure("read system time failed");
		return Slept::no;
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
		return Slept::no;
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
	if (t.begin("alarm") != 0)
		return Slept::stopped;
	if (p.ioctl(rtc.get(), RTC_WKALM_SET, &wake) < 0) {
		// The chip kept its alarm as it was: nothing to disarm.
		std::erase(t.rec.effects, std::string("alarm"));
		fprintf(err, "set rtc wake alarm failed\n");
		return Slept::no;
	}

	fprintf(out, "wakeup using %s at %s", RTC_DEVICE, ctime_r(&alarm, text));
	// What was printed and written must be on disk and screen before the
	// board sleeps, in a dry run too.
	fflush(out);
	p.sync();

	Slept slept = Slept::dry_run;
	if (!ctl->opts.dryrun) {
		if (t.begin("sleep") != 0)
			slept = Slept::stopped;
		else
			slept = suspend_to_idle() ? Slept::yes : Slept::no;
	}
	// Disarmed here, on the descriptor still open: the restoration need
	// not do it again.
	if (disarm_alarm(rtc.get()) == 0)
		std::erase(t.rec.effects, std::string("alarm"));
	return slept;
}

int standby_cycle(pwr_control* ctl)
{
	Platform& p = platform();
	if (ctl->board.cur_mode != MODE_ACTIVE) {
		fprintf(p.out(), "Warning: Power mode switch requires starting from Active mode!\n");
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
	Transition t(ctl);
	if (begin_leaving_active(t) != 0)
		return stop_signal() ? abandon(t) : -1;
	if (standby_prepare(ctl, t) != 0)
		return abandon(t);
	const Slept slept = standby_alarm_and_sleep(ctl, t);
	// The restoration is the undo of the whole preparation: every step
	// runs, so a headless board comes back reachable whatever fails.
	if (slept == Slept::stopped || stop_signal())
		return abandon(t);
	const int restored = undo_transition(ctl, t.rec);
	if (restored == 0)
		remove_transition();
	if (slept == Slept::no && restored == 0)
		fprintf(p.err(), "Standby did not sleep: the board was restored.\n");
	// A stop signal during the restoration let it finish: it is still
	// reported, with its own status.
	if (const int sig = stop_signal())
		return interrupted(sig, restored == 0);
	if (restored != 0 || slept == Slept::no)
		return -1;
	return t.peripheral_failed ? -1 : 0;
}

int set_standby(pwr_control* ctl)
{
	Platform& p = platform();
	p.syslog(LOG_INFO, "Entering Standby mode");
	const int result = standby_cycle(ctl);
	p.syslog(LOG_INFO, "Exited Standby mode");
	return result;
}

// Rolls back a transition that an earlier run left unfinished, from its
// record: 0 when there was none, 1 when it was rolled back (the record
// gone, the line said), -1 when the rollback failed (the record stays for
// the next run).
int roll_back(pwr_control* ctl)
{
	transition_record rec;
	const RecordState state = read_transition(rec);
	if (state == RecordState::none) {
		// A record write that never reached its rename leaves only its
		// temporary file.
		remove_transition();
		return 0;
	}
	int result = 0;
	if (state == RecordState::unreadable)
		result = active_steps(ctl, true);
	else if (rec.mode == MODE_ACTIVE)
		result = active_steps(ctl, false);
	else
		result = undo_transition(ctl, rec);
	if (result != 0)
		return -1;
	remove_transition();
	if (state == RecordState::unreadable)
		fprintf(platform().out(), "Rolled back an interrupted transition whose record could not be read.\n");
	else
		fprintf(platform().out(), "Rolled back an interrupted transition to %s mode.\n",
			transition_mode_name(rec.mode));
	ctl->board.cur_mode = mode_of_governor(governor_now());
	return 1;
}

}  // namespace

int cmd_set(pwr_control* ctl)
{
	assert(ctl);
	const uint32_t mode = ctl->opts.mode;
	if (mode != MODE_ACTIVE && mode != MODE_CONSERVATION && mode != MODE_STANDBY) {
		fprintf(platform().err(), "Please describe desired power mode\n");
		return -1;
	}
	// From here on a stop signal never ends the run half-way.
	const StopSignals signals;
	const int rolled = roll_back(ctl);
	if (rolled < 0)
		return stop_signal() ? interrupted(stop_signal(), false) : -1;
	if (rolled > 0) {
		if (const int sig = stop_signal())
			return interrupted(sig, true);
		// The rollback has brought the board where it was asked to be.
		if (mode == ctl->board.cur_mode)
			return 0;
	}
	switch (mode) {
	case MODE_ACTIVE:
		return set_active(ctl);
	case MODE_CONSERVATION:
		return set_conservation(ctl);
	default:
		return set_standby(ctl);
	}
}

}  // namespace qz
