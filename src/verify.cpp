// SPDX-License-Identifier: Apache-2.0
// `verify`: what every transition will need, checked before an operator
// trusts the board to sleep far away.  Read-only: no lock, no write, and
// only programs that answer questions (the model check of start-up, one
// systemctl show, one question to systemd-logind, the interface manager's
// presence queries).
#include "qz/verify.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/rtc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/program_lookup.h"
#include "qz/alarm.h"
#include "qz/config.h"
#include "qz/ethernet.h"
#include "qz/helpers.h"
#include "qz/hv7210e.h"
#include "qz/interface_tool.h"
#include "qz/kernel_objects.h"
#include "qz/platform.h"
#include "qz/printable.h"
#include "qz/standby.h"
#include "qz/standby_log.h"
#include "qz/transition_record.h"
#include "qz/units.h"
#include "qz/wake_report.h"

namespace qz {

namespace {

// Quoted in failure and warning texts as advice to the operator; verify itself never runs it.
constexpr const char* RECOVER_COMMAND = "qz-pwr-mgmt set --mode active";
// The RTC may drift this far from the system clock before it is worth a
// warning: Standby's alarm is set on the RTC's own count.
constexpr int64_t RTC_DRIFT_MAX = 60;
// Both directory names end in a slash because the device or driver name is appended to them
// directly.
const char* const PLATFORM_DEVICES = "/sys/bus/platform/devices/";
const char* const PLATFORM_DRIVERS = "/sys/bus/platform/drivers/";

// Only fail turns the command's exit status to 1. A run with nothing worse than warn or skipped
// still exits 0, so a run without root can pass with checks left out.
enum class Status { ok, warn, fail, skipped };

// One row of the result. The name is kept as a bare pointer, so it must be a string that outlives
// the row, as the literals passed in here do.
struct Check {
	const char* name;
	Status status;
	std::string detail;  // raw: outside text is escaped where it is printed
};

// The pieces joined in one string, built once.
template <class... Parts>
std::string text(const Parts&... parts)
{
	// The fold below appends from left to right. An integer part would be appended as a single
	// character, so numbers have to go through std::to_string first.
	std::string joined;
	((joined += parts), ...);
	return joined;
}

// The longest word has seven characters, which is the width of the status column cmd_verify
// prints; a longer one would break the alignment.
const char* status_word(Status s)
{
	switch (s) {
	case Status::ok: return "ok";
	case Status::warn: return "warn";
	case Status::fail: return "FAIL";
	case Status::skipped: return "skipped";
	}
	return "";
}

// JSON readers get every status in lower case, while the text form prints a failure in capitals to
// stand out.
const char* status_key(Status s)
{
	return s == Status::fail ? "fail" : status_word(s);
}

// The checks of one run, and what several of them ask once.
class Verifier {
public:
	// The control block is borrowed, not owned: it must outlive the Verifier, and its board and
	// configuration must already be filled in.
	explicit Verifier(pwr_control* ctl) : ctl_(ctl) {}

	// The order matters in places. The configuration path and root_ come first because the checks
	// use them; check_units fills systemd_, from which check_record judges the timer;
	// check_peripherals sets tool_, on which check_wakeup_sources depends.
	std::vector<Check> run()
	{
		char path[PWR_PATH];
		snprintf(path, sizeof(path), PATH_CONF_FMT, ctl_->board.model.c_str());
		conf_path_ = path;
		root_ = platform().geteuid() == 0;

		add("model", Status::ok, "model: " + ctl_->board.model + " (" + PATH_VER_TOOL + ")");
		check_configuration();
		check_governors();
		check_units();
		check_script(PATH_SUSPEND_SCRIPT, "suspend-script", "suspend");
		check_script(PATH_RESUME_SCRIPT, "resume-script", "resume");
		check_peripherals();
		check_wiring();
		check_suspend();
		check_rtc();
		check_wakeup_sources();
		check_record();
		check_state_dir();
		check_inhibitors();
		// A member is not moved by a plain return, hence the explicit move. It takes the collected
		// rows away, so a Verifier is good for one run.
		return std::move(checks_);
	}

private:
	void add(const char* name, Status status, std::string detail)
	{
		checks_.push_back({name, status, std::move(detail)});
	}

