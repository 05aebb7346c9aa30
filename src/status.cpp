// SPDX-License-Identifier: Apache-2.0
// The read-only side of the utility: the `info` report and the wake-up
// sources of `wakeupctl`.
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/status.h"

#include "qz/ethernet.h"
#include "qz/helpers.h"
#include "qz/metrics.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/printable.h"
#include "qz/standby_log.h"
#include "qz/transition_record.h"
#include "qz/whole_file.h"

namespace qz {

namespace {

constexpr const char* RECOVER_COMMAND = "qz-pwr-mgmt set --mode active";

// `t` in the board's local time: "2026-12-17 14:00:03", or as ISO 8601
// with the offset from UTC ("2026-12-17T14:00:03+01:00").
std::string local_time_text(time_t t, bool iso)
{
	tm local{};
	ZoneNames names;
	if (platform().local_zone().local_time(t, local, names) != 0)
		return "";
	char text[64];
	strftime(text, sizeof(text), iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
	if (!iso)
		return text;
	tm as_utc = local;
	const long offset = static_cast<long>(timegm(&as_utc) - t);
	char zone[48];
	snprintf(zone, sizeof(zone), "%c%02ld:%02ld", offset < 0 ? '-' : '+', labs(offset) / 3600, labs(offset) % 3600 / 60);
	return std::string(text) + zone;
}

// The display names of the peripherals in `mask`, each followed by a
// blank, and a newline.
void print_peripherals(PeriphSet mask)
{
	FILE* out = platform().out();
	for (const PeriphDesc& p : PERIPH_TABLE)
		if (mask.has(p.bit))
			fprintf(out, "%s ", p.display);
	fprintf(out, "\n");
}

// The names of what a record says is stopped or switched off, in its order.
std::vector<std::string> still_off(const TransitionRecord& rec)
{
	std::vector<std::string> names;
	for (const EffectNote& note : rec.effects) {
		if (note.effect == Effect::stop_units && !rec.numbered_units) {
			const std::vector<std::string> units = unit_words(note.object);
			names.insert(names.end(), units.begin(), units.end());
		} else if (note.effect == Effect::peripheral_off)
			names.push_back(note.object);
		else if (note.effect == Effect::governor || note.effect == Effect::timer)
			names.push_back(effect_text(note));
	}
	return names;
}

// What `info` reports, read once and rendered as text or as JSON.
struct info_facts {
	Mode mode = MODE_ACTIVE;
	// A transition that did not finish: the board is in no clean mode,
	// whatever the governor says.
	RecordState record = RecordState::none;
	Mode interrupted_mode = MODE_NONE;  // MODE_NONE when unreadable
	// What the record names as stopped or switched off: units, peripherals,
	// the governor, the timer.
	std::vector<std::string> still_off;
	// When the wake-up timer of the mode's record fires, while it is
	// pending: from the record, not from systemd.
	std::optional<time_t> back_to_active;
	// The governor attribute opened: without it the board has no cpufreq,
	// and the report ends after the mode.
	bool cpufreq = false;
	int frequency = -1;  // kHz as the text report shows it, -1 when unread
	// The frequency as a number the kernel gave: none when it could not be
	// read or the kernel did not know it ("<unknown>"), never a made-up 0.
	std::optional<long> frequency_khz;
	std::optional<std::string> governor;  // none when it could not be read
	bool standby = false;  // the supported modes: Active, Conservation and this
	PeriphSet off_conservation;  // the peripherals each low-power mode switches off
	PeriphSet off_standby;
	std::vector<std::string> leds;
	std::vector<wakeup_src> wakeup_srcs;
	// The peripherals a low-power mode has switched off now, as its record
	// names them.
	std::vector<std::string> off_now;
	std::optional<LastStandby> last_standby;
	std::optional<TransitionCounts> counts;
};

// The current frequency in kHz as the report shows it (the number the line
// starts with, 0 when it starts with none), or -1; `khz` only when the line
// gave a number that can be a frequency.
int read_frequency(std::optional<long>& khz)
{
	const AttributeLine freq = read_attribute(PATH_CUR_FREQ);
	if (freq.open_error) {
		report_cannot_open(PATH_CUR_FREQ);
		return -1;
	}
	if (!freq.line) {
		print_error("ERR: failed to get cpu frequency", -freq.read_error);
		return -1;
	}
	const char* text = freq.line->c_str();
	char* end = nullptr;
	const long value = strtol(text, &end, 10);
	if (end != text && value >= 0)
		khz = value;
	return static_cast<int>(value);
}

// Reads what the board says now and takes the rest from the record.  The
// governor is read first, so a board without cpufreq stops there (after
// "cannot open"); a governor that cannot be read is reported after the
// frequency and its messages, in the order the report names them.
info_facts read_facts(const pwr_control* ctl)
{
	info_facts facts;
	facts.mode = ctl->board.cur_mode;
	TransitionRecord rec;
	facts.record = read_transition(rec);
	// Peripherals a low-power mode has switched off, whether its
	// transition holds or was cut short.
	if (facts.record == RecordState::found)
		for (const EffectNote& note : rec.effects)
			if (note.effect == Effect::peripheral_off)
				facts.off_now.push_back(note.object);
	// A clean mode's record is the mode, over what the governor says: read
	// here, the one time a report reads it.
	if (facts.record == RecordState::found && rec.holds) {
		facts.mode = rec.mode;
		facts.record = RecordState::none;
		if (rec.has(Effect::timer) && rec.timer_due > platform().time())
			facts.back_to_active = static_cast<time_t>(rec.timer_due);
	}
	if (facts.record == RecordState::found) {
		facts.interrupted_mode = rec.mode;
		facts.still_off = still_off(rec);
	}
	facts.last_standby = read_last_standby();
	if (ctl->opts.prometheus)
		facts.counts = read_counts();
	AttributeLine governor = read_attribute(PATH_GOVERNOR);
	if (governor.open_error) {
		report_cannot_open(PATH_GOVERNOR);
		return facts;
	}
	facts.cpufreq = true;
	facts.governor = std::move(governor.line);
	// The metrics show no frequency: the attribute is root's alone, and
	// the metrics service's user would report it unreadable every run.
	if (!ctl->opts.prometheus)
		facts.frequency = read_frequency(facts.frequency_khz);
	if (!facts.governor)
		print_error("ERR: failed to get current governor", -governor.read_error);
	facts.standby = offers_standby(ctl->board);
	facts.off_conservation = ctl->conf.spnd_peripheral[MODE_CONSERVATION];
	facts.off_standby = ctl->conf.spnd_peripheral[MODE_STANDBY];
	facts.leds = ctl->conf.spnd_leds;
	facts.wakeup_srcs = ctl->board.wakeup_srcs;
	return facts;
}

// The report: as much of it as was read.  Every text the board, the
// configuration or a kept file gave is shown printable(), so none can end a
// line or drive the terminal.
int render_text(const info_facts& facts)
{
	FILE* out = platform().out();
	if (facts.record == RecordState::none) {
		fprintf(out, "Current Power Mode:\n  %s\n", mode_name(facts.mode));
		if (facts.back_to_active)
			fprintf(out, "Back to Active: %s, by the wake-up timer\n",
				local_time_text(*facts.back_to_active, false).c_str());
	} else {
		if (facts.record == RecordState::found)
			fprintf(out, "Current Power Mode:\n  Interrupted (a transition to %s mode did not finish)\n",
				mode_name(facts.interrupted_mode));
		else
			fprintf(out, "Current Power Mode:\n  Interrupted (its record %s cannot be read)\n", PATH_TRANSITION);
		fprintf(out, "  Run \"%s\" to bring the board back.\n", RECOVER_COMMAND);
		if (!facts.still_off.empty()) {
			std::string names;
			for (const std::string& name : facts.still_off)
				names += " " + printable(name);
			fprintf(out, "  Still off:%s\n", names.c_str());
		}
	}
	if (!facts.cpufreq)
		return -1;
	fprintf(out, "Current CPU Frequency:\n  %d\n", facts.frequency);
	fprintf(out, "Current Scaling Governor:\n  %s\n\n", facts.governor ? printable(*facts.governor).c_str() : "");

	fprintf(out, "Supported Power Mode:\n  Active Conservation%s\n\n", facts.standby ? " Standby" : "");

	fprintf(out, "Peripherals are turned off in Conservation mode:\n  ");
	print_peripherals(facts.off_conservation);
	fprintf(out, "Peripherals are turned off in Standby mode:\n  ");
	print_peripherals(facts.off_standby);

	if (!facts.leds.empty()) {
		fprintf(out, "LEDs are Turned off in Conservation or Standby modes:\n  ");
		for (const std::string& led : facts.leds)
			fprintf(out, "%s ", printable(led).c_str());
		fprintf(out, "\n");
	}
	if (const auto& last = facts.last_standby) {
		char seconds[32];
		snprintf(seconds, sizeof(seconds), "%.1f", last->woke.slept_seconds);
		fprintf(out, "Last Standby: %s, slept %s s of %ld, woken by %s\n", local_time_text(last->started, false).c_str(),
			seconds, last->asked_seconds, printable(last->woke.what).c_str());
	}
	fprintf(out, "\n");
	return 0;
}

using json = nlohmann::ordered_json;

json interrupted_object(const info_facts& facts)
{
	if (facts.record == RecordState::none)
		return nullptr;
	json object{
		{"mode", facts.record == RecordState::found ? json(mode_key(facts.interrupted_mode)) : json(nullptr)},
		{"recover", RECOVER_COMMAND},
	};
	if (!facts.still_off.empty())
		object["still_off"] = facts.still_off;
	return object;
}

json peripheral_tokens(PeriphSet mask)
{
	json tokens = json::array();
	for (const PeriphDesc& d : PERIPH_TABLE)
		if (mask.has(d.bit))
			tokens.push_back(d.token);
	return tokens;
}

json wakeup_rows(const std::vector<wakeup_src>& srcs)
{
	json rows = json::array();
	for (const wakeup_src& src : srcs)
		rows.push_back(json{{"name", src.name}, {"enabled", src.enabled}});
	return rows;
}

// `seconds` rounded to the millisecond, halves away from zero as
// std::round does, without it: importing libm's round alone costs every run
// its resolver's pages, about 32 KB of resident memory.
double to_milliseconds(double seconds)
{
	const double scaled = seconds * 1000;
	// From 2^53 on a double holds whole numbers only, with nothing to round
	// (and the cast below would overflow).
	constexpr double WHOLE = 9007199254740992.0;
	if (!(scaled > -WHOLE && scaled < WHOLE))
		return seconds;
	auto rounded = static_cast<long long>(scaled);  // toward zero
	const double rest = scaled - static_cast<double>(rounded);
	if (rest >= 0.5)
		rounded++;
	else if (rest <= -0.5)
		rounded--;
	return static_cast<double>(rounded) / 1000;
}

json last_standby_object(const std::optional<LastStandby>& last)
{
	if (!last)
		return nullptr;
	return json{
		{"started", local_time_text(last->started, true)},
		{"asked_seconds", last->asked_seconds},
		{"slept_seconds", to_milliseconds(last->woke.slept_seconds)},
		{"woken_by", last->woke.woken_by ? json(*last->woke.woken_by) : json(nullptr)},
		{"wake_irq", last->woke.wake_irq ? json(*last->woke.wake_irq) : json(nullptr)},
	};
}

// One object and a newline.  Text from the board is taken as UTF-8; a byte
// that is not valid UTF-8 becomes U+FFFD, so the output always parses.
void print_json(const json& object)
{
	const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
	FILE* out = platform().out();
	fputs(text.c_str(), out);
	fputc('\n', out);
}

// `info --json`: all or nothing, so a board without cpufreq leaves nothing
// on standard output.
int render_json(const info_facts& facts)
{
	if (!facts.cpufreq)
		return -1;
	json modes = json::array({"active", "conservation"});
	if (facts.standby)
		modes.push_back("standby");
	print_json(json{
		{"mode", facts.record != RecordState::none ? "interrupted" : mode_key(facts.mode)},
		{"interrupted", interrupted_object(facts)},
		{"back_to_active", facts.back_to_active ? json(local_time_text(*facts.back_to_active, true)) : json(nullptr)},
		{"cpu_frequency_khz", facts.frequency_khz ? json(*facts.frequency_khz) : json(nullptr)},
		{"governor", facts.governor ? json(*facts.governor) : json(nullptr)},
		{"supported_modes", modes},
		{"peripherals_off",
			{
				{"conservation", peripheral_tokens(facts.off_conservation)},
				{"standby", peripheral_tokens(facts.off_standby)},
			}},
		{"leds", facts.leds},
		{"wakeup_sources", wakeup_rows(facts.wakeup_srcs)},
		{"last_standby", last_standby_object(facts.last_standby)},
	});
	return 0;
}

// `info --prometheus`: all or nothing, as the JSON.  The modes are those
// the JSON's "mode" takes: a Standby in progress is on record, so it shows
// as interrupted.
std::string prometheus_text(const info_facts& facts)
{
	Exposition e;
	const std::string mode = facts.record != RecordState::none ? "interrupted" : mode_key(facts.mode);
	e.family("mode", "gauge", "The board's power mode: 1 for the current one, interrupted while a transition did not finish.");
	for (const char* m : {"active", "conservation", "interrupted"})
		e.sample({{"mode", m}}, mode == m ? "1" : "0");

	e.family("wakeup_source_enabled", "gauge", "Whether the wake-up source may wake the board from Standby.");
	for (const wakeup_src& src : facts.wakeup_srcs)
		e.sample({{"source", src.name}}, src.enabled ? "1" : "0");

	e.family("peripheral_off", "gauge", "Whether a low-power mode has switched the peripheral off now.");
	for (const PeriphDesc& p : PERIPH_TABLE) {
		const auto& off = facts.off_now;
		e.sample({{"peripheral", p.token}}, std::find(off.begin(), off.end(), p.token) != off.end() ? "1" : "0");
	}

	if (facts.back_to_active) {
		e.family("back_to_active_timestamp_seconds", "gauge",
			"When the wake-up timer brings the board back to Active, in seconds since the epoch.");
		e.sample({}, std::to_string(static_cast<long long>(*facts.back_to_active)));
	}

	if (const auto& last = facts.last_standby) {
		e.family("last_standby_asked_seconds", "gauge", "The time the last Standby cycle was asked to sleep.");
		e.sample({}, std::to_string(last->asked_seconds));
		e.family("last_standby_slept_seconds", "gauge", "The time the board slept in the last Standby cycle.");
		e.sample({}, metric_seconds(last->woke.slept_seconds));
		e.family("last_standby_end_timestamp_seconds", "gauge",
			"When the board woke from the last Standby cycle, in seconds since the epoch.");
		e.sample({}, metric_seconds(static_cast<double>(last->started) + last->woke.slept_seconds));
		e.family("last_standby_woken_by", "gauge", "What woke the board from the last Standby cycle.");
		e.sample({{"source", last->woke.what}}, "1");
	}

	// None when the kept counts cannot be read: no counter is shown then,
	// rather than counts that start again from 0.
	if (facts.counts) {
		const TransitionCounts& counts = *facts.counts;
		e.family("transitions_total", "counter", "Transitions since installation, by their outcome.");
		for (size_t t = 0; t < counts.size(); t++)
			for (size_t o = 0; o < counts[t].size(); o++)
				e.sample({{"transition", TRANSITIONS[t]}, {"outcome", OUTCOMES[o]}}, std::to_string(counts[t][o]));
	}
	return e.text();
}

// On standard output, or with --output as the whole of that file: a
// collector reading it meanwhile sees the last run's metrics or these,
// never a part, and a run that cannot write leaves the last run's.  On
// storage, flushed: a textfile directory is in /var/lib.
int render_prometheus(const info_facts& facts, const std::optional<std::string>& output)
{
	if (!facts.cpufreq)
		return -1;
	const std::string text = prometheus_text(facts);
	if (!output) {
		fputs(text.c_str(), platform().out());
		return 0;
	}
	if (const int r = write_whole_file(output->c_str(), text, Storage::persistent, 0644); r < 0) {
		fprintf(platform().err(), "ERR: cannot write %s: %s\n", printable(*output).c_str(), strerror(-r));
		return 1;
	}
	return 0;
}

// The wake-up sources that `wakeupctl` lists: a LAN source only while its
// port is offered.
std::vector<wakeup_src> listed_sources(const pwr_control* ctl)
{
	std::vector<wakeup_src> listed;
	for (const wakeup_src& src : ctl->board.wakeup_srcs)
		if (strncmp(src.name, "LAN", 3) != 0 || !lan_port_disabled(src.name))
			listed.push_back(src);
	return listed;
}

// The source called exactly `name`, case included, or nullptr.
const wakeup_src* find_source(const std::vector<wakeup_src>& srcs, const std::string& name)
{
	for (const wakeup_src& src : srcs)
		if (name == src.name)
			return &src;
	return nullptr;
}

}  // namespace

int opm_info(pwr_control* ctl)
{
	assert(ctl);
	const info_facts facts = read_facts(ctl);
	if (ctl->opts.prometheus)
		return render_prometheus(facts, ctl->opts.output);
	return ctl->opts.json ? render_json(facts) : render_text(facts);
}

int cmd_wakeupctl(pwr_control* ctl)
{
	assert(ctl);
	Platform& p = platform();
	FILE* out = p.out();

	const pwr_options& opts = ctl->opts;
	std::vector<wakeup_src>& srcs = ctl->board.wakeup_srcs;
	if (!opts.enable_dev && !opts.disable_dev) {
		const std::vector<wakeup_src> listed = listed_sources(ctl);
		if (opts.json) {
			print_json(json{{"wakeup_sources", wakeup_rows(listed)}});
			return 0;
		}
		fprintf(out, "NAME  STATE\n");
		for (const wakeup_src& src : listed)
			fprintf(out, "%s  %s\n", printable(src.name).c_str(), src.enabled ? "enabled" : "disabled");
		return 0;
	}

	const bool enable = opts.enable_dev.has_value();
	const std::string& name = enable ? *opts.enable_dev : *opts.disable_dev;
	const wakeup_src* found = find_source(srcs, name);
	if (!found) {
		// A typo must not pass for a change: the operator would believe a
		// source is on that nothing set.
		std::string valid;
		for (const wakeup_src& src : WAKEUP_SOURCES)
			valid += std::string(valid.empty() ? "" : ", ") + src.name;
		fprintf(p.err(), "unknown wakeup source '%s': valid names are %s\n", printable(name).c_str(), valid.c_str());
		return 1;
	}

	if (!enable) {
		int others = 0;
		for (const wakeup_src& src : srcs)
			if (&src != found && src.enabled)
				others++;
		if (others == 0)
			fprintf(out, "Warning: No more wakeup devices exist\n");
	}

	const std::string attribute = wakeup_attribute(*found);
	const char* path = attribute.c_str();
	const char* change = enable ? "Enable" : "Disable";
	char record[PWR_PATH + 64];
	int error = 0;
	UniqueFile f = open_for_writing(path, error);
	if (!f) {
		snprintf(record, sizeof(record), "%s Wakeup Source failed: %s: %s", change, path, strerror(-error));
		p.syslog(LOG_ERR, record);
		return 1;
	}
	fprintf(f.get(), "%s\n", enable ? "enabled" : "disabled");
	// The kernel takes or refuses the text only in the flush of the close:
	// the audit trail records the change once it took, its failure if not.
	const int written = close_written(std::move(f));
	if (written < 0) {
		report_path_error("write error", path, -written);
		snprintf(record, sizeof(record), "%s Wakeup Source failed: %s: %s", change, path, strerror(-written));
		p.syslog(LOG_ERR, record);
		return 1;
	}
	snprintf(record, sizeof(record), "%s Wakeup Source: %s", change, path);
	p.syslog(LOG_INFO, record);
	return 0;
}

bool wakeupctl_changes_board(const pwr_options& opts)
{
	if (!opts.enable_dev && !opts.disable_dev)
		return false;
	const std::vector<wakeup_src> table(std::begin(WAKEUP_SOURCES), std::end(WAKEUP_SOURCES));
	return find_source(table, opts.enable_dev ? *opts.enable_dev : *opts.disable_dev) != nullptr;
}

}  // namespace qz
