// The read-only side of the utility: the `info` report and the wake-up
// sources of `wakeupctl`.
#include <syslog.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qz/platform.h"
#include "qz/pwr.h"

namespace qz {

void print_peripherals(uint32_t mask)
{
	FILE* out = platform().out();
	for (const periph_desc& p : PERIPH_TABLE)
		if (mask & p.bit)
			fprintf(out, "%s ", p.display);
	fprintf(out, "\n");
}

namespace {

// The current frequency in kHz as the kernel gives it, or -1.
int read_frequency()
{
	std::optional<std::string> line;
	if (read_attribute(PATH_CUR_FREQ, line) < 0) {
		report_cannot_open(PATH_CUR_FREQ);
		return -1;
	}
	if (!line) {
		print_perror("ERR: failed to get cpu frequency");
		return -1;
	}
	return static_cast<int>(strtol(line->c_str(), nullptr, 10));
}

// Reads the governor, then the frequency.  The governor is read first, so a
// board without cpufreq ends the report there (-1, after "cannot open"); a
// governor that cannot be read is reported after the frequency and its own
// messages, in the order the report names them, and left empty (1).
// `frequency_read`, when given, runs in between with the frequency: the
// report prints its line there.  0 when both were read.
int read_governor_and_frequency(char* governor, int size, int& frequency, void (*frequency_read)(int))
{
	std::optional<std::string> line;
	if (read_attribute(PATH_GOVERNOR, line) < 0) {
		report_cannot_open(PATH_GOVERNOR);
		return -1;
	}
	const int read_errno = errno;
	snprintf(governor, size, "%s", line ? line->c_str() : "");
	frequency = read_frequency();
	if (frequency_read)
		frequency_read(frequency);
	if (!line) {
		errno = read_errno;
		print_perror("ERR: failed to get current governor");
		return 1;
	}
	return 0;
}

void print_frequency(int frequency)
{
	fprintf(platform().out(), "Current CPU Frequency:\n  %d\n", frequency);
}

using json = nlohmann::ordered_json;

json peripheral_tokens(uint32_t mask)
{
	json tokens = json::array();
	for (const periph_desc& d : PERIPH_TABLE)
		if (mask & d.bit)
			tokens.push_back(d.token);
	return tokens;
}

json wakeup_row(const wakeup_src& src)
{
	return json{{"name", src.name}, {"enabled", src.enabled != 0}};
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

// `info --json`: the same facts as the report, read in the same order, and
// printed only once all are known, so a failure leaves nothing on standard
// output.
int info_json(pwr_control* ctl)
{
	char governor[PWR_BUF];
	int frequency = -1;
	const int got = read_governor_and_frequency(governor, sizeof(governor), frequency, nullptr);
	if (got < 0)
		return -1;
	const bool got_governor = got == 0;

	json modes = json::array({"active", "conservation"});
	if (offers_standby(ctl->board))
		modes.push_back("standby");
	json leds = json::array();
	for (const std::string& led : ctl->conf.spnd_leds)
		leds.push_back(led);
	json sources = json::array();
	for (const wakeup_src& src : ctl->board.wakeup_srcs)
		sources.push_back(wakeup_row(src));

	print_json(json{
		{"mode", ctl->board.cur_mode == MODE_CONSERVATION ? "conservation" : "active"},
		{"cpu_frequency_khz", frequency < 0 ? json(nullptr) : json(frequency)},
		{"governor", got_governor ? json(governor) : json(nullptr)},
		{"supported_modes", modes},
		{"peripherals_off",
			{
				{"conservation", peripheral_tokens(ctl->conf.spnd_peripheral[MODE_CONSERVATION])},
				{"standby", peripheral_tokens(ctl->conf.spnd_peripheral[MODE_STANDBY])},
			}},
		{"leds", leds},
		{"wakeup_sources", sources},
	});
	return 0;
}

}  // namespace

int opm_info(pwr_control* ctl)
{
	assert(ctl);
	if (ctl->opts.json)
		return info_json(ctl);
	Platform& p = platform();
	FILE* out = p.out();

	fprintf(out, "Current Power Mode:\n  %s\n", ctl->board.cur_mode == MODE_CONSERVATION ? "Conservation" : "Active");

	char governor[PWR_BUF];
	int frequency = -1;
	if (read_governor_and_frequency(governor, sizeof(governor), frequency, print_frequency) < 0)
		return -1;
	fprintf(out, "Current Scaling Governor:\n  %s\n\n", governor);

	fprintf(out, "Supported Power Mode:\n  Active Conservation");
	if (offers_standby(ctl->board))
		fprintf(out, " Standby");
	fprintf(out, "\n\n");

	fprintf(out, "Peripherals are turned off in Conservation mode:\n  ");
	print_peripherals(ctl->conf.spnd_peripheral[MODE_CONSERVATION]);
	fprintf(out, "Peripherals are turned off in Standby mode:\n  ");
	print_peripherals(ctl->conf.spnd_peripheral[MODE_STANDBY]);

	if (!ctl->conf.spnd_leds.empty()) {
		fprintf(out, "LEDs are Turned off in Conservation or Standby modes:\n  ");
		for (const std::string& led : ctl->conf.spnd_leds)
			fprintf(out, "%s ", led.c_str());
		fprintf(out, "\n");
	}
	fprintf(out, "\n");
	return 0;
}

int cmd_wakeupctl(pwr_control* ctl)
{
	assert(ctl);
	Platform& p = platform();
	FILE* out = p.out();

	const pwr_options& opts = ctl->opts;
	std::vector<wakeup_src>& srcs = ctl->board.wakeup_srcs;
	if (!opts.enable_dev && !opts.disable_dev && opts.json) {
		json sources = json::array();
		for (const wakeup_src& src : srcs) {
			if (strncmp(src.name, "LAN", 3) == 0 && lan_port_disabled(src.name))
				continue;
			sources.push_back(wakeup_row(src));
		}
		print_json(json{{"wakeup_sources", sources}});
		return 0;
	}
	if (!opts.enable_dev && !opts.disable_dev) {
		fprintf(out, "NAME  STATE\n");
		for (const wakeup_src& src : srcs) {
			if (strncmp(src.name, "LAN", 3) == 0 && lan_port_disabled(src.name))
				continue;
			fprintf(out, "%s  %s\n", src.name, src.enabled ? "enabled" : "disabled");
		}
		return 0;
	}

	const bool enable = opts.enable_dev.has_value();
	const std::string& name = enable ? *opts.enable_dev : *opts.disable_dev;
	const wakeup_src* found = nullptr;
	for (const wakeup_src& src : srcs)
		if (!found && name == src.name)
			found = &src;
	if (!found)
		return 0;

	if (!enable) {
		int others = 0;
		for (const wakeup_src& src : srcs)
			if (&src != found && src.enabled)
				others++;
		if (others == 0)
			fprintf(out, "Warning: No more wakeup devices exist\n");
	}

	char path[PWR_PATH];
	snprintf(path, sizeof(path), "%s/power/wakeup", found->path);
	FILE* f = p.fopen(path, "w");
	if (!f) {
		fprintf(p.err(), "cannot open %s\n", path);
		return 1;
	}
	fprintf(f, "%s\n", enable ? "enabled" : "disabled");
	char record[PWR_PATH + 32];
	snprintf(record, sizeof(record), "%s Wakeup Source: %s", enable ? "Enable" : "Disable", path);
	p.syslog(LOG_INFO, record);
	// The text reaches the kernel only here, after the record: a value it
	// refuses is reported after the record was logged.
	if (close_attribute(f) < 0) {
		fprintf(p.err(), "write error\n");
		return 1;
	}
	return 0;
}

}  // namespace qz