	// The caller passes the row's head without a colon; the effective uid is named so that the
	// operator sees why the check was skipped.
	std::string not_root(const char* what) const
	{
		return std::string(what) + ": not checked: it needs root, and this run is uid " +
			std::to_string(platform().geteuid());
	}

	void check_configuration()
	{
		// Each refused entry becomes a failure row of its own under the same name, so "config" can
		// appear several times; the single ok row appears only when nothing was refused.
		const auto& refused = ctl_->conf.refused;
		if (refused.empty())
			add("config", Status::ok,
				"config: " + conf_path_ + " read, no line over " + std::to_string(conf_line_max_) +
					" characters, no entry refused");
		for (const std::string& line : refused)
			add("config", Status::fail, "config: " + line + "; correct " + conf_path_);
	}

	void check_governors()
	{
		const AttributeLine offered = read_attribute(PATH_AVAILABLE_GOVERNORS);
		if (!offered.line) {
			// The error fields hold negative errno values, so the sign is turned for strerror. The
			// open error is preferred, then the read error; with neither, the missing line is
			// reported as ENODATA.
			add("governor", Status::fail,
				std::string("governor: ") + PATH_AVAILABLE_GOVERNORS + " cannot be read: " +
					strerror(-(offered.open_error ? offered.open_error : offered.read_error ? offered.read_error : -ENODATA)) +
					"; the kernel needs its cpufreq driver for Conservation");
			return;
		}
		const std::vector<std::string> names = words_of(*offered.line);
		// Whole words are compared, so a configured "power" is not taken as offered because
		// "powersave" is in the list.
		auto offers = [&names](const std::string& g) {
			for (const std::string& n : names)
				if (n == g)
					return true;
			return false;
		};
		// Active's governor is a constant of the program and Conservation's comes from the
		// configuration; each gets its own row even when both name the same governor.
		const std::pair<const char*, std::string> wanted[] = {
			{"Active", GOVERNOR_ACTIVE},
			{"Conservation", ctl_->conf.governor},
		};
		for (const auto& [mode, governor] : wanted) {
			if (offers(governor))
				add("governor", Status::ok, std::string("governor: ") + mode + "'s \"" + governor +
					"\" offered by the kernel (policy0)");
			else
				add("governor", Status::fail, std::string("governor: ") + mode + "'s \"" + governor +
					"\" is not offered by the kernel (policy0 offers: " + *offered.line +
					"); set [conservation_mode] governor in " + conf_path_ + " to one of them");
		}
	}

