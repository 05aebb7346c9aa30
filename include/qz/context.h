// SPDX-License-Identifier: Apache-2.0
// The vocabulary every part of the utility shares: the power modes and
// peripheral bits, the board's paths and wake-up sources, and the record of
// one run.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// A power mode of the board; MODE_NONE is none (an option not given, a
// record that names no mode).
enum Mode : uint32_t {
	MODE_ACTIVE = 0,
	MODE_CONSERVATION = 1,
	MODE_STANDBY = 2,
	MODE_NONE = 3,
};

// A peripheral the modes switch, by its bit in a configuration mask.
enum Periph : uint32_t {
	PERIPH_WIFI1 = 0x01,
	PERIPH_CELLULAR1 = 0x02,
	PERIPH_LAN1 = 0x04,
	PERIPH_LAN2 = 0x08,
	PERIPH_USB = 0x10,
	PERIPH_SD = 0x20,
	PERIPH_LED = 0x40,
};

// A set of peripherals, as a mode's mask holds them.  It keeps every bit it
// is given: the configuration's default "all" (0xff) has bits that name no
// peripheral, and nothing is switched for those.
class PeriphSet {
public:
	constexpr PeriphSet() = default;
	constexpr PeriphSet(Periph p) : bits_(p) {}  // NOLINT(google-explicit-constructor): one element
	constexpr explicit PeriphSet(uint32_t bits) : bits_(bits) {}

