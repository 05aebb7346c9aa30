// SPDX-License-Identifier: Apache-2.0
// A simulated HV-7210E board: the Platform that tests and qz-pwr-mgmt-sim run
// the utility on.
//
// It holds what the utility can see and change on a real board: sysfs
// attributes, the maker's tools, systemd units and timers, kernel modules,
// the RTC, network interfaces with their PHYs and Wake-on-LAN, the user
// scripts, the terminal, the clock, syslog and the standard streams.  Every
// effect a run has is appended to an ordered journal, and faults can be
// injected per file, command, ioctl or device.
//
// What the board is and keeps between runs is one plain struct,
// BoardState, saved and loaded whole as JSON: each record's fields are
// listed once, beside it, for the JSON (a field left out of a list is
// found by the board's own tests).
#pragma once

#include <linux/rtc.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/context.h"
#include "qz/platform.h"
#include "time_zone.h"

// The kernel's RTC records, saved by their fields' names.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
	rtc_time, tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(rtc_wkalrm, enabled, pending, time)

namespace qz::sim {

// Two alarm records are the same when they save the same.
inline bool operator==(const rtc_wkalrm& a, const rtc_wkalrm& b)
{
	return nlohmann::json(a) == nlohmann::json(b);
}

struct File {
	std::string data;
	bool executable = false;
	int open_errno = 0;   // opening fails with this error
	// Opening for writing fails with this error, reading still works: an
	// attribute that only root may write, or one gone by the time it is
	// written.
	int open_write_errno = 0;
	int read_errno = 0;   // opens, but reading fails with this error
	// Opens, but the kernel refuses what is written: the write fails with
	// this error and the close after it succeeds, as on sysfs.
	int write_errno = 0;
	// What the path is: "" a regular file; "fifo" (no writer: an open for
	// reading waits forever), "device" (a character device), or "symlink"
	// (to the path in `data`, which need not exist).
	std::string kind;
	// The permission bits: a file the utility makes gets the mode it asks
	// for less the umask (Board::umask), as the kernel gives it, until a
	// chmod; an executable one has its x bits as well.  0002 lets anyone
	// write it, 0020 the group.
	unsigned mode = 0644;
	uint32_t uid = 0;  // its owner
	bool operator==(const File&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
	File, data, executable, open_errno, open_write_errno, read_errno, write_errno, kind, mode, uid)

// An object the interface manager tool knows, by "<kind> <name>".
struct Device {
	bool present = true;
	std::string io_state = "enabled";
	std::string device_name;
	// "on" or "off" for a device the tool powers ("set_power"); empty for
	// one it does not, which refuses the command.
	std::string power;
	bool operator==(const Device&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Device, present, io_state, device_name, power)

struct NetDev {
	uint16_t flags = 0x1043;  // UP, BROADCAST, RUNNING, MULTICAST
	bool has_phy = false;
	uint16_t phy_id = 0;
	uint16_t bmcr = 0x1140;  // autonegotiation, full duplex, 1000 Mb/s
	uint32_t wol_supported = 0;
	uint32_t wolopts = 0;
	// ETHTOOL_SWOL fails with this error while ETHTOOL_GWOL works: a driver
	// that reports Wake-on-LAN but cannot arm it.
	int set_wol_errno = 0;
	std::map<unsigned long, int> ioctl_errno;  // a request that fails
	bool operator==(const NetDev&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
	NetDev, flags, has_phy, phy_id, bmcr, wol_supported, wolopts, set_wol_errno, ioctl_errno)

struct Rtc {
	bool present = true;
	int64_t offset = 0;  // the RTC's reading minus the system clock, seconds
	rtc_wkalrm alarm{};
	std::map<unsigned long, int> ioctl_errno;
	// Calls of a request that succeed before its ioctl_errno applies: 1 for
	// RTC_WKALM_SET arms the alarm and fails to disarm it.
	std::map<unsigned long, int> ioctl_fault_after;
	bool operator==(const Rtc&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Rtc, present, offset, alarm, ioctl_errno, ioctl_fault_after)

// An RTC's calendar time as seconds on its own scale: no time zone touches
// it, as none touches the chip's registers.
int64_t rtc_seconds(const rtc_time& t);

// One socket() call: the address family, type and protocol asked for.
struct SocketCall {
	int domain;
	int type;
	int protocol;
	bool operator==(const SocketCall&) const = default;
};

// A GPIO line as its direction and value attributes read ("out\n", "1\n").
struct GpioLine {
	std::string direction = "in\n";
	std::string value = "0\n";
	bool operator==(const GpioLine&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GpioLine, direction, value)

struct Timer {
	int64_t due = 0;  // system time at which it fires
	std::string command;
	// Its service is running the command: systemd keeps the timer loaded
	// and active (running) until the service ends.
	bool running = false;
	bool operator==(const Timer&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Timer, due, command, running)

// The governors the CPU's frequency driver offers: the kernel refuses a
// write of any other to scaling_governor.  A test narrows the list to make
// the governor's write fail.
inline const char* const GOVERNORS_PATH = PATH_AVAILABLE_GOVERNORS;

// The flags of a net device as it registers: down, broadcast, multicast.
constexpr uint16_t NETDEV_REGISTERED_FLAGS = 0x1002;

struct SyslogRecord {
	int priority;
	std::string text;
};

// A lock systemd-logind holds for a program, as its ListInhibitors gives
// it: what it inhibits ("sleep", "shutdown:sleep"), who, why, its mode
// ("block" or "delay"), the holder's uid and pid.
struct Inhibitor {
	std::string what = "sleep";
	std::string who;
	std::string why;
	std::string mode = "delay";
	uint32_t uid = 0;
	uint32_t pid = 0;
	bool operator==(const Inhibitor&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Inhibitor, what, who, why, mode, uid, pid)

// What the numbered-step fault switch does at its step.
enum class StepFault {
	none,
	fail,     // the step fails: a program exits 1, an open or ioctl fails with EIO
	kill,     // the step takes effect, then the run dies by SIGKILL at once
	sigterm,  // the step takes effect, then SIGTERM reaches the utility
	// The step takes effect, then an allocation fails (std::bad_alloc), as
	// one can anywhere in a run.
	exception,
};

// Thrown through a run when it dies by a signal; run_main() returns 128 +
// `signal`, with the board exactly as the run left it.
struct Killed {
	int signal;
};

// The board itself: what a run sees and changes, and the faults set on its
// objects.  Saved whole and loaded whole (Board::save, Board::load); a new
// field is saved once it is named in the list below.
struct BoardState {
	std::map<std::string, File> files;
	std::set<std::string> dirs;
	std::string model = "HV-7210E";
	std::map<std::string, Device> devices;     // "ethernet LAN1", "disk USB", ...
	std::map<std::string, std::string> leds;   // LED name -> "on" / "off"
	std::map<std::string, bool> units;         // unit -> active
	std::map<std::string, Timer> timers;       // transient timer units
	std::map<std::string, bool> modules;       // module -> loaded
	std::map<std::string, NetDev> netdevs;
	// Platform devices, each with the one driver that matches it: the only
	// driver that may bind it.
	std::map<std::string, std::string> platform_devices;
	// Lines whose export was undone: the chip keeps driving them, and an
	// export shows them as they were.  A line on a chip that was never
	// exported reads as an input at 0.
	std::map<long, GpioLine> gpio_released;
	Rtc rtc;
	std::map<std::string, int> script_status;  // script path -> exit code
	std::map<std::string, int> command_status;
	std::map<std::string, std::string> command_output;
	bool tty = false;
	int pending_input = 0;  // polls of standard input that find input
	time_t now = 1781676000;  // the system clock: 2026-06-17 06:00:00 UTC
	// The board's time zone, as TZ would name it: a POSIX rule or a zone
	// under /usr/share/zoneinfo.  The process's own TZ is never read.
	std::string time_zone = "UTC0";
	// Seconds after falling asleep at which another wake-up source (by
	// name, as wakeupctl lists them, or "IRQ N" for an interrupt that no
	// source of the board stands for, such as the console's) wakes the
	// board; 0 for none.  A LAN
	// port's event is a magic packet: it wakes the board only while the
	// port's interface has WAKE_MAGIC armed.
	int64_t wake_event_after = 0;
	std::string wake_event_source;
	// A wake-up source (by name) whose event comes in while the board is
	// being prepared: after the wakeup_count handshake's read, before its
	// write.
	std::string wake_event_in_preparation;
	// The same, after the handshake's write-back and before the sleep
	// state is written: the kernel refuses the sleep (EBUSY) once the
	// handshake was made; without it the event goes unheeded.
	std::string wake_event_before_sleep;
	// The kernel returns from the sleep write without having suspended:
	// no suspend counted, the clocks and the alarm as they were.
	bool suspend_not_counted = false;
	// The clocks, in nanoseconds.  CLOCK_BOOTTIME runs on while the board
	// sleeps; CLOCK_MONOTONIC stops only where the CPUs' idle states
	// suspend timekeeping, and on the virtual board's kernel it runs on:
	// here both run through the time asleep, so only the boot clock can be
	// trusted with it, as on that kernel.
	int64_t monotonic_ns = 1000000000000;
	int64_t asleep_ns = 0;
	std::map<int, int> socket_errno;  // address family -> error socket() fails with
	std::vector<Inhibitor> inhibitors;  // systemd-logind's, in the order it lists them
	bool operator==(const BoardState&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BoardState, files, dirs, model, devices, leds, units, timers,
	modules, netdevs, platform_devices, gpio_released, rtc, script_status, command_status, command_output, tty,
	pending_input, now, time_zone, wake_event_after, wake_event_source, wake_event_in_preparation,
	wake_event_before_sleep, suspend_not_counted, monotonic_ns, asleep_ns, socket_errno, inhibitors)

class Board : public Platform, public BoardState {
public:
	// A stock HV-7210E with the sample configuration installed.
	Board();
	~Board() override;
	Board(const Board&) = delete;
	Board& operator=(const Board&) = delete;