	// One systemctl show for every configured unit and the wake-up timer:
	// each unit's LoadState and ActiveState, by the order of the units.
	void ask_systemd(const std::vector<std::string>& names)
	{
		Argv argv = {"systemctl", "show", "--property=LoadState,ActiveState"};
		argv.insert(argv.end(), names.begin(), names.end());
		std::string text;
		{
			// The inner block ends the pipe's life before the parsing starts. The early returns
			// leave systemd_ empty, which check_units then reports as no answer for each unit and
			// check_record as no answer for the timer.
			UniquePipe pipe(platform().popen(argv, false));
			if (!pipe)
				return;
			char line[PWR_BUF];
			while (read_line(line, sizeof(line), pipe.get()))
				text += line;
			// The exit status is known only after the close. A -1 is tested first because it is no
			// wait status, and a failed systemctl has its whole output dropped instead of being
			// parsed in part.
			const int status = pipe.close();
			if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
				return;
		}
		// A blank line between units; a property a line.
		std::map<std::string, std::string> unit;
		// The output carries no unit names, since only two properties are asked for. The position
		// of a block is all that ties it to its unit, so names must keep the order given to
		// systemctl.
		size_t index = 0;
		// Stores the finished block under the name at its position and moves on. Blocks beyond the
		// last name are dropped, and a name that occurs twice keeps the later block.
		auto end_unit = [&] {
			if (!unit.empty() && index < names.size())
				systemd_[names[index]] = unit;
			index++;
			unit.clear();
		};
		size_t start = 0;
		// For "LoadState=loaded", "ActiveState=active", a blank line, then the same two properties
		// again, the blank line stores the first block under names[0] and the end of the text
		// stores the second under names[1]. The <= gives a text that ends in a newline one last
		// empty line, which closes its final block.
		while (start <= text.size()) {
			size_t end = text.find('\n', start);
			if (end == std::string::npos)
				end = text.size();
			const std::string line = text.substr(start, end - start);
			// An empty line ends a block only if the block has properties, so repeated blank lines
			// do not shift the index. Other lines are split at the first '=', which leaves any
			// later '=' in the value.
			if (line.empty()) {
				if (!unit.empty())
					end_unit();
			} else if (const size_t eq = line.find('='); eq != std::string::npos)
				unit[line.substr(0, eq)] = line.substr(eq + 1);
			// At the end of the text, end equals the size, so start becomes size + 1 and the loop
			// stops.
			start = end + 1;
		}
		// Reached with a block still open when the text does not end in a newline.
		if (!unit.empty())
			end_unit();
	}

	void check_units()
	{
		// One configured entry can hold several units, so the entries are flattened into single
		// names first.
		std::vector<std::string> names;
		for (const std::string& entry : ctl_->conf.spnd_systemd)
			for (std::string& word : unit_words(entry))
				names.push_back(std::move(word));
		// The timer rides along in the same systemctl call but is taken off again below:
		// check_record judges it against the transition record, not against its LoadState here.
		names.emplace_back(WAKEUP_TIMER);
		ask_systemd(names);
		names.pop_back();
		for (const std::string& unit : names) {
			const auto it = systemd_.find(unit);
			// A unit with no block and a block with no LoadState both give an empty state, which
			// reads as no answer. The iterator is used again only for "loaded", when it is sure to
			// be valid.
			const std::string state = it == systemd_.end() ? "" : it->second["LoadState"];
			if (state == "loaded")
				add("unit", Status::ok, "unit: " + unit + " known to systemd (" +
					it->second["ActiveState"] + ")");
			else if (state.empty())
				add("unit", Status::fail, "unit: " + unit +
					": systemctl show gave no answer; check that systemd runs and systemctl is installed");
			else
				add("unit", Status::fail, text("unit: ", unit, ": systemd reports LoadState=", state,
					"; install the unit or remove it from [spnd_systemd] in ", conf_path_));
		}
	}

	// The tests run from the most basic to the finest and stop at the first that fails, so a
	// script gives exactly one row and may need another run after it is corrected.
	void check_script(const char* path, const char* name, const char* which)
	{
		struct stat st{};
		const std::string head = std::string(which) + " script " + path;
		if (platform().stat(path, &st) != 0) {
			// errno is saved before the message is built, because the string work may change it.
			const int error = errno;
			add(name, Status::fail, head + ": " + strerror(error) +
				"; install it (an executable owned by root that exits 0): every transition runs it");
			return;
		}
		char mode[16];
		// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
		// st_mode of 0100644 is shown as 0644.
		snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
		// One execute bit of the three is enough. Group write is accepted for group 0 alone: mode
		// 0775 passes as root:root and fails with gid 1000, while 0777 fails whatever the group.
		if (!S_ISREG(st.st_mode))
			add(name, Status::fail, head + ": not a regular file; put the script there");
		else if ((st.st_mode & 0111) == 0)
			add(name, Status::fail, head + ": not executable (mode " + mode + "); chmod 0755 " + path);
		else if (st.st_uid != 0)
			add(name, Status::fail, head + ": owned by uid " + std::to_string(st.st_uid) +
				", and run as root; chown root:root " + path);
		else if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0))
			add(name, Status::fail, head + ": writable by others than root (mode " + mode +
				"), and run as root; chmod go-w " + path);
		else
			add(name, Status::ok, head + ": runnable, root's, writable by root alone (mode " + mode + ")");
	}

