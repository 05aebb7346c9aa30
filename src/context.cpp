// SPDX-License-Identifier: Apache-2.0
// The vocabulary every part of the utility shares: mode names; and the
// platform of the process.
#include <cstring>
#include <string>

#include "qz/context.h"
#include "qz/platform.h"

namespace qz {

namespace {

Platform* current_platform = nullptr;

}  // namespace

Platform& platform()
{
	return *current_platform;
}

Platform* set_platform(Platform* p)
{
	Platform* old = current_platform;
	current_platform = p;
	return old;
}

Mode mode_of_governor(std::string_view governor)
{
	return governor.starts_with(GOVERNOR_ACTIVE) ? MODE_ACTIVE : MODE_CONSERVATION;
}

bool offers_standby(const pwr_board& board)
{
	for (const std::string& state : board.sleep_states)
		if (state == SLEEP_STATE_STANDBY)
			return true;
	return false;
}

namespace {
// Indexed by mode: the word `--mode` takes, and the name the report shows.
const char* const MODE_KEYS[] = {"active", "conservation", "standby"};
const char* const MODE_NAMES[] = {"Active", "Conservation", "Standby"};
}  // namespace

Mode mode_from_name(const char* text)
{
	for (uint32_t mode = MODE_ACTIVE; mode < MODE_NONE; mode++)
		if (strcmp(text, MODE_KEYS[mode]) == 0)
			return static_cast<Mode>(mode);
	return MODE_NONE;
}

const char* mode_key(Mode mode)
{
	return mode < MODE_NONE ? MODE_KEYS[mode] : nullptr;
}

const char* mode_name(Mode mode)
{
	return mode < MODE_NONE ? MODE_NAMES[mode] : nullptr;
}

}  // namespace qz
