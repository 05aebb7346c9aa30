// SPDX-License-Identifier: Apache-2.0
// The Prometheus rendering of `info`.  See metrics.h.
#include "qz/metrics.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qz/printable.h"

namespace qz {

namespace {

// Renders the facts it is handed as one text in the Prometheus exposition format.
// prometheus_text() goes through them family by family, and the builder appends a HELP and TYPE
// header and then the samples. A sample takes its name from the header written last, so family()
// must come before its samples. Label values are escaped on the way in; sample values arrive as
// finished text.
constexpr const char* PREFIX = "qz_pwr_mgmt_";
// A Standby in progress is on record, so it shows as interrupted.
const char* const MODES[] = {"active", "conservation", "interrupted"};

// A label value as the format quotes it: backslash, double quote and
// newline escaped, and what is not UTF-8 (the format takes nothing else)
// replaced by U+FFFD.  Other control characters are UTF-8 the format takes
// as they are.
std::string label_value(const std::string& text)
{
	std::string quoted;
	for (const char c : valid_utf8(text)) {
		if (c == '\\' || c == '"')
			quoted += '\\';
		if (c == '\n')
			quoted += "\\n";
		else
			quoted += c;
	}
	return quoted;
}

class Exposition {
public:
	void family(const char* name, const char* type, const char* help)
	{
		name_ = std::string(PREFIX) + name;
		text_ += "# HELP " + name_ + " " + help + "\n# TYPE " + name_ + " " + type + "\n";
	}
	// One sample of the last family; `labels` as name="value" pairs.
	void sample(const std::vector<std::pair<const char*, std::string>>& labels, const std::string& value)
	{
		text_ += name_;
		// Without labels the braces are left out too, giving a name, a space and the value.
		if (!labels.empty()) {
			text_ += "{";
			for (size_t i = 0; i < labels.size(); i++)
				text_ += (i ? "," : "") + std::string(labels[i].first) + "=\"" + label_value(labels[i].second) + "\"";
			text_ += "}";
		}
		text_ += " " + value + "\n";
	}
	const std::string& text() const { return text_; }

private:
	std::string name_;
	std::string text_;
};

std::string number(double value)
{
	char buf[64];
	// Three decimals, so 2.5 becomes 2.500.
	snprintf(buf, sizeof(buf), "%.3f", value);
	return buf;
}

}  // namespace

std::string prometheus_text(const MetricFacts& facts)
{
	Exposition e;
	e.family("mode", "gauge", "The board's power mode: 1 for the current one, interrupted while a transition did not finish.");
	for (const char* mode : MODES)
		e.sample({{"mode", mode}}, facts.mode == mode ? "1" : "0");

	e.family("wakeup_source_enabled", "gauge", "Whether the wake-up source may wake the board from Standby.");
	for (const wakeup_src& src : facts.wakeup_srcs)
		e.sample({{"source", src.name}}, src.enabled ? "1" : "0");

	e.family("peripheral_off", "gauge", "Whether a low-power mode has switched the peripheral off now.");
	for (const PeriphDesc& p : PERIPH_TABLE) {
		const auto& off = facts.peripherals_off;
		e.sample({{"peripheral", p.token}}, std::find(off.begin(), off.end(), p.token) != off.end() ? "1" : "0");
	}

	if (const auto& last = facts.last_standby) {
		e.family("last_standby_asked_seconds", "gauge", "The time the last Standby cycle was asked to sleep.");
		e.sample({}, std::to_string(last->asked_seconds));
		e.family("last_standby_slept_seconds", "gauge", "The time the board slept in the last Standby cycle.");
		e.sample({}, number(last->woke.slept_seconds));
		e.family("last_standby_end_timestamp_seconds", "gauge",
			"When the board woke from the last Standby cycle, in seconds since the epoch.");
		e.sample({}, number(static_cast<double>(last->started) + last->woke.slept_seconds));
		e.family("last_standby_woken_by", "gauge", "What woke the board from the last Standby cycle.");
		e.sample({{"source", last->woke.what}}, "1");
	}

	if (facts.counts) {
		const TransitionCounts& counts = *facts.counts;
		e.family("transitions_total", "counter", "Transitions since installation, by their outcome.");
		for (size_t t = 0; t < counts.size(); t++)
			for (size_t o = 0; o < counts[t].size(); o++)
				e.sample({{"transition", TRANSITIONS[t]}, {"outcome", OUTCOMES[o]}}, std::to_string(counts[t][o]));
	}
	return e.text();
}

}  // namespace qz