	// The interface manager's answer for one device, asked once whatever
	// asks for it.
	const ToolAnswer& answer(const char* kind, const char* name)
	{
		// Kind and name together make the key, such as "ethernet LAN1", so a port asked about by
		// both check_peripherals and check_wakeup_sources costs one query.
		const std::string key = std::string(kind) + " " + name;
		auto it = answers_.find(key);
		if (it == answers_.end())
			it = answers_.emplace(key, ask_tool(kind, name)).first;
		// Elements of a std::map stay in place when others are added, so callers may hold this
		// reference across later questions.
		return it->second;
	}

	// The first directory with an executable of that name wins. The search adds its own row, and
	// its result decides whether later checks may ask the tool at all.
	bool find_tool()
	{
		Platform& p = platform();
		for (const std::string& dir : program_dirs(p.getenv("PATH"))) {
			const std::string file = dir + "/" + INTERFACE_TOOL;
			if (p.access(file.c_str(), X_OK) == 0) {
				add("interface-tool", Status::ok, std::string("interface tool: ") + file);
				return true;
			}
		}
		add("interface-tool", Status::fail, std::string("interface tool: ") + INTERFACE_TOOL +
			" is not found in PATH or the system directories; install the maker's interface manager");
		return false;
	}

	void check_peripherals()
	{
		// The union of both modes' sets, so a peripheral that either mode switches off is checked,
		// and only once.
		const PeriphSet off = ctl_->conf.spnd_peripheral[MODE_CONSERVATION] | ctl_->conf.spnd_peripheral[MODE_STANDBY];
		tool_ = find_tool();
		const bool tool = tool_;
		for (const PeriphDesc& row : PERIPH_TABLE) {
			// Hardware marked as always present has nothing to ask about and gets no row.
			if (!off.has(row.bit) || row.presence == Presence::always)
				continue;
			const std::string head = std::string("peripheral ") + row.token + " (" + row.tool_kind + " " +
				row.tool_name + ")";
			if (!tool) {
				add("peripheral", Status::skipped, head + ": not checked without the interface tool");
				continue;
			}
			const ToolAnswer& a = answer(row.tool_kind, row.tool_name);
			// For tool_status rows it is enough that the device is there; the others must also be
			// usable. A device that is present but not usable is therefore reported as "not
			// enabled" rather than "not found".
			const bool found = row.presence == Presence::tool_status ? a.present : usable(a);
			if (found)
				add("peripheral", Status::ok, head + (row.presence == Presence::tool_status ? ": present" :
					": present and enabled"));
			else
				add("peripheral", Status::warn, head + (a.present ? ": not enabled" : ": not found") +
					" by the interface manager; the low-power modes pass it over");
		}
	}