	// ---- Platform
	FILE* fopen(const char* path, const char* mode) override;
	int access(const char* path, int mode) override;
	using Platform::open;
	int open(const char* path, int flags, mode_t mode) override;
	int fchmod(int fd, mode_t mode) override;
	ssize_t write(int fd, const void* data, size_t size) override;
	int fsync(int fd) override;
	int socket(int domain, int type, int protocol) override;
	int ioctl(int fd, unsigned long request, void* arg) override;
	int close(int fd) override;
	int rename(const char* from, const char* to) override;
	int unlink(const char* path) override;
	int rmdir(const char* path) override;
	// A regular file is rw-r--r-- (rwxr-xr-x when executable) with its
	// `mode_bits` added, owned by its `uid`; a directory or kernel object
	// rwxr-xr-x and root's.
	int stat(const char* path, struct stat* st) override;
	FILE* fopen_regular(const char* path, size_t max_size) override;
	int run(const Argv& argv, Output output) override;
	FILE* popen(const Argv& argv, bool merge_stderr) override;
	int pclose(FILE* stream) override;
	bool stdin_is_tty() override;
	int poll_stdin(int timeout_ms) override;
	int flush_stdin() override;
	time_t time() override;
	int clock_gettime(clockid_t clock, timespec* now) override;
	int list_dir(const char* path, std::vector<std::string>& names) override;
	// The zone `time_zone` names; a name that no zone has ends the test
	// (std::runtime_error).
	const TimeZone& local_zone() override;
	void usleep(useconds_t microseconds) override;
	void sync() override;
	void openlog(const char* ident, int option, int facility) override;
	void syslog(int priority, const char* text) override;
	void closelog() override;
	FILE* out() override;
	FILE* err() override;
	int lock_exclusive(const char* path, void (*waiting)(pid_t holder)) override;
	int unlock(int fd) override;
	const char* getenv(const char* name) override;
	int setenv(const char* name, const char* value) override;
	pid_t getpid() override;
	uid_t geteuid() override;
	int kill(pid_t pid, int sig) override;

