// SPDX-License-Identifier: Apache-2.0
// The transition record in /run, the transition that keeps it, the one undo
// and the rollback of an earlier run's record.  See transition.h.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "qz/transition.h"

#include "qz/helpers.h"
#include "qz/modes.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/standby.h"

namespace qz {

namespace {

// The first line says whose record it is and its format's version: a
// record of another version is not read as this one.  The first format
// named unit entries by number; it is still read, from an older utility.
constexpr const char* RECORD_HEADER = "qz-pwr-mgmt transition 2";
constexpr const char* RECORD_HEADER_NUMBERED = "qz-pwr-mgmt transition 1";
constexpr const char* RECORD_TEMP = "/run/qz-pwr-mgmt.transition.new";

// Longer than any record this utility writes: more is not ours.
constexpr size_t RECORD_MAX = size_t{64} * 1024;

// The one table of the effects' names: the record is written and read
// with it.
struct effect_name {
	Effect effect;
	const char* name;
};
constexpr std::array<effect_name, 9> EFFECT_NAMES = {{
	{Effect::suspend_script, "suspend-script"},
	{Effect::stop_units, "stop"},
	{Effect::wake_on_lan, "wol"},
	{Effect::peripheral_off, "off"},
	{Effect::qspi_off, "qspi-off"},
	{Effect::governor, "governor"},
	{Effect::timer, "timer"},
	{Effect::alarm, "alarm"},
	{Effect::sleep, "sleep"},
}};

bool takes_object(Effect effect)
{
	return effect == Effect::stop_units || effect == Effect::peripheral_off;
}

bool valid_object(Effect effect, std::string_view object, bool numbered)
{
	if (effect == Effect::stop_units && numbered)
		return !object.empty() && object.size() < 4 && object.find_first_not_of("0123456789") == std::string_view::npos;
	if (effect == Effect::stop_units)
		return !unit_words(std::string(object)).empty();
	for (const periph_desc& d : PERIPH_TABLE)
		if (object == d.token)
			return true;
	return false;
}

bool parse_effect(std::string_view text, effect_note& note, bool numbered)
{
	const size_t blank = text.find(' ');
	const std::string_view name = text.substr(0, blank);
	for (const effect_name& e : EFFECT_NAMES) {
		if (name != e.name)
			continue;
		if (!takes_object(e.effect)) {
			note = {e.effect, ""};
			return blank == std::string_view::npos;
		}
		if (blank == std::string_view::npos || !valid_object(e.effect, text.substr(blank + 1), numbered))
			return false;
		note = {e.effect, std::string(text.substr(blank + 1))};
		return true;
	}
	return false;
}
// One line "KEY VALUE" of the record into `record`: false for anything
// this version does not write.
bool parse_line(const std::string& line, transition_record& record)
{
	const size_t blank = line.find(' ');
	if (blank == std::string::npos)
		return false;
	const std::string key = line.substr(0, blank);
	const std::string value = line.substr(blank + 1);
	if (key == "mode") {
		record.mode = mode_from_name(value.c_str());
		return record.mode != MODE_NONE;
	}
	if (key == "seconds") {
		if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos)
			return false;
		record.seconds = std::stoll(value);
		return true;
	}
	if (key == "dry-run") {
		record.dryrun = value == "1";
		return value == "0" || value == "1";
	}
	if (key == "governor") {
		record.governor = value == "-" ? "" : value;
		return value.find(' ') == std::string::npos;
	}
	if (key == "unit") {
		const size_t sep = value.find(' ');
		if (sep == std::string::npos || sep == 0)
			return false;
		const std::string state = value.substr(sep + 1);
		record.units.emplace_back(value.substr(0, sep), state == "-" ? "" : state);
		return true;
	}
	if (key == "did") {
		effect_note note{Effect::suspend_script, ""};
		if (!parse_effect(value, note, record.numbered_units))
			return false;
		record.effects.push_back(std::move(note));
		return true;
	}
	if (key == "led" && !record.numbered_units) {
		record.leds.push_back(value);
		return !value.empty() && value.find(' ') == std::string::npos;
	}
	return false;
}

}  // namespace

std::string effect_text(const effect_note& note)
{
	for (const effect_name& e : EFFECT_NAMES)
		if (e.effect == note.effect)
			return takes_object(note.effect) ? std::string(e.name) + " " + note.object : e.name;
	return "";
}

bool transition_record::has(Effect effect, std::string_view object) const
{
	return std::find(effects.begin(), effects.end(), effect_note{effect, std::string(object)}) != effects.end();
}

void transition_record::strike(Effect effect, std::string_view object)
{
	std::erase(effects, effect_note{effect, std::string(object)});
}

