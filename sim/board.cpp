// SPDX-License-Identifier: Apache-2.0
// The stock simulated HV-7210E, its files, streams and descriptors, and
// the terminal, clock, syslog and standard streams.  See board.h.
#include <linux/ethtool.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "board_internal.h"
#include "qz/context.h"
#include "qz/hv7210e.h"
#include "qz/wake_report.h"

namespace qz::sim {

const char* const SAMPLE_CONF_PATH = "/etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf";
const char* const KERNEL_RELEASE = "6.1.0-58-arm64";

// ---- the stock board

namespace {

// The board's hosts, each with the driver that takes it.
const std::pair<const char*, const char*> BOARD_HOSTS[] = {
	{HV7210E_QSPI_HOST, HV7210E_QSPI_DRIVER},
	{HV7210E_WIFI_HOST, HV7210E_MMC_DRIVER},
	{HV7210E_SD_HOST, HV7210E_MMC_DRIVER},
};
// STOCK_DEVICE_NAMES below takes front() of this list, so the list must not be empty and must stay
// defined first: within a file such objects are initialised in order.
const std::vector<const char*> WIFI_INTERFACES = {HV7210E_WIFI_INTERFACES};
// The kernel's names of the devices behind the interface manager's ports,
// as it tells them (DEVICE_NAME): the LAN ports' are the network
// interfaces of the stock board, whose PHYs the utility reaches by them.
const std::map<std::string, std::string> STOCK_DEVICE_NAMES = {
	{"ethernet LAN1", "eth0"},
	{"ethernet LAN2", "eth1"},
	{"disk USB", "sda"},
	{"disk SD", "mmcblk1"},
	{"wifi WiFi1", WIFI_INTERFACES.front()},
	{"cellular Cellular1", "wwan0"},
};

}  // namespace

Board::Board()
{
	out_ = open_memstream(&out_buf_, &out_len_);
	err_ = open_memstream(&err_buf_, &err_len_);

	for (const char* tool : {"/usr/bin/qz-ver", "/usr/bin/qz-interface-mgmt", "/usr/bin/systemctl",
		     "/usr/bin/systemd-run", "/usr/bin/busctl", "/usr/sbin/modprobe", "/usr/sbin/rmmod", "/bin/sh"})
		put_file(tool, "", true);

	put_file(SAMPLE_CONF_PATH, SAMPLE_CONF);
	put_file(PATH_SUSPEND_SCRIPT, "#!/bin/sh\nexit 0\n", true);
	put_file(PATH_RESUME_SCRIPT, "#!/bin/sh\nexit 0\n", true);

	put_file(PATH_GOVERNOR, "performance\n");
	put_file(GOVERNORS_PATH, "conservative ondemand userspace powersave performance schedutil\n");
	put_file(PATH_CUR_FREQ, "1400000\n");
	files[PATH_CUR_FREQ].mode = 0400;  // root's alone, as cpufreq makes it
	put_file(PATH_POWER_STATE, "freeze mem\n");
	put_file("/proc/sys/kernel/osrelease", std::string(KERNEL_RELEASE) + "\n");
	// Each wake-up source is a kernel wakeup source of its device, with the
	// interrupt that signals it.
	int source_id = 0;
	for (const wakeup_src& src : WAKEUP_SOURCES) {
		put_file(std::string(src.path) + WAKEUP_ATTR, "enabled\n");
		put_file(std::string(src.path) + "/wakeup/wakeup" + std::to_string(source_id++) + "/event_count", "0\n");
	}
	for (const WakeIrq& irq : WAKE_IRQS)
		put_file("/sys/kernel/irq/" + std::to_string(irq.irq) + "/actions", std::string(irq.actions) + "\n");
	put_file(PATH_WAKEUP_COUNT, "0\n");
	put_file(PATH_SUSPEND_SUCCESS, "0\n");
	// No suspend has ended yet: the kernel has no interrupt to name.
	put_file(PATH_WAKEUP_IRQ, "");
	files[PATH_WAKEUP_IRQ].read_errno = ENODATA;

	put_file(std::string(GPIO_CLASS) + "export", "");
	put_file(std::string(GPIO_CLASS) + "unexport", "");
	// One chip holds every line the board wires.
	const std::string chip = std::string(GPIO_CLASS) + "gpiochip" + std::to_string(HV7210E_GPIO_CHIP_BASE) + "/";
	put_file(chip + "base", std::to_string(HV7210E_GPIO_CHIP_BASE) + "\n");
	put_file(chip + "ngpio", std::to_string(HV7210E_GPIO_CHIP_NGPIO) + "\n");
	put_file(chip + "label", HV7210E_GPIO_CHIP_LABEL "\n");
	// The boot firmware leaves the WiFi and USB supplies on.
	for (int gpio : {HV7210E_WIFI_GPIOS, HV7210E_USB_GPIOS}) {
		const std::string dir = std::string(GPIO_CLASS) + "gpio" + std::to_string(gpio);
		put_file(dir + "/direction", "out\n");
		put_file(dir + "/value", "1\n");
	}

	// Every host bound to its driver.
	for (const auto& [device, driver] : BOARD_HOSTS) {
		put_file(std::string(DRIVERS) + driver + "/bind", "");
		put_file(std::string(DRIVERS) + driver + "/unbind", "");
		dirs.insert(std::string(DRIVERS) + driver + "/" + device);
		platform_devices[device] = driver;
	}
	dirs.insert("/run");
	// Where the kernel shows its loaded modules and platform devices
	// (kernel_object() holds what is inside).
	dirs.insert("/sys/module");
	dirs.insert("/sys/bus/platform/devices");

	modules[HV7210E_QSPI_MODULE] = true;
	for (const char* module : {HV7210E_WIFI_MODULES})
		modules[module] = true;

	// The interface manager knows every port and device the board's table
	// asks it about, each present and enabled, and powers on what the table
	// has it switch.
	for (const PeriphDesc& row : PERIPH_TABLE) {
		if (!row.tool_kind)
			continue;
		const std::string key = std::string(row.tool_kind) + " " + row.tool_name;
		const auto name = STOCK_DEVICE_NAMES.find(key);
		devices[key] = {true, "enabled", name == STOCK_DEVICE_NAMES.end() ? "" : name->second,
			row.by == SwitchBy::tool_power ? "on" : ""};
	}
	leds = {{"status", "on"}, {"wwan", "on"}};
	units = {{"ModemManager.service", true}, {"avahi-daemon.service", true}};

	NetDev eth;
	eth.has_phy = true;
	eth.wol_supported = WAKE_PHY | WAKE_MAGIC;
	eth.phy_id = 0;
	netdevs["eth0"] = eth;
	eth.phy_id = 1;
	netdevs["eth1"] = eth;
	for (const char* dev : WIFI_INTERFACES)
		netdevs[dev] = NetDev{};
}

Board::~Board()
{
	for (auto& [fd, h] : fds_)
		delete h;
	for (auto& [fp, pipe] : pipes_)
		fclose(fp);
	// Iterates over a copy, so that a stream which leaves streams_ while it is being closed cannot
	// invalidate the loop.
	for (Stream* s : std::set<Stream*>(streams_))
		fclose(s->fp);
	fclose(out_);
	fclose(err_);
	// The buffers of open_memstream() belong to the caller, and closing the stream still writes to
	// them, so they are freed only after both fclose() calls.
	free(out_buf_);
	free(err_buf_);
}

void Board::note(const std::string& effect)
{
	journal.push_back(effect);
}

void Board::put_file(const std::string& path, const std::string& data, bool executable)
{
	// An existing file keeps its other fields, such as read_errno: new data alone does not make an
	// unreadable file readable.
	File& f = files[path];
	f.data = data;
	f.executable = executable;
	// Walks up until dirname_of() returns an empty string, so "/usr/bin/systemctl" makes both
	// "/usr/bin" and "/usr" exist.
	for (std::string dir = dirname_of(path); !dir.empty(); dir = dirname_of(dir))
		dirs.insert(dir);
}

void Board::remove_file(const std::string& path)
{
	// The parent directories stay in `dirs`, so list_dir() of an emptied directory gives no names
	// rather than -ENOENT.
	files.erase(path);
}

bool Board::exists(const std::string& path) const
{
	return files.count(path) || dirs.count(path);
}

std::string Board::read(const std::string& path) const
{
	auto it = files.find(path);
	// The marker tells a missing file from an empty one, which reads as "".
	return it == files.end() ? "<absent>" : it->second.data;
}

void Board::fail_command(const std::string& command_line, int code)
{
	command_status[command_line] = code;
}

void Board::command_prints(const std::string& command_line, const std::string& text)
{
	command_output[command_line] = text;
}

std::string Board::out_text()
{
	// open_memstream() brings the buffer pointer and length up to date only on a flush or close,
	// and the buffer may move as it grows; hence the flush first and a copy as the result.
	fflush(out_);
	return std::string(out_buf_, out_len_);
}

std::string Board::err_text()
{
	fflush(err_);
	// Text that show_err_now() has already written out is left out.
	return std::string(err_buf_ + err_shown_, err_len_ - err_shown_);
}

void Board::show_err_now()
{
	fflush(err_);
	const ssize_t n = ::write(STDERR_FILENO, err_buf_ + err_shown_, err_len_ - err_shown_);
	// Only what was really written counts as shown. If 60 of 100 bytes go out, the next call and
	// err_text() start at the remaining 40; after a failed write nothing moves.
	if (n > 0)
		err_shown_ += static_cast<size_t>(n);
}

// Forgets what was recorded and printed but keeps the board's state: files, devices and clock stay
// as they are. Both streams are replaced, so a FILE* taken from out() or err() earlier must not be
// used afterwards. err_shown_ goes back to 0 with the buffer, since it is an offset into it.
void Board::clear_effects()
{
	journal.clear();
	syslog_records.clear();
	fclose(out_);
	fclose(err_);
	free(out_buf_);
	free(err_buf_);
	out_buf_ = err_buf_ = nullptr;
	out_len_ = err_len_ = err_shown_ = 0;
	out_ = open_memstream(&out_buf_, &out_len_);
	err_ = open_memstream(&err_buf_, &err_len_);
}

std::vector<std::string> Board::open_handles() const
{
	std::vector<std::string> open;
	for (const auto& [fd, h] : fds_)
		open.push_back("fd " + std::to_string(fd) +
			(h->kind == Handle::rtc_device ? " /dev/rtc0" : h->kind == Handle::net_socket ? " socket" : " " + h->path));
	for (const Stream* s : streams_)
		open.push_back("stream " + s->path);
	return open;
}

// ---- descriptors

int Board::open(const char* path, int flags, mode_t mode)
{
	return step([&] { return open_effect(path, flags, mode); }, fails_with(EIO, -1));
}

int Board::open_effect(const char* path, int flags, mode_t mode)
{
	if (std::string(path) != PATH_RTC)
		return open_file(path, flags, mode);
	if (!rtc.present) {
		errno = ENOENT;
		return -1;
	}
	// Its node is root's, mode 0600.
	if (euid != 0) {
		errno = EACCES;
		return -1;
	}
	// The kernel's RTC character device admits one opener at a time.
	for (const auto& [fd, h] : fds_)
		if (h->kind == Handle::rtc_device) {
			errno = EBUSY;
			return -1;
		}
	return new_handle(Handle::rtc_device, "");
}

int Board::new_handle(int kind, const std::string& path)
{
	fds_[next_fd_] = new Handle{static_cast<Handle::Kind>(kind), 0, 0, 0, path, -1};
	return next_fd_++;
}

ssize_t Board::write(int fd, const void* data, size_t size)
{
	return step([&] { return write_effect(fd, data, size); }, fails_with(EIO, ssize_t{-1}));
}

ssize_t Board::write_effect(int fd, const void* data, size_t size)
{
	const auto it = fds_.find(fd);
	// Only a file opened for writing takes bytes here: the RTC and the
	// sockets are driven by ioctls, a directory is never written.
	if (it == fds_.end() || it->second->kind != Handle::file || !it->second->writable) {
		errno = EBADF;
		return -1;
	}
	if (const int e = store(it->second->path, std::string(static_cast<const char*>(data), size))) {
		errno = e;
		return -1;
	}
	return static_cast<ssize_t>(size);
}

int Board::fchmod(int fd, mode_t mode)
{
	return step([&] { return fchmod_effect(fd, mode); }, fails_with(EIO, -1));
}

int Board::fchmod_effect(int fd, mode_t mode)
{
	const auto it = fds_.find(fd);
	if (it == fds_.end()) {
		errno = EBADF;
		return -1;
	}
	// The RTC's node and the sockets are the kernel's, not the board's
	// files: the utility has no business changing them.
	auto file = files.find(it->second->path);
	if (it->second->kind != Handle::file || file == files.end()) {
		errno = EINVAL;
		return -1;
	}
	// The umask has no say here: the file gets the bits asked for.
	file->second.mode = mode & 07777;
	char octal[8];
	snprintf(octal, sizeof(octal), "%04o", file->second.mode);
	note("chmod " + it->second->path + " " + octal);
	return 0;
}

int Board::fsync(int fd)
{
	return step([&] { return fsync_effect(fd); }, fails_with(EIO, -1));
}

int Board::fsync_effect(int fd)
{
	const auto it = fds_.find(fd);
	if (it == fds_.end()) {
		errno = EBADF;
		return -1;
	}
	// A character device or a socket has nothing to flush: the kernel
	// refuses it with EINVAL.
	if (it->second->kind != Handle::file && it->second->kind != Handle::directory) {
		errno = EINVAL;
		return -1;
	}
	note("fsync " + it->second->path);
	return 0;
}

int Board::socket(int domain, int type, int protocol)
{
	return step([&] { return socket_effect(domain, type, protocol); }, fails_with(ENOBUFS, -1));
}

int Board::socket_effect(int domain, int type, int protocol)
{
	// Recorded before the errno lookup, so a refused request is listed too.
	sockets.push_back({domain, type, protocol});
	if (auto e = socket_errno.find(domain); e != socket_errno.end()) {
		errno = e->second;
		return -1;
	}
	fds_[next_fd_] = new Handle{Handle::net_socket, domain, type, protocol, {}, -1};
	return next_fd_++;
}

int Board::close(int fd)
{
	auto it = fds_.find(fd);
	if (it == fds_.end()) {
		errno = EBADF;
		return -1;
	}
	Handle* h = it->second;
	fds_.erase(it);
	if (h->kind == Handle::run_lock) {
		note("unlock " + h->path);
		// Only a run lock can have a real descriptor behind it, and that one is closed through
		// lock_through; -1 means there is none.
		if (h->real_fd >= 0)
			lock_through->close(h->real_fd);
	}
	delete h;
	return 0;
}

// ---- terminal, clock, syslog, streams

bool Board::stdin_is_tty()
{
	return tty;
}

int Board::poll_stdin(int timeout_ms)
{
	// Each positive answer uses up one pending input: with pending_input at 2, three calls return
	// 1, 1 and 0. The call never waits, and the timeout is only noted.
	const int ready = pending_input > 0 ? 1 : 0;
	if (ready)
		pending_input--;
	note("poll stdin " + std::to_string(timeout_ms) + " ms -> " + std::to_string(ready));
	return ready;
}

int Board::flush_stdin()
{
	note("tcflush stdin");
	return 0;
}

time_t Board::time()
{
	return now;
}

int Board::clock_gettime(clockid_t clock, timespec* t)
{
	// Simulated time is the base plus the usleep() total plus the time asleep. With a base of
	// 5000000000 ns and one usleep(250000), the result is 5 s and 250000000 ns. Both accepted
	// clocks give the same value, while time() returns `now`, which usleep() does not move.
	const int64_t ns = monotonic_ns + static_cast<int64_t>(slept_us) * 1000 + asleep_ns;
	if (clock != CLOCK_BOOTTIME && clock != CLOCK_MONOTONIC) {
		errno = EINVAL;
		return -1;
	}
	t->tv_sec = ns / 1000000000;
	t->tv_nsec = ns % 1000000000;
	return 0;
}

int Board::list_dir(const char* path, std::vector<std::string>& names)
{
	if (!dirs.count(path)) {
		errno = files.count(path) ? ENOTDIR : ENOENT;
		return -1;
	}
	const std::string inside = std::string(path) + "/";
	std::set<std::string> found;
	auto child = [&](const std::string& p) {
		if (starts_with(p, inside))
			found.insert(p.substr(inside.size(), p.find('/', inside.size()) - inside.size()));
	};
	for (auto it = files.lower_bound(inside); it != files.end() && starts_with(it->first, inside); ++it)
		child(it->first);
	for (auto it = dirs.lower_bound(inside); it != dirs.end() && starts_with(*it, inside); ++it)
		child(*it);
	names.assign(found.begin(), found.end());
	return 0;
}

const TimeZone& Board::local_zone()
{
	if (!zone_ready_ || zone_loaded_ != time_zone) {
		// load() returns an empty string on success. A failure throws before zone_loaded_ is
		// updated, so the next call with the same time_zone tries again.
		if (const std::string error = zone_.load(time_zone); !error.empty())
			throw std::runtime_error("the board's time zone: " + error);
		zone_loaded_ = time_zone;
		zone_ready_ = true;
	}
	return zone_;
}

void Board::usleep(useconds_t microseconds)
{
	slept_us += microseconds;
	note("usleep " + std::to_string(microseconds));
}

void Board::sync()
{
	note("sync");
}

void Board::openlog(const char* ident, int option, int facility)
{
	syslog_open = true;
	syslog_ident = ident;
	if (option != (LOG_CONS | LOG_PID) || facility != LOG_USER)
		note("openlog with unexpected options");
}

void Board::syslog(int priority, const char* text)
{
	syslog_records.push_back({priority, text});
	// LOG_INFO is written as "info" and other priorities by number, so LOG_ERR reads "priority 3".
	// A record made before openlog() or after closelog() is marked "(not open)".
	note(std::string("syslog ") + (priority == LOG_INFO ? "info " : "priority " + std::to_string(priority) + " ") +
		(syslog_open ? "" : "(not open) ") + c_quote(text));
}

void Board::closelog()
{
	syslog_open = false;
}

const char* Board::getenv(const char* name)
{
	// PATH lives in path_env, apart from `env`, so an entry named PATH in `env` is never seen
	// here. The pointer returned is into the board's own string and lasts only until that variable
	// changes.
	if (std::string(name) == "PATH")
		return path_env ? path_env->c_str() : nullptr;
	auto it = env.find(name);
	return it == env.end() ? nullptr : it->second.c_str();
}

int Board::setenv(const char* name, const char* value)
{
	// As setenv(3) refuses a name that cannot be one.
	if (!*name || strchr(name, '=')) {
		errno = EINVAL;
		return -1;
	}
	// A null value removes the variable, whereas an empty string sets it to empty.
	if (std::string(name) == "PATH")
		path_env = value ? std::optional<std::string>(value) : std::nullopt;
	else if (value)
		env[name] = value;
	else
		env.erase(name);
	return 0;
}

FILE* Board::out()
{
	return out_;
}

FILE* Board::err()
{
	return err_;
}

}  // namespace qz::sim