	// ---- numbered steps
	// Every program run (run and popen), attribute write (fopen for
	// writing), ioctl, socket and RTC open is one step, counted in `steps`
	// from 1 since the board was made.  At step `fault_at` the board does
	// `fault` to it.
	uint64_t steps = 0;
	uint64_t fault_at = 0;
	// A kill, SIGTERM or exception found by name instead: it comes after the first step
	// that journals an entry starting with this text (e.g. "ioctl rtc0
	// RTC_WKALM_SET enabled 1", the alarm armed), however many steps come
	// before it.
	std::string fault_after;
	StepFault fault = StepFault::none;
	// The run died: the kernel closes what it held (its descriptors, its
	// streams, the run lock).
	void process_died();

	// ---- what a run left behind
	std::string out_text();
	std::string err_text();
	// Descriptions of descriptors and streams still open.
	std::vector<std::string> open_handles() const;
	// Writes the standard error text not yet shown to the real standard
	// error at once; err_text() leaves it out from then on.
	void show_err_now();
	// Forgets the journal, the streams' text and the syslog records.
	void clear_effects();

	// ---- setting the board up
	void put_file(const std::string& path, const std::string& data, bool executable = false);
	void remove_file(const std::string& path);
	bool exists(const std::string& path) const;
	// The content of a file, or "<absent>".
	std::string read(const std::string& path) const;
	// Forces the exit code of a command line (its words joined by blanks); a
	// negative value kills it with that signal instead.
	void fail_command(const std::string& command_line, int code);
	// Replaces what a command line prints.
	void command_prints(const std::string& command_line, const std::string& text);
	// Loads or removes a module as the kernel does: the net devices it
	// registers (the last WiFi module's interfaces) appear with it, down, and go
	// with it.  Needed modules are not touched: modprobe and rmmod see to
	// them.
	void set_module(const std::string& name, bool loaded);