	void check_wiring()
	{
		Platform& p = platform();
		const PeriphSet off = ctl_->conf.spnd_peripheral[MODE_CONSERVATION] | ctl_->conf.spnd_peripheral[MODE_STANDBY];
		for (const wired_part& part : BOARD_WIRING) {
			// The QSPI controller is Standby's alone.
			if (part.peripheral.empty() ? !offers_standby(ctl_->board) : (off.bits() & part.peripheral.bits()) == 0)
				continue;
			// Each line, host, driver and module of a part gets a row, so one missing piece does
			// not hide the state of the rest.
			for (int gpio : part.gpios) {
				const std::string head = "gpio: line " + std::to_string(gpio) + " of " + part.name;
				const std::string chip = gpio_chip(gpio);
				if (!chip.empty())
					add("gpio", Status::ok, text(head, " on ", chip));
				else
					add("gpio", Status::fail, head + " is on no GPIO chip the kernel has; its GPIO driver (" +
						HV7210E_GPIO_CHIP_LABEL + ") is missing from the running kernel");
			}
			// Device and driver are tested apart because they come from different places: the
			// device from the device tree, the driver from the kernel or a module. One can be
			// there without the other.
			for (const PlatformHost& host : part.hosts) {
				const std::string device = std::string(PLATFORM_DEVICES) + host.device;
				if (p.access(device.c_str(), F_OK) == 0)
					add("host", Status::ok, std::string("host: ") + host.device + " of " + part.name);
				else
					add("host", Status::fail, std::string("host: ") + host.device + " of " + part.name +
						": the kernel has no such platform device; the device tree lacks it");
				const std::string driver = std::string(PLATFORM_DRIVERS) + host.driver;
				if (p.access(driver.c_str(), F_OK) == 0)
					add("driver", Status::ok, std::string("driver: ") + host.driver + " of " + part.name);
				else
					add("driver", Status::fail, std::string("driver: ") + host.driver + " of " + part.name +
						": not in the running kernel; install or load its module");
			}
			for (const char* module : part.modules) {
				// The returned text goes into the ok row as it is; an empty one means the module
				// is neither loaded nor installed.
				const std::string state = module_state(module);
				if (!state.empty())
					add("module", Status::ok, std::string("module: ") + module + " of " + part.name + " " + state);
				else
					add("module", Status::fail, std::string("module: ") + module + " of " + part.name +
						": neither loaded nor installed for the running kernel; install it");
			}
		}
	}

	void check_suspend()
	{
		if (offers_standby(ctl_->board))
			add("suspend", Status::ok, std::string("suspend: \"") + SLEEP_STATE_STANDBY + "\" offered in " +
				PATH_POWER_STATE);
		else {
			std::string states;
			// Joined for the failure text only: "mem" and "disk" become "mem disk", and an empty
			// list is shown as "nothing".
			for (const std::string& s : ctl_->board.sleep_states)
				states += (states.empty() ? "" : " ") + s;
			add("suspend", Status::fail, std::string("suspend: no \"") + SLEEP_STATE_STANDBY + "\" in " +
				PATH_POWER_STATE + " (" + (states.empty() ? "nothing" : states) +
				"); Standby needs a kernel with suspend to idle");
		}
		// The count itself is not looked at; the check asks only whether a line can be read.
		const AttributeLine count = read_attribute(PATH_WAKEUP_COUNT);
		if (count.line)
			add("wakeup-count", Status::ok, std::string("wakeup count: ") + PATH_WAKEUP_COUNT + " readable");
		else
			add("wakeup-count", Status::fail, std::string("wakeup count: ") + PATH_WAKEUP_COUNT +
				" cannot be read: " + strerror(-(count.open_error ? count.open_error : count.read_error ? count.read_error : -ENODATA)) +
				"; Standby cannot tell a wake-up event in its preparation");
	}