RecordState read_transition(transition_record& record)
{
	// Anything at the path but a regular file of a record's size (a FIFO,
	// a directory, a symlink, a device) is never read, so it can neither
	// hold the run nor be taken for a record.
	const UniqueFile f(platform().fopen_regular(PATH_TRANSITION, RECORD_MAX));
	if (!f)
		return errno == ENOENT ? RecordState::none : RecordState::unreadable;
	std::string text;
	char buf[PWR_BUF];
	size_t n = 0;
	while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0 && text.size() <= RECORD_MAX)
		text.append(buf, n);
	const bool read_error = ferror(f.get()) != 0;
	if (read_error || text.size() > RECORD_MAX || !text.ends_with('\n'))
		return RecordState::unreadable;

	transition_record read;
	size_t at = 0;
	bool first = true;
	bool ended = false;
	while (at < text.size()) {
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		at = end + 1;
		if (first) {
			if (line != RECORD_HEADER && line != RECORD_HEADER_NUMBERED)
				return RecordState::unreadable;
			read.numbered_units = line == RECORD_HEADER_NUMBERED;
			first = false;
		} else if (line == "end")
			ended = true;
		else if (line == "holds" && !ended && !read.numbered_units)
			read.holds = true;
		else if (ended || !parse_line(line, read))
			return RecordState::unreadable;
	}
	// A record is written whole and ends with its "end" line: one without
	// it was cut short, and one without a mode names no transition.
	if (!ended || read.mode == MODE_NONE)
		return RecordState::unreadable;
	record = read;
	return RecordState::found;
}

int write_transition(const transition_record& record)
{
	Platform& p = platform();
	UniqueFile out(p.fopen(RECORD_TEMP, "w"));
	if (!out)
		return -errno;
	FILE* f = out.get();
	fprintf(f, "%s\n", RECORD_HEADER);
	fprintf(f, "mode %s\n", mode_key(record.mode));
	fprintf(f, "seconds %lld\n", static_cast<long long>(record.seconds));
	fprintf(f, "dry-run %d\n", record.dryrun ? 1 : 0);
	fprintf(f, "governor %s\n", record.governor.empty() ? "-" : record.governor.c_str());
	for (const auto& [unit, state] : record.units)
		fprintf(f, "unit %s %s\n", unit.c_str(), state.empty() ? "-" : state.c_str());
	for (const effect_note& note : record.effects)
		fprintf(f, "did %s\n", effect_text(note).c_str());
	for (const std::string& led : record.leds)
		fprintf(f, "led %s\n", led.c_str());
	if (record.holds)
		fprintf(f, "holds\n");
	fprintf(f, "end\n");
	if (const int r = close_written(std::move(out)); r < 0) {
		// A full /run keeps nothing of a record it could not take.
		p.unlink(RECORD_TEMP);
		return r;
	}
	if (p.rename(RECORD_TEMP, PATH_TRANSITION) != 0)
		return -errno;
	return 0;
}

int remove_transition()
{
	Platform& p = platform();
	int result = 0;
	// A directory at the path is no record either: removed when empty.
	if (p.unlink(PATH_TRANSITION) != 0 && errno != ENOENT && (errno != EISDIR || p.rmdir(PATH_TRANSITION) != 0))
		result = -errno;
	if (p.access(RECORD_TEMP, F_OK) == 0 && p.unlink(RECORD_TEMP) != 0 && result == 0)
		result = -errno;
	return result;
}

void discard_transition()
{
	static_cast<void>(remove_transition());
}

Transition::Transition(const pwr_options& opts)
{
	rec.mode = opts.mode;
	rec.seconds = opts.seconds;
	rec.dryrun = opts.dryrun;
	rec.governor = governor_now();
}

int Transition::save()
{
	if (const int r = write_transition(rec); r < 0) {
		fprintf(platform().err(), "ERR: cannot write %s: %s\n", PATH_TRANSITION, strerror(-r));
		return r;
	}
	return 0;
}

int Transition::begin(Effect effect, std::string object)
{
	if (stop_signal() != 0)
		return -EINTR;
	rec.effects.push_back({effect, std::move(object)});
	if (const int r = save(); r < 0) {
		rec.effects.pop_back();
		return r;
	}
	return 0;
}

int Transition::leave_active(const std::vector<std::string>& entries)
{
	rec.units = query_units(entries);
	if (const int r = save(); r < 0)
		return r;
	int r = begin(Effect::suspend_script);
	if (r == 0)
		r = run_user_script(PATH_SUSPEND_SCRIPT, "suspend");
	if (r < 0 && stop_signal() == 0) {
		// The script's failure is its own: nothing of ours to undo.
		discard_transition();
	}
	return r;
}