	// ---- systemd's side of the transient timers
	// Starts the service of every timer that is due: the timer stays loaded
	// and active while its command runs.  Returns their names.
	std::vector<std::string> fire_due_timers();
	// The service of `timer` ended.  A timer still loaded then elapsed for
	// good: systemd-run makes its timers with RemainAfterElapse=no, so it is
	// dead, and --collect unloads it.
	void timer_service_ended(const std::string& timer);

	// ---- the board's state, kept in a file between runs
	BoardState& state() { return *this; }
	const BoardState& state() const { return *this; }
	// The whole state as JSON, one name a line: what save() writes.
	std::string state_text() const;
	// Saves the whole state in a file; false when it cannot.
	bool save(const std::string& file) const;
	// Loads a saved state back whole: an empty text, or why the file holds
	// no state this board reads (then the board is left as it was).  A name
	// the board does not know is refused: misspelt, it would do nothing.
	std::string load(const std::string& file);

	// ---- the utility's process and what its runs asked for (not saved)
	// The utility's PATH; nullopt when unset.  Root's, by default.
	std::optional<std::string> path_env = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
	// The rest of the utility's environment.
	std::map<std::string, std::string> env;
	// The utility's umask: the bits a file it makes does not get.
	mode_t umask = 022;
	// Each program the utility started, as its command line, with the
	// QZ_PWR_MGMT_HOLDER of its environment ("<unset>" without one).
	std::vector<std::pair<std::string, std::string>> program_holders;
	// Processes other than the utility, by pid: 0 for one the utility may
	// signal, EPERM for one it may not.  Any other pid is gone (ESRCH).
	std::map<pid_t, int> processes;
	std::vector<SocketCall> sockets;  // every socket() asked for, in order

	// The run lock.  `lock_held_elsewhere`: another run holds it, with the
	// lock file's content as it left it (its pid, or anything a test puts
	// there); a run that asks for the lock waits for it, and meanwhile the
	// other run does `other_run` to the board and lets go.  A directory in
	// `read_only_dirs` refuses the lock file with EROFS.
	bool lock_held_elsewhere = false;
	std::function<void(Board&)> other_run;
	// What a script does to the board when it runs (a test's own), by path.
	std::map<std::string, std::function<void(Board&)>> script_does;
	std::set<std::string> read_only_dirs;
	// A directory whose file system is full: files there are made and
	// truncated, but a write of data fails with ENOSPC.
	std::set<std::string> full_dirs;
	pid_t run_pid = 2001;  // the utility's pid, which it writes in the lock file
	// Whom the utility runs as: root by default.  Any other user cannot
	// open the RTC (its node is root's, mode 0600), ask a NIC's Wake-on-LAN
	// (CAP_NET_ADMIN) or write under /var/lib, as on the board.
	uid_t euid = 0;
	// A board kept in a directory (qz-pwr-mgmt-sim): its lock is a real
	// flock on a file in that directory, taken through `lock_through`, and
	// `after_lock` reloads what other processes changed while this run
	// waited.
	std::string lock_dir;
	Platform* lock_through = nullptr;
	std::function<void()> after_lock;

	std::vector<std::string> journal;
	std::vector<SyslogRecord> syslog_records;
	bool syslog_open = false;
	std::string syslog_ident;
	uint64_t slept_us = 0;