	// Gives up to three rows. A device that does not open or gives no time ends the check, but a
	// refused alarm query does not, since the drift needs only the time.
	void check_rtc()
	{
		Platform& p = platform();
		if (!root_) {
			add("rtc", Status::skipped, not_root((std::string("rtc: ") + PATH_RTC).c_str()));
			return;
		}
		const UniqueFd rtc(p.open(PATH_RTC, O_RDONLY | O_CLOEXEC));
		if (!rtc.valid()) {
			const int error = errno;
			add("rtc", Status::fail, std::string("rtc: ") + PATH_RTC + " does not open: " + strerror(error) +
				"; Standby wakes by its alarm");
			return;
		}
		rtc_time now{};
		if (p.ioctl(rtc.get(), RTC_RD_TIME, &now) < 0) {
			const int error = errno;
			add("rtc", Status::fail, std::string("rtc: ") + PATH_RTC + " gives no time (RTC_RD_TIME: " +
				strerror(error) + "); set it with hwclock --systohc");
			return;
		}
		add("rtc", Status::ok, std::string("rtc: ") + PATH_RTC + " opens and reads its time");
		// The alarm is only read back, so one already armed stays as it is.
		rtc_wkalrm alarm{};
		if (p.ioctl(rtc.get(), RTC_WKALM_RD, &alarm) < 0) {
			const int error = errno;
			add("rtc-alarm", Status::fail, std::string("rtc alarm: RTC_WKALM_RD refused: ") + strerror(error) +
				"; this RTC has no wake alarm, and a Standby could not end by itself");
		} else
			add("rtc-alarm", Status::ok, std::string("rtc alarm: reads back (") +
				(alarm.enabled ? "armed" : "not armed") + ")");
		// Read after the RTC, so a second that ticks over in between can show as a drift of -1,
		// far inside the limit.
		const time_t sys = p.time();
		AlarmPlan plan;
		// Used here only to turn the RTC's calendar reading into an instant, in local time or UTC
		// as the RTC keeps it. The asked seconds are 0 and the planned alarm is not armed.
		if (plan_alarm(now, sys, rtc_keeps_local_time(), 0, p.local_zone(), plan) < 0) {
			add("rtc-drift", Status::warn, "rtc drift: its reading has no instant; set it with hwclock --systohc");
			return;
		}
		// Positive when the RTC is ahead. A drift of 60 in either direction is still ok, and 61 or
		// -61 is a warning.
		const int64_t drift = static_cast<int64_t>(plan.rtc_time) - static_cast<int64_t>(sys);
		// This local hides the text() template for the rest of the function, so the messages below
		// are joined with +.
		const std::string text = "rtc drift: " + std::to_string(drift) + " s from the system clock";
		if (drift > RTC_DRIFT_MAX || drift < -RTC_DRIFT_MAX)
			add("rtc-drift", Status::warn, text + ", more than " + std::to_string(RTC_DRIFT_MAX) +
				"; a Standby's alarm comes that much early or late: run hwclock --systohc");
		else
			add("rtc-drift", Status::ok, text);
	}

	void check_wakeup_sources()
	{
		// Collects the enabled names for one row, such as "RTC0 LAN1". The second loop then looks
		// closer at the LAN sources alone.
		std::string enabled;
		for (const wakeup_src& src : ctl_->board.wakeup_srcs)
			if (src.enabled)
				enabled += std::string(enabled.empty() ? "" : " ") + src.name;
		if (enabled.empty())
			add("wakeup", Status::fail,
				"wakeup: no wake-up source is enabled, and a Standby would be refused; run "
				"qz-pwr-mgmt wakeupctl --enable RTC0");
		else
			add("wakeup", Status::ok, "wakeup: enabled: " + enabled);
		for (const wakeup_src& src : ctl_->board.wakeup_srcs) {
			if (!src.enabled || strncmp(src.name, "LAN", 3) != 0)
				continue;
			const std::string head = std::string("wake-on-lan ") + src.name;
			const std::string disable = std::string("qz-pwr-mgmt wakeupctl --disable ") + src.name;
			// The tests go from what needs least to what needs most: the tool, then the port's
			// state, then root for the Wake-on-LAN query. A port that is not usable is thus
			// reported even to an ordinary user.
			if (!tool_) {
				add("wake-on-lan", Status::skipped, head + ": not checked without the interface tool");
				continue;
			}
			const ToolAnswer& port = answer("ethernet", src.name);
			if (!usable(port)) {
				add("wake-on-lan", Status::fail, text(head, ": its port is ", port.present ? "not enabled" : "not found",
					" by the interface manager, so it cannot wake the board; enable the port, or run ", disable));
				continue;
			}
			if (!root_) {
				add("wake-on-lan", Status::skipped, not_root(head.c_str()));
				continue;
			}
			std::string ifname;
			uint32_t supported = 0;
			// On failure the interface name may still be empty, so the message falls back to "its
			// interface".
			if (const int r = lan_wol_supported(port, ifname, supported); r < 0) {
				add("wake-on-lan", Status::fail, text(head, ": ", ifname.empty() ? std::string("its interface") : ifname,
					" answers no Wake-on-LAN query (ETHTOOL_GWOL: ", strerror(-r), "); run ", disable));
				continue;
			}
			// This tests what the interface can do, not whether magic-packet waking is switched on
			// at the moment.
			if (supported & WAKE_MAGIC)
				add("wake-on-lan", Status::ok, text(head, ": ", ifname, " offers magic-packet Wake-on-LAN"));
			else
				add("wake-on-lan", Status::fail, text(head, ": ", ifname, " offers no magic-packet Wake-on-LAN; run ", disable));
		}
	}