int Transition::stop_units(const std::vector<std::string>& entries)
{
	for (const std::string& entry : entries) {
		if (const int r = begin(Effect::stop_units, entry); r < 0)
			return r;
		if (const int r = run_unit_entry(false, entry); r < 0) {
			// systemctl said it did not stop: nothing to start again.
			rec.strike(Effect::stop_units, entry);
			return r;
		}
	}
	return 0;
}

int Transition::peripherals_off(pwr_control& ctl, PeriphSet mask)
{
	// Not even a presence query once a stop signal has come.
	if (stop_signal() != 0)
		return -EINTR;
	// Called once a peripheral is found, just before it is switched.
	int noted = 0;
	const auto found = [this, &noted, &ctl](Periph bit) {
		for (const periph_desc& d : PERIPH_TABLE) {
			if (d.bit != bit)
				continue;
			// The way back switches on these LEDs, whatever the
			// configuration says by then.
			if (d.by == SwitchBy::leds)
				rec.leds = ctl.conf.spnd_leds;
			return (noted = begin(Effect::peripheral_off, d.token)) < 0 ? -1 : 0;
		}
		return 0;
	};
	const int r = pwr_switch_peripherals(&ctl, mask, Power::off, found);
	if (r > 0)
		peripheral_failed = true;
	if (r < 0)
		return noted < 0 ? noted : -EPROTO;
	return 0;
}

int interrupted(bool undone)
{
	fprintf(platform().err(), "Interrupted by %s: the transition %s.\n", stop_signal_name(stop_signal()),
		undone ? "was undone" : "could not be undone");
	return -EINTR;
}

namespace {

// The units of a stopped entry: its words as the record names them, or
// those of today's entry of that number in a record of the first format.
std::vector<std::string> stopped_units(const transition_record& rec, const effect_note& note,
	const std::vector<std::string>& entries)
{
	if (!rec.numbered_units)
		return unit_words(note.object);
	const size_t i = std::stoul(note.object);
	return i < entries.size() ? unit_words(entries[i]) : std::vector<std::string>{};
}

// The units each stopped entry held that were running before, started
// again last stopped first, each whatever the others did: the first
// failure's result.  An entry that could not be started again goes to
// `still_off`.
int restart_units(const transition_record& rec, const std::vector<std::string>& entries,
	std::vector<effect_note>& still_off)
{
	// What a unit's state before the transition says about starting it
	// again: a unit systemd called inactive or failed was not running, so
	// undoing the transition does not start it; one it said nothing of is
	// started, as it always was.
	const auto was_running = [&rec](const std::string& unit) {
		const auto known = std::find_if(rec.units.begin(), rec.units.end(),
			[&unit](const unit_state& u) { return u.first == unit; });
		if (known == rec.units.end())
			return true;
		const std::string& state = known->second;
		return state.empty() || state == "active" || state == "activating" || state == "reloading";
	};
	int result = 0;
	for (auto note = rec.effects.rbegin(); note != rec.effects.rend(); ++note) {
		if (note->effect != Effect::stop_units)
			continue;
		const std::vector<std::string> words = stopped_units(rec, *note, entries);
		std::vector<std::string> to_start;
		std::copy_if(words.begin(), words.end(), std::back_inserter(to_start), was_running);
		if (to_start.empty())
			continue;
		// Shown as configured when every unit of the entry starts.
		std::string shown = rec.numbered_units ? entries[std::stoul(note->object)] : note->object;
		if (to_start.size() != words.size()) {
			shown.clear();
			for (const std::string& w : to_start)
				shown += (shown.empty() ? "" : " ") + w;
		}
		if (const int r = run_unit_command(true, shown, to_start); r < 0) {
			still_off.push_back(*note);
			if (result == 0)
				result = r;
		}
	}
	return result;
}

// The peripherals the record names as off, switched on in bit order, each
// one that was not found or not switched going to `still_off`; the LEDs
// are those the record names, where it names them.  0, or -EIO.
int peripherals_on(const transition_record& rec, pwr_control& ctl, std::vector<effect_note>& still_off)
{
	const std::vector<std::string> configured = ctl.conf.spnd_leds;
	if (!rec.leds.empty())
		ctl.conf.spnd_leds = rec.leds;
	int result = 0;
	for (const periph_desc& d : PERIPH_TABLE) {
		if (!rec.has(Effect::peripheral_off, d.token))
			continue;
		PeriphSet one;
		one.add(d.bit);
		if (pwr_switch_peripherals(&ctl, one, Power::on, nullptr, one) != 0) {
			still_off.push_back({Effect::peripheral_off, d.token});
			result = -EIO;
		}
	}
	ctl.conf.spnd_leds = configured;
	return result;
}

}  // namespace

