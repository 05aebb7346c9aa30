// The vocabulary every part of the utility shares: mode names, peripheral
// bits, the command table and the board's wake-up sources.
#include <cstring>

#include "qz/platform.h"
#include "qz/pwr.h"

namespace qz {

namespace {

Platform* current_platform = nullptr;

const char HELP_INFO[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt info\n"
	"\n"
	"Available Commands:\n"
	"  Show current power mode.\n"
	"    $ qz-pwr-mgmt info\n"
	"  Show it as one JSON object.\n"
	"    $ qz-pwr-mgmt info --json\n";

const char HELP_SET[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt set\n"
	"\n"
	"Available Commands:\n"
	"  Affect system power-saving policies.\n"
	"    $ qz-pwr-mgmt set --mode <active|conservation|standby>\n"
	"  Set power to conservation mode and wake up from Timer.\n"
	"    $ qz-pwr-mgmt set --mode conservation --second <second>\n"
	"  Set power to standby mode and wake up from RTC.\n"
	"    $ qz-pwr-mgmt set --mode standby --second <second>\n";

const char HELP_WAKEUPCTL[] =
	"\n"
	"Usage:\n"
	"  qz-pwr-mgmt wakeupctl\n"
	"\n"
	"Available Commands:\n"
	"  List all available wakeup sources.\n"
	"    $ qz-pwr-mgmt wakeupctl\n"
	"  List them as one JSON object.\n"
	"    $ qz-pwr-mgmt wakeupctl --json\n"
	"  Enable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --enable <dev>\n"
	"  Disable a wakeup source.\n"
	"    $ qz-pwr-mgmt wakeupctl --disable <dev>\n";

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

const periph_desc PERIPH_TABLE[7] = {
	{PERIPH_WIFI1, "WiFi1", "WiFi1"},
	{PERIPH_CELLULAR1, "Cellular1", "Cellular1"},
	{PERIPH_LAN1, "LAN1", "LAN1"},
	{PERIPH_LAN2, "LAN2", "LAN2"},
	{PERIPH_USB, "USB", "USB"},
	{PERIPH_SD, "SD", "SD"},
	{PERIPH_LED, "LED", "LEDs"},
};

const pwr_cmd PWR_COMMANDS[PWR_COMMAND_CNT] = {
	{"info", opm_info, HELP_INFO},
	{"set", cmd_set, HELP_SET},
	{"wakeupctl", cmd_wakeupctl, HELP_WAKEUPCTL},
};

const wakeup_src WAKEUP_SOURCES[WAKEUP_SOURCE_CNT] = {
	{"RTC0", "/sys/devices/platform/bus@f0000/20010000.i2c/i2c-1/1-0068", false},
	{"LAN1", "/sys/devices/platform/lan-wakeup1", false},
	{"LAN2", "/sys/devices/platform/lan-wakeup2", false},
};

bool offers_standby(const pwr_board& board)
{
	for (const std::string& state : board.sleep_states)
		if (state == SLEEP_STATE_STANDBY)
			return true;
	return false;
}

uint32_t mode_from_name(const char* text)
{
	static const char* const names[] = {"active", "conservation", "standby"};
	for (uint32_t mode = MODE_ACTIVE; mode < MODE_NONE; mode++)
		if (strcmp(text, names[mode]) == 0)
			return mode;
	return MODE_NONE;
}

}  // namespace qz