	void check_record()
	{
		TransitionRecord rec;
		const RecordState state = read_transition(rec);
		// Becomes true only for a record of a mode the board holds that also lists the timer
		// effect; in the other cases no timer is expected.
		bool timer_due = false;
		if (state == RecordState::unreadable)
			add("record", Status::fail, std::string("record: ") + PATH_TRANSITION + " cannot be read; run \"" +
				RECOVER_COMMAND + "\"");
		else if (state == RecordState::found && !rec.holds)
			add("record", Status::fail, std::string("record: a transition to ") + mode_name(rec.mode) +
				" mode did not finish; run \"" + RECOVER_COMMAND + "\"");
		else if (state == RecordState::found) {
			add("record", Status::ok, std::string("record: the board holds ") + mode_name(rec.mode) + " mode");
			timer_due = rec.has(Effect::timer);
		} else
			add("record", Status::ok, "record: no transition in progress");

		// Filled by ask_systemd during check_units, so no second systemctl call is made.
		const auto it = systemd_.find(WAKEUP_TIMER);
		if (it == systemd_.end()) {
			add("timer", Status::warn, std::string("timer: systemctl show gave no answer for ") + WAKEUP_TIMER);
			return;
		}
		// A missing ActiveState reads as empty and counts as not active. When the timer's state
		// equals what the record expects, in either direction, the row is ok; the two mismatches
		// get different warnings because their effects are opposite.
		const bool active = it->second["ActiveState"] == "active";
		if (active == timer_due)
			add("timer", Status::ok, std::string("timer: ") + WAKEUP_TIMER +
				(active ? " pending, as the mode's record says" : " not pending, and no record asks for it"));
		else if (timer_due)
			add("timer", Status::warn, std::string("timer: the mode's record names ") + WAKEUP_TIMER +
				", which is not pending: the board will not come back to Active by itself");
		else
			add("timer", Status::warn, std::string("timer: ") + WAKEUP_TIMER +
				" is pending but no record names it: it will run \"" + RECOVER_COMMAND + "\"");
	}

