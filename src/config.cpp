// SPDX-License-Identifier: Apache-2.0
// The model configuration: which governor Conservation uses, what each
// low-power mode switches off, the LEDs, and the systemd units to stop.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <string_view>

#include <ini.h>

#include "qz/config.h"

#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/platform.h"
#include "qz/printable.h"

namespace qz {

namespace {

// inih's convention: non-zero when the entry was taken or ignored.
constexpr int ENTRY_OK = 1;
constexpr int ENTRY_REJECTED = 0;

int conf_peripheral(pwr_control* ctl, const char* name, const char* value)
{
	const Mode mode = mode_from_name(name);
	if (mode != MODE_CONSERVATION && mode != MODE_STANDBY) {
		fprintf(platform().err(), "Undefined suspend peripheral %s in configuration\n", printable(name).c_str());
		return ENTRY_REJECTED;
	}
	// The file can only take peripherals out of a mode's default "all":
	// every token missing from the value clears its bit.
	for (const PeriphDesc& p : PERIPH_TABLE)
		if (std::string_view(value).find(p.token) == std::string_view::npos)
			ctl->conf.spnd_peripheral[mode].remove(p.bit);
	return ENTRY_OK;
}

int conf_leds(pwr_control* ctl, const char* value)
{
	// The last LED entry wins.
	ctl->conf.spnd_leds = words_of(value);
	return ENTRY_OK;
}

int conf_unit(pwr_control* ctl, const char* value)
{
	std::vector<std::string>& units = ctl->conf.spnd_systemd;
	if (units.size() >= PWR_SYSTEMD_MAX) {
		fprintf(platform().err(), "ERR: too many systemd units, %s ignored (at most %d)\n", printable(value).c_str(),
			PWR_SYSTEMD_MAX);
		return ENTRY_REJECTED;
	}
	units.emplace_back(value);
	return ENTRY_OK;
}

// Hands inih the file in the pieces fgets(3) would, so that lines are cut
// where they always were, and warns once of each line that is cut: inih
// reads its rest as a line of its own without a word, which silently drops
// or misreads the end of, say, a long list of LEDs.
class LineReader {
public:
	LineReader(const char* path, FILE* f) : path_(path), f_(f) {}

	// inih's reader: `num` is the size of its line buffer.
	static char* read(char* str, int num, void* self) { return static_cast<LineReader*>(self)->next(str, num); }

private:
	char* next(char* str, int num)
	{
		if (num < 2)
			return nullptr;
		const size_t room = static_cast<size_t>(num) - 1;
		// Enough of the file for this piece and, when the line fills it,
		// for whether anything but the line's end ("\n", "\r\n") follows.
		while (!at_end_ && ahead_.find('\n') >= room && ahead_.size() < room + 2) {
			const int c = getc(f_);
			if (c == EOF)
				at_end_ = true;  // or an error, which the caller finds in ferror()
			else
				ahead_ += static_cast<char>(c);
		}
		if (ahead_.empty())
			return nullptr;
		const size_t newline = ahead_.find('\n');
		const size_t take = newline < room ? newline + 1 : std::min(ahead_.size(), room);
		ahead_.copy(str, take);
		str[take] = '\0';
		ahead_.erase(0, take);

		const bool ended = str[take - 1] == '\n';
		if (!ended && take == room && line_start_ && !ahead_.empty() && ahead_[0] != '\n' &&
			ahead_.compare(0, 2, "\r\n") != 0)
			fprintf(platform().err(),
				"Warning: %s:%d: longer than %zu characters; the rest is read as a line of its own\n", path_,
				line_, room);
		line_start_ = ended;
		if (ended)
			line_++;
		return str;
	}

	const char* path_;
	FILE* f_;
	std::string ahead_;  // read from the file, not yet handed to inih
	bool at_end_ = false;
	int line_ = 1;  // of the file, for the piece handed next
	bool line_start_ = true;
};

}  // namespace

int conf_line_max()
{
	// inih's line buffer, which also holds the NUL.
	return ini_max_line - 1;
}

int conf_read(const char* path, FILE* f, pwr_control* ctl)
{
	LineReader reader(path, f);
	return ini_parse_stream(&LineReader::read, &reader, conf_handler, ctl);
}

int conf_handler(void* user, const char* section, const char* name, const char* value)
{
	auto* ctl = static_cast<pwr_control*>(user);
	assert(ctl);

	if (strcmp(section, "conservation_mode") == 0) {
		if (strcmp(name, "governor") == 0)
			ctl->conf.governor = value;
		return ENTRY_OK;
	}
	if (strcmp(section, "spnd_peripheral") == 0)
		return conf_peripheral(ctl, name, value);
	if (strcmp(section, "LED") == 0)
		return conf_leds(ctl, value);
	if (strcmp(section, "spnd_systemd") == 0)
		return conf_unit(ctl, value);
	return ENTRY_REJECTED;
}

}  // namespace qz