	// ---- used by the board's own streams and tools
	void note(const std::string& effect);
	// Stores what a write to `path` carries, as the kernel would: 0 or the
	// error that refuses it.
	int store(const std::string& path, const std::string& data);

private:
	struct Handle;
	struct Stream;

	int exec(const Argv& argv, std::string& out, std::string& err);
	int tool_ver(const Argv& argv, std::string& out);
	int tool_interface(const Argv& argv, std::string& out, std::string& err);
	int tool_systemctl(const Argv& argv, std::string& out, std::string& err);
	// The kernel's objects that the board's maps hold rather than its
	// files: /sys/module/NAME while the module is loaded, a platform
	// device's directory under /sys/bus/platform/devices and its "driver"
	// link while a driver holds it.
	bool kernel_object(const std::string& path) const;
	int tool_systemd_run(const Argv& argv, std::string& err);
	// busctl: only the call of systemd-logind's ListInhibitors, as JSON.
	int tool_busctl(const Argv& argv, std::string& out, std::string& err);
	int tool_modprobe(const Argv& argv, std::string& err);
	int tool_rmmod(const Argv& argv, std::string& err);
	int net_ioctl(const Handle& h, unsigned long request, void* arg);
	int ioctl_effect(int fd, unsigned long request, void* arg);
	FILE* fopen_effect(const char* path, const char* mode);
	int open_effect(const char* path, int flags, mode_t mode);
	// open(2) of a file or directory under /run or /var/lib, as the
	// kernel opens it with those flags (and, for a file it makes, `mode`).
	int open_file(const std::string& path, int flags, mode_t mode);
	int fchmod_effect(int fd, mode_t mode);
	int new_handle(int kind, const std::string& path);
	ssize_t write_effect(int fd, const void* data, size_t size);
	int fsync_effect(int fd);
	int socket_effect(int domain, int type, int protocol);
	// One numbered step: `effect` takes place, or `failure` when the switch
	// fails this step; then the kill or SIGTERM the switch asked for
	// reaches the run.  errno stays as the step left it.
	template <typename Effect, typename Failure>
	auto step(Effect effect, Failure failure) -> decltype(effect());
	// A step begins: true when it must fail.  After its effect, end_step()
	// kills the run or delivers the signal the switch asked for.
	bool begin_step();
	void end_step();
	// A program the failure switch fails: it runs and exits 1.
	int failed_run(const Argv& argv);
	int pending_signal_ = 0;
	bool pending_exception_ = false;
	size_t step_journal_start_ = 0;  // the journal's size when the step began
	// The handshake's count was written back: the next wake-up event
	// aborts the suspend.  Cleared by the suspend.
	bool events_checked_ = false;
	int rtc_ioctl(unsigned long request, void* arg);
	int suspend(const std::string& state);
	// A wake-up event of `source` (a source's name or "IRQ N"): the
	// kernel's counts of it rise.
	void wake_event(const std::string& source);
	bool wakeup_enabled(const std::string& source) const;
	// 0 with `path` set to the file that runs, or why nothing runs.
	int resolve(const std::string& program, std::string& path) const;

	std::map<int, Handle*> fds_;
	int next_fd_ = 3;
	std::set<Stream*> streams_;
	std::map<FILE*, std::pair<Stream*, int>> pipes_;  // popen stream -> its data, wait status
	FILE* out_ = nullptr;
	FILE* err_ = nullptr;
	char* out_buf_ = nullptr;
	size_t out_len_ = 0;
	char* err_buf_ = nullptr;
	size_t err_len_ = 0;
	size_t err_shown_ = 0;
	Zone zone_;
	std::string zone_loaded_;  // the time_zone zone_ holds
	bool zone_ready_ = false;
};

// Installs a board as the process's platform for the life of a scope.
class ScopedPlatform {
public:
	explicit ScopedPlatform(Platform& p) : old_(set_platform(&p)) {}
	~ScopedPlatform() { set_platform(old_); }
	ScopedPlatform(const ScopedPlatform&) = delete;
	ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
	Platform* old_;
};

// Shell-style quoting of one word, for the journal.
std::string quote_word(const std::string& word);
// The words of a command, joined by blanks and quoted where needed.
std::string command_text(const Argv& argv);

// Paths and names of the stock board.
extern const char* const SAMPLE_CONF_PATH;
extern const char* const SAMPLE_CONF;
// The kernel release the board runs: where kmod looks for its modules.
extern const char* const KERNEL_RELEASE;

}  // namespace qz::sim