	void check_state_dir()
	{
		Platform& p = platform();
		const std::string head = std::string("state: ") + PATH_STATE_DIR;
		if (!root_) {
			add("state", Status::skipped, not_root(head.c_str()));
			return;
		}
		struct stat st{};
		// A path that exists but is no directory is reported the same way as a missing one.
		if (p.stat(PATH_STATE_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
			add("state", Status::fail, head + " is missing; reinstall the package (it makes the directory)");
			return;
		}
		// Permission bits hardly hold root back, but access() also refuses a directory on a
		// read-only file system.
		if (p.access(PATH_STATE_DIR, W_OK) != 0) {
			const int error = errno;
			add("state", Status::fail, head + " is not writable: " + strerror(error) +
				"; the counts and the last Standby cannot be kept");
			return;
		}
		add("state", Status::ok, head + " present and writable");
	}

	// systemd-logind's locks, asked once over D-Bus: a sleep lock held is a
	// warning, since Standby writes the sleep state itself and passes over
	// it.
	void check_inhibitors()
	{
		const Argv argv = {"busctl", "--json=short", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
			"org.freedesktop.login1.Manager", "ListInhibitors"};
		std::string text;
		const int status = query_tool(argv, text);
		// With exceptions off, bad or empty output gives a discarded value, which is no object and
		// so fails the next test instead of throwing.
		nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
		// The order of these tests protects the accesses: "data" is indexed only once the reply is
		// known to be an object that contains it. The method has one output argument, so "data"
		// must be an array of one element, itself the array of locks.
		const bool answered = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && reply.is_object() &&
			reply.contains("data") && reply["data"].is_array() && reply["data"].size() == 1 &&
			reply["data"][0].is_array();
		if (!answered) {
			add("inhibitor", Status::warn, "inhibitor: systemd-logind gave no list of its inhibitors (busctl)");
			return;
		}
		int held = 0;
		for (const nlohmann::json& lock : reply["data"][0]) {
			// A lock is six fields: what it blocks, who holds it, why, its mode, the uid and the
			// pid. The first four are used as strings below and are checked here, since
			// get<std::string>() throws on another type.
			if (!lock.is_array() || lock.size() != 6 || !lock[0].is_string() || !lock[1].is_string() ||
			    !lock[2].is_string() || !lock[3].is_string())
				continue;
			// One lock can block several things, as in "shutdown:sleep", so the field is split at
			// the colons and "sleep" must match a whole word.
			const std::vector<std::string> what = words_of(lock[0].get<std::string>(), ":");
			if (std::find(what.begin(), what.end(), "sleep") == what.end())
				continue;
			held++;
			add("inhibitor", Status::warn, "inhibitor: " + lock[1].get<std::string>() + " holds a sleep " +
				lock[3].get<std::string>() + " lock (" + lock[2].get<std::string>() + ", pid " +
				lock[5].dump() + "); Standby writes the sleep state itself and passes over it");
		}
		// The ok row stands for the absence of warnings, so it is added only when no sleep lock
		// was counted.
		if (held == 0)
			add("inhibitor", Status::ok, "inhibitor: systemd-logind holds no sleep lock");
	}

	pwr_control* ctl_;
	// Set by run() before the first check, as many messages tell the operator which file to edit.
	std::string conf_path_;
	int conf_line_max_ = conf_line_max();
	bool root_ = true;
	bool tool_ = true;  // the interface manager is installed
	std::vector<Check> checks_;
	// Keyed by kind and name, filled by answer() on the first question.
	std::map<std::string, ToolAnswer> answers_;
	// Unit name to property to value. A unit systemctl gave no block for has no entry, which the
	// readers must tell apart from a unit that is not loaded.
	std::map<std::string, std::map<std::string, std::string>> systemd_;
};

}  // namespace

// Every check is finished before anything is printed, so the overall verdict can stand first in
// the JSON document.
int cmd_verify(pwr_control* ctl)
{
	assert(ctl);
	const std::vector<Check> checks = Verifier(ctl).run();
	bool ok = true;
	for (const Check& c : checks)
		ok = ok && c.status != Status::fail;
	FILE* out = platform().out();
	if (ctl->opts.json) {
		// The ordered type keeps the keys as written here; the plain json type would sort them by
		// name.
		nlohmann::ordered_json rows = nlohmann::ordered_json::array();
		for (const Check& c : checks)
			rows.push_back({{"check", c.name}, {"status", status_key(c.status)}, {"detail", c.detail}});
		const nlohmann::ordered_json doc = {{"ok", ok}, {"checks", rows}};
		// An indent of -1 puts the document on one line. Details can carry outside text that is
		// not valid UTF-8, on which dump() would throw by default; the replace handler puts U+FFFD
		// in its place.
		fputs(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str(), out);
		fputc('\n', out);
	} else
		for (const Check& c : checks)
			fprintf(out, "%-7s %s\n", status_word(c.status), printable(c.detail).c_str());
	return ok ? 0 : 1;
}

}  // namespace qz