// Every step is safe to repeat and runs whatever failed before it, so a
// failure never leaves the board half off.  What the transition did not
// change is left alone: a unit that was not running is not started, a
// peripheral it did not switch off is not switched on.  Wake-on-LAN stays
// armed: it is harmless while the board is awake.
int undo_transition(const transition_record& rec, const std::vector<std::string>& entries, pwr_control& ctl)
{
	int result = 0;
	const auto keep_first = [&result](int r) {
		if (r < 0 && result == 0)
			result = r;
	};
	std::vector<effect_note> still_off;
	if (rec.has(Effect::timer))
		keep_first(stop_wakeup_timer());
	if (rec.has(Effect::governor))
		keep_first(write_governor(rec.governor.empty() ? GOVERNOR_ACTIVE : rec.governor.c_str()));
	if (rec.has(Effect::alarm))
		keep_first(disarm_rtc());
	if (rec.has(Effect::qspi_off) && ctl.post_standby && ctl.post_standby() != 0)
		keep_first(-EIO);
	keep_first(peripherals_on(rec, ctl, still_off));
	keep_first(restart_units(rec, entries, still_off));
	if (rec.has(Effect::suspend_script))
		keep_first(run_user_script(PATH_RESUME_SCRIPT, "resume"));
	return result;
}

// In the order of the way to Active from the governor alone, so that both
// ways take the same steps on the same board.
int way_to_active(transition_record& rec, pwr_control& ctl)
{
	rec.mode = MODE_ACTIVE;
	rec.holds = false;
	// Best effort: the record there still names what is off, and a full
	// /run must not keep the board from Active.
	static_cast<void>(write_transition(rec));
	int result = 0;
	const auto keep_first = [&result](int r) {
		if (r < 0 && result == 0)
			result = r;
	};
	std::vector<effect_note> still_off;
	const auto still = [&still_off, &keep_first](Effect effect, int r) {
		if (r < 0)
			still_off.push_back({effect, ""});
		keep_first(r);
	};
	// A failed resume script is the script's own: reported, and nothing
	// of the board's is left off for it.
	keep_first(run_user_script(PATH_RESUME_SCRIPT, "resume"));
	keep_first(restart_units(rec, ctl.conf.spnd_systemd, still_off));
	keep_first(peripherals_on(rec, ctl, still_off));
	if (rec.has(Effect::qspi_off) && ctl.post_standby)
		still(Effect::qspi_off, ctl.post_standby() != 0 ? -EIO : 0);
	if (rec.has(Effect::alarm))
		still(Effect::alarm, disarm_rtc());
	still(Effect::governor, write_governor(GOVERNOR_ACTIVE));
	still(Effect::timer, rec.has(Effect::timer) ? stop_recorded_timer() : stop_wakeup_timer());
	rec.effects = still_off;
	if (still_off.empty())
		discard_transition();
	else
		static_cast<void>(write_transition(rec));
	return result;
}

int abandon(const Transition& t, const std::vector<std::string>& entries, pwr_control& ctl, int failure)
{
	const bool undone = undo_transition(t.rec, entries, ctl) == 0;
	if (undone)
		discard_transition();
	if (stop_signal() != 0)
		return interrupted(undone);
	return failure;
}

int finish_despite_stop_signal(const std::function<int()>& way)
{
	const int r = way();
	return r < 0 && stop_signal() != 0 ? way() : r;
}

int roll_back(pwr_control& ctl)
{
	transition_record rec;
	const RecordState state = read_transition(rec);
	if (state == RecordState::none) {
		// A record write that never reached its rename leaves only its
		// temporary file.
		discard_transition();
		return 0;
	}
	// A clean mode's record: nothing was interrupted.
	if (state == RecordState::found && rec.holds)
		return 0;
	int r = 0;
	if (state == RecordState::unreadable)
		r = finish_despite_stop_signal([&ctl] { return active_steps(ctl, true); });
	else if (rec.mode == MODE_ACTIVE && !rec.effects.empty())
		r = finish_despite_stop_signal([&rec, &ctl] { return way_to_active(rec, ctl); });
	else if (rec.mode == MODE_ACTIVE)
		r = finish_despite_stop_signal([&ctl] { return active_steps(ctl, false); });
	else
		r = undo_transition(rec, ctl.conf.spnd_systemd, ctl);
	if (r < 0)
		return r;
	discard_transition();
	if (state == RecordState::unreadable)
		fprintf(platform().out(), "Rolled back an interrupted transition whose record could not be read.\n");
	else
		fprintf(platform().out(), "Rolled back an interrupted transition to %s mode.\n",
			mode_name(rec.mode));
	return 1;
}

}  // namespace qz