	[[nodiscard]] constexpr bool has(Periph p) const { return (bits_ & p) != 0; }
	[[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
	[[nodiscard]] constexpr uint32_t bits() const { return bits_; }
	constexpr PeriphSet& add(PeriphSet s)
	{
		bits_ |= s.bits_;
		return *this;
	}
	constexpr PeriphSet& remove(Periph p)
	{
		bits_ &= ~static_cast<uint32_t>(p);
		return *this;
	}
	constexpr bool operator==(const PeriphSet&) const = default;

private:
	uint32_t bits_ = 0;
};

constexpr PeriphSet operator|(PeriphSet a, PeriphSet b)
{
	return a.add(b);
}
constexpr PeriphSet operator|(Periph a, Periph b)
{
	return PeriphSet(a).add(b);
}

// What a switch does to a peripheral.  The interface tool gets the word
// power_word() gives.
enum class Power { off, on };
constexpr const char* power_word(Power power)
{
	return power == Power::on ? "on" : "off";
}

struct pwr_control;

// A board hook: no arguments, 0 on success, the failing step's -errno
// after its message.
using board_hook = int (*)();

// How the sequencer learns that a peripheral is there.
enum class Presence {
	always,       // nothing to ask (the LEDs: the configuration lists them)
	tool_status,  // the interface tool's status for its kind and name
	tool_enabled, // ... and IO_STATE "enabled" in what it printed
};

// How the sequencer switches a peripheral.
enum class SwitchBy {
	hooks,       // the board hooks `on` and `off` of the run's record
	tool_power,  // the interface tool's set_power command
	phy,         // the Ethernet PHY of the port's interface
	leds,        // the interface tool's set_state, for each configured LED
};

// One peripheral of the board: its token in the model configuration, its
// name in the `info` report (the two differ for the LEDs), how its presence
// is asked of the interface tool and how it is switched.  A row of the
// board's table (src/hv7210e.cpp), in bit order.
struct PeriphDesc {
	Periph bit;
	const char* token;
	const char* display;
	const char* tool_kind;  // what the interface tool calls its kind, or nullptr
	const char* tool_name;  // what it calls the device
	Presence presence;
	SwitchBy by;
	board_hook pwr_control::*on = nullptr;  // SwitchBy::hooks only
	board_hook pwr_control::*off = nullptr;
	const char* hook_label = nullptr;  // the missing hook's warning names it
};
extern const std::span<const PeriphDesc> PERIPH_TABLE;

constexpr int PWR_SYSTEMD_MAX = 32;
constexpr int PWR_BUF = 256;    // command texts and lines read
constexpr int PWR_PATH = 4096;  // paths

constexpr const char* PROG_NAME = "qz-pwr-mgmt";
constexpr const char* PROG_VERSION_NAME = "qz_pwr_mgmt";
constexpr const char* BOARD_MODEL = "HV-7210E";
constexpr const char* SYSLOG_IDENT = "ollira-power-manager";

constexpr const char* PATH_VER_TOOL = "/usr/bin/qz-ver";
constexpr const char* PATH_CONF_FMT = "/etc/ollira/ollira-power-manager/model.conf.d/%s.conf";
constexpr const char* PATH_GOVERNOR = "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor";
// The governors the kernel offers: it refuses a write of any other.
constexpr const char* PATH_AVAILABLE_GOVERNORS = "/sys/devices/system/cpu/cpufreq/policy0/scaling_available_governors";
constexpr const char* PATH_CUR_FREQ = "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq";
// The governor Active writes.
constexpr const char* GOVERNOR_ACTIVE = "performance";
constexpr const char* PATH_POWER_STATE = "/sys/power/state";
// The RTC whose alarm wakes the board from Standby.
constexpr const char* PATH_RTC = "/dev/rtc0";
// The RTC's scale, UTC or local time, as hwclock keeps it.
constexpr const char* PATH_ADJTIME = "/etc/adjtime";
// The sleep state of Standby: the board offers Standby when the kernel
// lists it.
constexpr const char* SLEEP_STATE_STANDBY = "freeze";
// Held by every run that changes the board, so that two never interleave.
constexpr const char* PATH_RUN_LOCK = "/run/qz-pwr-mgmt.lock";
// Set for the programs a run starts while it holds the run lock:
// "<pid>:<lock path>", so that the utility started by one of them (a user
// script) knows that the run it would wait for is the
// one waiting for it.
constexpr const char* ENV_RUN_HOLDER = "QZ_PWR_MGMT_HOLDER";

// What a transition in progress has changed: written before its first
// change, removed once it has ended cleanly.  /run empties at a reboot,
// which resets the hardware too.
constexpr const char* PATH_TRANSITION = "/run/qz-pwr-mgmt.transition";
constexpr const char* PATH_SUSPEND_SCRIPT = "/etc/ollira/ollira-power-manager/scripts/custom-suspend.sh";
constexpr const char* PATH_RESUME_SCRIPT = "/etc/ollira/ollira-power-manager/scripts/custom-resume.sh";

struct wakeup_src {
	const char* name;
	const char* path;
	bool enabled;
};

// The board's wake-up sources, `enabled` all false: each run fills the flags
// in a copy of its own, so no run's flags outlive it.
extern const wakeup_src WAKEUP_SOURCES[3];

// The sysfs attribute that says whether a source may wake the board.
inline std::string wakeup_attribute(const wakeup_src& src)
{
	return std::string(src.path) + "/power/wakeup";
}
constexpr uint32_t WAKEUP_SOURCE_CNT = 3;

// What the model configuration gave.
struct pwr_config {
	std::string governor = "powersave";
	// A low-power mode that the configuration leaves alone switches off
	// everything.
	PeriphSet spnd_peripheral[3] = {PeriphSet(), PeriphSet(0xff), PeriphSet(0xff)};
	std::vector<std::string> spnd_leds;
	std::vector<std::string> spnd_systemd;  // at most PWR_SYSTEMD_MAX entries
	// What the reader refused or cut, in the file's order, each as its
	// line on standard error said it (without the newline): `verify`
	// names them again.
	std::vector<std::string> refused;
};

// What the options asked.
struct pwr_options {
	Mode mode = MODE_NONE;
	int64_t seconds = 0;
	std::optional<std::string> enable_dev;
	std::optional<std::string> disable_dev;
	bool dryrun = false;
	bool json = false;  // --json: info and the wakeupctl listing as JSON
	bool prometheus = false;  // --prometheus: info as Prometheus metrics
	std::optional<std::string> output;  // --output FILE: the metrics into FILE, whole
};

// What start-up read from the board.
struct pwr_board {
	std::string model;
	Mode cur_mode = MODE_ACTIVE;
	std::vector<std::string> sleep_states;
	std::vector<wakeup_src> wakeup_srcs{std::begin(WAKEUP_SOURCES), std::end(WAKEUP_SOURCES)};
};

// The whole run: its three inputs and the board hooks.
struct pwr_control {
	pwr_config conf;
	pwr_options opts;
	pwr_board board;
	board_hook post_standby = nullptr;
	board_hook pre_standby = nullptr;
	board_hook wifi_on = nullptr;
	board_hook wifi_off = nullptr;
	board_hook usb_on = nullptr;
	board_hook usb_off = nullptr;
	board_hook sd_on = nullptr;
	board_hook sd_off = nullptr;
};

// MODE_ACTIVE, MODE_CONSERVATION or MODE_STANDBY for "active",
// "conservation" or "standby"; MODE_NONE for any other text.
Mode mode_from_name(const char* text);
// The name `--mode` takes for a mode ("conservation"), the one the JSON
// output and the transition record use too; nullptr for MODE_NONE.
const char* mode_key(Mode mode);
// The mode's name in the report's words ("Conservation"), or nullptr for
// MODE_NONE.
const char* mode_name(Mode mode);
// The mode a CPU governor stands for: MODE_ACTIVE for a governor whose name
// begins with "performance" (what Active writes), MODE_CONSERVATION for any
// other, an empty or unreadable one included.  The one rule, for the probe
// at start-up and for the board as a rollback leaves it.
Mode mode_of_governor(std::string_view governor);
// Whether the kernel offers Standby's sleep state.
bool offers_standby(const pwr_board& board);

}  // namespace qz
