// The shared vocabulary of qz-pwr-mgmt: the run's context record, the power
// modes and peripheral bits, the command and wake-up source tables, and the
// helpers that several parts of the program use.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/platform.h"

struct option;

namespace qz {

enum : uint32_t {
	MODE_ACTIVE = 0,
	MODE_CONSERVATION = 1,
	MODE_STANDBY = 2,
	MODE_NONE = 3,
};

enum : uint32_t {
	PERIPH_WIFI1 = 0x01,
	PERIPH_CELLULAR1 = 0x02,
	PERIPH_LAN1 = 0x04,
	PERIPH_LAN2 = 0x08,
	PERIPH_USB = 0x10,
	PERIPH_SD = 0x20,
	PERIPH_LED = 0x40,
};

// One peripheral bit: its token in the model configuration and its name in
// the `info` report (the two differ for the LEDs).
struct periph_desc {
	uint32_t bit;
	const char* token;
	const char* display;
};
extern const periph_desc PERIPH_TABLE[7];

constexpr int PWR_SYSTEMD_MAX = 32;
constexpr int PWR_BUF = 256;    // command texts and lines read
constexpr int PWR_PATH = 4096;  // paths

constexpr const char* PROG_NAME = "qz-pwr-mgmt";
constexpr const char* PROG_VERSION_NAME = "qz_pwr_mgmt";
constexpr const char* PROG_VERSION = "0.6.5";
constexpr const char* BOARD_MODEL = "HV-7210E";
constexpr const char* SYSLOG_IDENT = "ollira-power-manager";

constexpr const char* PATH_VER_TOOL = "/usr/bin/qz-ver";
constexpr const char* PATH_CONF_FMT = "/etc/ollira/ollira-power-manager/model.conf.d/%s.conf";
constexpr const char* PATH_GOVERNOR = "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor";
constexpr const char* PATH_CUR_FREQ = "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq";
constexpr const char* PATH_POWER_STATE = "/sys/power/state";
// The sleep state of Standby: the board offers Standby when the kernel
// lists it.
constexpr const char* SLEEP_STATE_STANDBY = "freeze";
// Held by every run that changes the board, so that two never interleave.
constexpr const char* PATH_RUN_LOCK = "/run/qz-pwr-mgmt.lock";
constexpr const char* PATH_SUSPEND_SCRIPT = "/etc/ollira/ollira-power-manager/scripts/custom-suspend.sh";
constexpr const char* PATH_RESUME_SCRIPT = "/etc/ollira/ollira-power-manager/scripts/custom-resume.sh";

struct pwr_control;

// A board hook: no arguments, 0 on success, -1 after the failing step's
// message.
using board_hook = int (*)();

struct wakeup_src {
	const char* name;
	const char* path;
	bool enabled;
};

struct pwr_cmd {
	const char* name;
	int (*handler)(pwr_control* ctl);
	const char* help;
};

// The board's wake-up sources, `enabled` all false: each run fills the flags
// in a copy of its own, so no run's flags outlive it.
extern const wakeup_src WAKEUP_SOURCES[3];
constexpr uint32_t WAKEUP_SOURCE_CNT = 3;

// What the model configuration gave.
struct pwr_config {
	std::string governor = "powersave";
	// A low-power mode that the configuration leaves alone switches off
	// everything.
	uint32_t spnd_peripheral[3] = {0, 0xff, 0xff};
	std::vector<std::string> spnd_leds;
	std::vector<std::string> spnd_systemd;  // at most PWR_SYSTEMD_MAX entries
};

// What the options asked.
struct pwr_options {
	uint32_t mode = MODE_NONE;
	int64_t seconds = 0;
	std::optional<std::string> enable_dev;
	std::optional<std::string> disable_dev;
	bool dryrun = false;
	bool json = false;  // --json: info and the wakeupctl listing as JSON
};

// What start-up read from the board.
struct pwr_board {
	std::string model;
	uint32_t cur_mode = MODE_ACTIVE;
	std::vector<std::string> sleep_states;
	std::vector<wakeup_src> wakeup_srcs{std::begin(WAKEUP_SOURCES), std::end(WAKEUP_SOURCES)};
};

// The whole run: the command, its three inputs and the board hooks.
struct pwr_control {
	const pwr_cmd* cmd = nullptr;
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

// Results: the helpers that read and write attributes, query tools and look
// things up take the path first, return 0 or a negative errno, and print
// nothing: the step that calls them prints its one line.  A step returns 0,
// or -1 after its line.

// ---- context.cpp
// MODE_ACTIVE, MODE_CONSERVATION or MODE_STANDBY for "active",
// "conservation" or "standby"; MODE_NONE for any other text.  Prints nothing.
uint32_t mode_from_name(const char* text);
// Whether the kernel offers Standby's sleep state.
bool offers_standby(const pwr_board& board);
extern const pwr_cmd PWR_COMMANDS[3];
constexpr int PWR_COMMAND_CNT = 3;

// ---- helpers.cpp
// The words of `text`, split at blanks and newlines.
std::vector<std::string> words_of(std::string_view text);
// Reads and drops what is left of a popen() stream, then closes it: the
// wait status of pclose(), or -1.  Prints nothing.
int close_pipe(FILE* pipe);
// "ERR: cannot open <path>" on standard error: the line of a step whose
// attribute does not open.
void report_cannot_open(const char* path);
// Flushes and closes a stream written to a kernel attribute: 0 when the
// whole text reached the file and the close succeeded; otherwise -errno
// (-EIO when the error flag was set by a write whose errno is gone).  Every
// attribute writer ends with it, so a refused write is never taken for
// success; the caller prints "write error".
int close_attribute(FILE* stream);
// Writes `value` and a newline to a stream opened on an attribute, then
// closes it as close_attribute() does: 0 or -errno.
int write_and_close(FILE* stream, const char* value);
// Runs a query tool once: its output to the end, standard error joined (the
// tool's complaints about a device it does not know are no property), in
// `output`; the wait status, or -errno when no child could be created.
// Prints nothing of its own.
int query_tool(const Argv& argv, std::string& output);
// The value of `property` in a query tool's `output`: from the first line
// that starts with `property` and "=", the text up to the next "=" as one
// line, newline included (what "| awk -F'=' '/^PROP=/ {print $2}'" would
// print, cut to what a PWR_BUF line read holds), in `value`: 0; -ENOENT,
// `value` left as it was, when no line matches.
int tool_property(const std::string& output, const char* property, std::string& value);
// Runs `argv`; the wait status, as system() gives it (127 << 8 when the
// program cannot run, after the platform's "cannot run" line), or -1.
int run_cmd(const Argv& argv, Output output = Output::inherit);
// Runs a user script through /bin/sh, as system(path) does: the wait
// status, as run_cmd() gives it.  The caller reports a failure.
int run_script(const char* path);
// "text: <strerror(errno)>\n" on standard error, as perror() prints it.
void print_perror(const char* text);
// A line of at most `size` - 1 characters, newline included, with errno
// cleared first; nullptr at end of file or on error (errno says which).
char* read_line(char* buf, int size, FILE* stream);
// Reads the first line of the attribute `path`, without its newline, into
// `line`: 0 when the attribute opened, with `line` empty (std::nullopt) when
// no line could be read and errno saying why (0 for an empty file); -errno
// when it does not open.
int read_attribute(const char* path, std::optional<std::string>& line);

// ---- config.cpp
// inih's handler for one entry of the model configuration (`user` is the
// pwr_control): 1 when the entry is taken or ignored, 0 when it is
// refused, after printing why.
int conf_handler(void* user, const char* section, const char* name, const char* value);

// ---- startup.cpp
// The option table: each long option returns its short letter.
#define PWR_SHORT_OPTIONS "d:e:hm:ns:v"
extern const ::option PWR_LONG_OPTIONS[];

// The whole run of the utility: start-up, options, the handler, and the
// exit status (0 to 255).  Nothing below it ends the process.
int pwr_main(int argc, char** argv);
// Installs the HV-7210E's eight board hooks in a record.
void pwr_install_hooks(pwr_control* ctl);
// Prints the usage text on standard output.  Always 0.
int print_usage();

// ---- status.cpp
// The `info` report on standard output, or with --json one JSON object,
// printed once everything is read.  0; -1 when the governor attribute does
// not open, after its "ERR: cannot open" line (the report ends there).  A
// value that cannot be read is reported and printed empty or as -1 (null in
// JSON).
int opm_info(pwr_control* ctl);
// The display names of the peripherals in `mask`, each followed by a
// blank, and a newline, on standard output.
void print_peripherals(uint32_t mask);
// Lists the wake-up sources (with --json as one JSON object), or enables or
// disables the one named: 0, also for a name that is no wake-up source
// (nothing is done); 1 when its attribute does not open or refuses the
// value, after the message.
int cmd_wakeupctl(pwr_control* ctl);

// ---- modes.cpp
// Moves the board to `ctl->mode`.  0, or -1 when the move is refused
// (already in that mode, not Active before Standby: a warning on standard
// output) or a step fails (its message on standard error; what was done
// is undone).  "Please describe desired power mode" and -1 without a mode.
int cmd_set(pwr_control* ctl);
// Stops, or starts last first, each configured unit entry, announcing each
// on standard output.  -1 at the first entry that fails, after its
// "Failed to stop/start systemd <entry>." line; the entries after it are
// not tried, and none already switched is switched back.
int units_stop(pwr_control* ctl);
int units_start(pwr_control* ctl);
// Writes the governor of `ctl->mode` ("performance" for Active, the
// configured one for Conservation).  -1, printing nothing, for another
// mode; -1 when the attribute does not open ("cannot open <path>") or
// refuses the name ("write error").
int set_cpufreq_policy(pwr_control* ctl);

// ---- peripherals.cpp
// 1 when the LAN port `name` counts as disabled (absent from the interface
// manager, or its IO_STATE not "enabled"), 0 when it is enabled.  Prints
// no message of its own, only what a failed query prints.
int lan_port_disabled(const char* name);
// Switches the peripherals of `mode_index`'s mask to `state` ("on" or
// "off"), each through its hook or tool.  Always 0: each peripheral's
// failure is reported where it happens and the others still switch.
int pwr_peripherals(pwr_control* ctl, uint32_t mode_index, const char* state);
// One peripheral each, as pwr_peripherals() switches it; failures are
// reported, not returned.
void pwr_usb(pwr_control* ctl, const char* state);
void pwr_sd(pwr_control* ctl, const char* state);
void pwr_led(pwr_control* ctl, const char* state);
// Powers the PHY of LAN port `name` down ("off") or up through its BMCR.
// A failed ioctl is reported with perror's text and ends it; a port with no
// usable interface name, or no socket, ends it after what those steps
// print.
void lan_phy_power(const char* name, const char* state);
// Arms Wake-on-LAN (magic packet) on every enabled LAN wake-up source.  -1
// at the first port that fails, after the step's message and "Failed to
// set ethtool.".
int set_lan_wol(pwr_control* ctl);
// Writes `value` and a newline to the attribute `path`: 0, or -errno after
// "ERR: cannot open <path>" or "write error".
int sysfs_write(const char* path, const char* value);
// Makes a GPIO an output at the given level, exporting it first if needed:
// 0, or -errno after "ERR: cannot export GPIO <n>", "write error" or what
// sysfs_write() prints.
int gpio_set_output(int gpio, bool high);
// Binds or unbinds a platform device: sysfs_write()'s result.
int driver_bind(const char* driver_dir, const char* device);
int driver_unbind(const char* driver_dir, const char* device);
// The board hooks (board_hook): 0, or -1 after the failing step's message.
int qspi_attach();
int qspi_detach();
int wifi_power_on();
int wifi_power_off();
int usb_power_on();
int usb_power_off();
int sd_host_attach();
int sd_host_detach();

}  // namespace qz
