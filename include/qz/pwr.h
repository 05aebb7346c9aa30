// The shared vocabulary of qz-pwr-mgmt: the run's context record, the power
// modes and peripheral bits, the command and wake-up source tables, and the
// helpers that several parts of the program use.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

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
// Held by every run that changes the board, so that two never interleave.
constexpr const char* PATH_RUN_LOCK = "/run/qz-pwr-mgmt.lock";
constexpr const char* PATH_SUSPEND_SCRIPT = "/etc/ollira/ollira-power-manager/scripts/custom-suspend.sh";
constexpr const char* PATH_RESUME_SCRIPT = "/etc/ollira/ollira-power-manager/scripts/custom-resume.sh";

struct pwr_control;

// A board hook: no arguments, 0 on success, non-zero on failure.
using board_hook = int (*)();

struct wakeup_src {
	const char* name;
	const char* path;
	int32_t enabled;
};

struct pwr_cmd {
	const char* name;
	int (*handler)(pwr_control* ctl);
	const char* help;
};

struct pwr_control {
	char model[PWR_BUF];
	const pwr_cmd* cmd;
	uint32_t cur_mode;
	uint32_t mode;
	char governor[PWR_BUF];
	char** sleep_states;
	int64_t seconds;
	int64_t default_wake;
	time_t sys_time;
	time_t rtc_time;
	char* enable_dev;
	char* disable_dev;
	char* spnd_systemd[PWR_SYSTEMD_MAX];
	uint32_t spnd_systemd_cnt;
	uint32_t spnd_peripheral[3];
	char** spnd_leds;
	wakeup_src* wakeup_srcs;
	uint32_t wakeup_cnt;
	uint32_t dryrun;
	uint32_t json;  // --json: info and the wakeupctl listing as JSON
	board_hook post_standby;
	board_hook pre_standby;
	board_hook wifi_on;
	board_hook wifi_off;
	board_hook usb_on;
	board_hook usb_off;
	board_hook sd_on;
	board_hook sd_off;
};

// ---- context.cpp
uint32_t mode_from_name(const char* text);
extern const pwr_cmd PWR_COMMANDS[3];
constexpr int PWR_COMMAND_CNT = 3;
// The board's wake-up sources; writable, since start-up fills `enabled`.
extern wakeup_src WAKEUP_SOURCES[3];
constexpr uint32_t WAKEUP_SOURCE_CNT = 3;

// ---- helpers.cpp
char** split_words(char* text);
int free_words(char** list);
void capture_cmd(const Argv& argv, char* buf);
// Reads and drops what is left of a popen() stream, then closes it: the
// wait status of pclose().
int close_pipe(FILE* pipe);
int sysfs_write(const char* value, const char* path);
// Flushes and closes a stream written to a kernel attribute.  0 when the
// whole text reached the file and the close succeeded; otherwise prints
// "write error" on standard error and returns -1.  Every attribute writer
// ends with it, so a refused write is never taken for success.
int close_attribute(FILE* stream);
// The first line of `argv`'s output that starts with `property` and "=",
// cut at the next "=": what "| awk -F'=' '/^PROP=/ {print $2}'" prints,
// newline included, read into `buf` as capture_cmd() does.
void capture_property(const Argv& argv, const char* property, char* buf);
// Runs a query tool once: its output to the end, standard error joined (the
// tool's complaints about a device it does not know are no property), in
// `output`; the wait status, or -1 when no child could be created.
int query_tool(const Argv& argv, std::string& output);
// The value of `property` in a query tool's `output`, read as
// capture_property() reads it from a run of the tool, into `buf`.
void tool_property(const std::string& output, const char* property, char* buf);
// Runs `argv`; the wait status, as system() gives it.
int run_cmd(const Argv& argv, Output output = Output::inherit);
// Runs a user script through /bin/sh, as system(path) does.
int run_script(const char* path);
// "text: <strerror(errno)>\n" on standard error, as perror() prints it.
void print_perror(const char* text);
// A line of at most PWR_BUF - 1 characters; nullptr at end of file or error.
char* read_line(char* buf, int size, FILE* stream);

// ---- config.cpp
int conf_handler(void* user, const char* section, const char* name, const char* value);

// ---- startup.cpp
// The option table: each long option returns its short letter.
#define PWR_SHORT_OPTIONS "d:e:hm:ns:v"
extern const ::option PWR_LONG_OPTIONS[];

// The whole run of the utility: start-up, options, the handler, and the
// exit status (0 to 255).  Nothing below it ends the process.
int pwr_main(int argc, char** argv);
// Clears a record and gives it the defaults of a run.
void pwr_init(pwr_control* ctl);
// Installs the HV-7210E's eight board hooks in a record.
void pwr_install_hooks(pwr_control* ctl);
// Releases what filling a record allocated.
void pwr_release(pwr_control* ctl);
int print_usage();

// ---- status.cpp
int opm_info(pwr_control* ctl);
void print_peripherals(uint32_t mask);
int cmd_wakeupctl(pwr_control* ctl);

// ---- modes.cpp
int cmd_set(pwr_control* ctl);
int units_stop(pwr_control* ctl);
int units_start(pwr_control* ctl);
int set_cpufreq_policy(pwr_control* ctl);

// ---- peripherals.cpp
int lan_port_disabled(const char* name);
int pwr_peripherals(pwr_control* ctl, uint32_t mode_index, const char* state);
void pwr_usb(pwr_control* ctl, const char* state);
void pwr_sd(pwr_control* ctl, const char* state);
void pwr_led(pwr_control* ctl, const char* state);
void lan_phy_power(const char* name, const char* state);
int set_lan_wol(pwr_control* ctl);
int gpio_set_output(int gpio, int high);
int driver_bind(const char* device, const char* driver_dir);
int driver_unbind(const char* device, const char* driver_dir);
int qspi_attach();
int qspi_detach();
int wifi_power_on();
int wifi_power_off();
int usb_power_on();
int usb_power_off();
int sd_host_attach();
int sd_host_detach();

}  // namespace qz
