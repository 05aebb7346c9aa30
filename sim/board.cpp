// The simulated HV-7210E.  See board.h.
#include "board.h"

#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qz/pwr.h"

namespace qz::sim {

namespace {

const char* const DRIVERS = "/sys/bus/platform/drivers/";
const char* const GPIO_CLASS = "/sys/class/gpio/";
const char* const WAKEUP_ATTR = "/power/wakeup";
const char* const GOVERNORS_PATH = "/sys/devices/system/cpu/cpufreq/policy0/scaling_available_governors";

// A module that another one needs: loading it loads the other first, and
// the other cannot be removed while it is loaded.
const std::map<std::string, std::string> MODULE_DEPENDS = {{"moal", "mlan"}};

bool starts_with(const std::string& s, const std::string& prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix)
{
	return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string dirname_of(const std::string& path)
{
	return path.substr(0, path.rfind('/'));
}

std::string basename_of(const std::string& path)
{
	return path.substr(path.rfind('/') + 1);
}

std::vector<std::string> words_of(const std::string& text)
{
	std::istringstream in(text);
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

// Text as a C string literal, for the journal.
std::string c_quote(const std::string& data)
{
	std::string q = "\"";
	for (unsigned char c : data) {
		if (c == '\n')
			q += "\\n";
		else if (c == '\t')
			q += "\\t";
		else if (c == '"' || c == '\\')
			q += std::string("\\") + static_cast<char>(c);
		else if (c < 0x20 || c >= 0x7f) {
			char hex[8];
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			q += hex;
		} else
			q += static_cast<char>(c);
	}
	return q + "\"";
}

std::string hex16(unsigned v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%04x", v);
	return buf;
}

std::string rtc_text(const rtc_time& t)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
		t.tm_hour, t.tm_min, t.tm_sec);
	return buf;
}

int64_t rtc_seconds(const rtc_time& t)
{
	tm b{};
	b.tm_sec = t.tm_sec;
	b.tm_min = t.tm_min;
	b.tm_hour = t.tm_hour;
	b.tm_mday = t.tm_mday;
	b.tm_mon = t.tm_mon;
	b.tm_year = t.tm_year;
	return timegm(&b);
}

// A date and time the RTC can hold: from 1970 on, every field in range.
bool rtc_valid(const rtc_time& t)
{
	if (t.tm_year < 70)
		return false;
	const time_t s = rtc_seconds(t);
	tm b{};
	gmtime_r(&s, &b);
	return b.tm_sec == t.tm_sec && b.tm_min == t.tm_min && b.tm_hour == t.tm_hour && b.tm_mday == t.tm_mday &&
	       b.tm_mon == t.tm_mon && b.tm_year == t.tm_year;
}

const char* request_name(unsigned long request)
{
	switch (request) {
	case SIOCGIFFLAGS: return "SIOCGIFFLAGS";
	case SIOCSIFFLAGS: return "SIOCSIFFLAGS";
	case SIOCGMIIPHY: return "SIOCGMIIPHY";
	case SIOCGMIIREG: return "SIOCGMIIREG";
	case SIOCSMIIREG: return "SIOCSMIIREG";
	case SIOCETHTOOL: return "SIOCETHTOOL";
	case RTC_RD_TIME: return "RTC_RD_TIME";
	case RTC_WKALM_SET: return "RTC_WKALM_SET";
	case RTC_WKALM_RD: return "RTC_WKALM_RD";
	default: return "unknown request";
	}
}

}  // namespace

const char* const SAMPLE_CONF_PATH = "/etc/ollira/ollira-power-manager/model.conf.d/HV-7210E.conf";

std::string quote_word(const std::string& word)
{
	if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
						    "@%+=:,./_-") == std::string::npos)
		return word;
	std::string q = "'";
	for (char c : word)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

int run_main(std::vector<std::string> args)
{
	std::vector<char*> argv;
	argv.reserve(args.size() + 1);
	for (std::string& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return pwr_main(static_cast<int>(args.size()), argv.data());
}

std::string command_text(const Argv& argv)
{
	std::string text;
	for (const std::string& w : argv)
		text += (text.empty() ? "" : " ") + quote_word(w);
	return text;
}

// ---- descriptors and streams

struct Board::Handle {
	enum Kind { rtc_device, net_socket, run_lock } kind;
	int domain = 0;
	int type = 0;
	int protocol = 0;
	std::string path;  // the run lock's file
	int real_fd = -1;  // the run lock's descriptor on the real platform
};

struct Board::Stream {
	Board* board = nullptr;
	std::string path;
	std::string data;  // what is read; or what a pipe carries
	size_t pos = 0;
	int read_errno = 0;
	// A pipe hands out one line per read: its program writes line by line,
	// and may pause between lines.
	bool by_line = false;
	FILE* fp = nullptr;

	static ssize_t read(void* cookie, char* buf, size_t size)
	{
		auto* s = static_cast<Stream*>(cookie);
		if (s->read_errno) {
			errno = s->read_errno;
			return -1;
		}
		size_t n = std::min(size, s->data.size() - s->pos);
		if (s->by_line) {
			const size_t end = s->data.find('\n', s->pos);
			if (end != std::string::npos)
				n = std::min(n, end + 1 - s->pos);
		}
		std::copy_n(s->data.data() + s->pos, n, buf);
		s->pos += n;
		return static_cast<ssize_t>(n);
	}

	static ssize_t write(void* cookie, const char* buf, size_t size)
	{
		auto* s = static_cast<Stream*>(cookie);
		// Like a sysfs attribute, each write() is one store, and a store
		// the kernel refuses fails that write() itself.
		if (const int e = s->board->store(s->path, std::string(buf, size))) {
			errno = e;
			return -1;
		}
		return static_cast<ssize_t>(size);
	}

	// Closing an attribute never fails, whatever was refused before: a
	// refusal shows only in the write that carried it.
	static int close(void* cookie)
	{
		auto* s = static_cast<Stream*>(cookie);
		s->board->streams_.erase(s);
		delete s;
		return 0;
	}
};

// ---- the stock board

Board::Board()
{
	out_ = open_memstream(&out_buf_, &out_len_);
	err_ = open_memstream(&err_buf_, &err_len_);

	for (const char* tool : {"/usr/bin/qz-ver", "/usr/bin/qz-interface-mgmt", "/usr/bin/systemctl",
		     "/usr/bin/systemd-run", "/usr/sbin/modprobe", "/usr/sbin/rmmod", "/bin/sh"})
		put_file(tool, "", true);

	put_file(SAMPLE_CONF_PATH, SAMPLE_CONF);
	put_file(PATH_SUSPEND_SCRIPT, "#!/bin/sh\nexit 0\n", true);
	put_file(PATH_RESUME_SCRIPT, "#!/bin/sh\nexit 0\n", true);

	put_file(PATH_GOVERNOR, "performance\n");
	put_file(GOVERNORS_PATH, "conservative ondemand userspace powersave performance schedutil\n");
	put_file(PATH_CUR_FREQ, "1400000\n");
	put_file(PATH_POWER_STATE, "freeze mem\n");
	for (const wakeup_src& src : WAKEUP_SOURCES)
		put_file(std::string(src.path) + WAKEUP_ATTR, "enabled\n");

	put_file(std::string(GPIO_CLASS) + "export", "");
	put_file(std::string(GPIO_CLASS) + "unexport", "");
	// The boot firmware leaves the WiFi and USB supplies on.
	for (int gpio : {322, 323, 454, 457, 364}) {
		const std::string dir = std::string(GPIO_CLASS) + "gpio" + std::to_string(gpio);
		put_file(dir + "/direction", "out\n");
		put_file(dir + "/value", "1\n");
	}

	for (const char* driver : {"cadence-qspi", "sdhci-am654"}) {
		put_file(std::string(DRIVERS) + driver + "/bind", "");
		put_file(std::string(DRIVERS) + driver + "/unbind", "");
	}
	dirs.insert(std::string(DRIVERS) + "cadence-qspi/fc40000.spi");
	dirs.insert(std::string(DRIVERS) + "sdhci-am654/fa20000.mmc");
	dirs.insert(std::string(DRIVERS) + "sdhci-am654/fa00000.mmc");
	platform_devices = {"fc40000.spi", "fa20000.mmc", "fa00000.mmc"};
	dirs.insert("/run");

	modules = {{"sa2ul", true}, {"mlan", true}, {"moal", true}};

	devices["ethernet LAN1"] = {true, "enabled", "eth0"};
	devices["ethernet LAN2"] = {true, "enabled", "eth1"};
	devices["disk USB"] = {true, "enabled", "sda"};
	devices["disk SD"] = {true, "enabled", "mmcblk1"};
	devices["wifi WiFi1"] = {true, "enabled", "mlan0"};
	devices["cellular Cellular1"] = {true, "enabled", "wwan0"};
	leds = {{"status", "on"}, {"wwan", "on"}};
	units = {{"ModemManager.service", true}, {"avahi-daemon.service", true}};

	NetDev eth;
	eth.has_phy = true;
	eth.wol_supported = WAKE_PHY | WAKE_MAGIC;
	eth.phy_id = 0;
	netdevs["eth0"] = eth;
	eth.phy_id = 1;
	netdevs["eth1"] = eth;
	netdevs["mlan0"] = NetDev{};
	netdevs["p2p0"] = NetDev{};
	netdevs["uap0"] = NetDev{};
}

Board::~Board()
{
	for (auto& [fd, h] : fds_)
		delete h;
	for (auto& [fp, pipe] : pipes_)
		fclose(fp);
	for (Stream* s : std::set<Stream*>(streams_))
		fclose(s->fp);
	fclose(out_);
	fclose(err_);
	free(out_buf_);
	free(err_buf_);
}

void Board::note(const std::string& effect)
{
	journal.push_back(effect);
}

void Board::put_file(const std::string& path, const std::string& data, bool executable)
{
	File& f = files[path];
	f.data = data;
	f.executable = executable;
	for (std::string dir = dirname_of(path); !dir.empty(); dir = dirname_of(dir))
		dirs.insert(dir);
}

void Board::remove_file(const std::string& path)
{
	files.erase(path);
}

bool Board::exists(const std::string& path) const
{
	return files.count(path) || dirs.count(path);
}

std::string Board::read(const std::string& path) const
{
	auto it = files.find(path);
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
	fflush(out_);
	return std::string(out_buf_, out_len_);
}

std::string Board::err_text()
{
	fflush(err_);
	return std::string(err_buf_ + err_shown_, err_len_ - err_shown_);
}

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
			(h->kind == Handle::rtc_device ? " /dev/rtc0" : h->kind == Handle::run_lock ? " " + h->path : " socket"));
	for (const Stream* s : streams_)
		open.push_back("stream " + s->path);
	return open;
}

// ---- files

FILE* Board::fopen(const char* path, const char* mode)
{
	const bool writing = mode[0] != 'r';
	auto it = files.find(path);
	if (it == files.end()) {
		errno = dirs.count(path) ? (writing ? EISDIR : 0) : ENOENT;
		if (errno)
			return nullptr;
	} else if (it->second.open_errno) {
		errno = it->second.open_errno;
		return nullptr;
	} else if (writing && it->second.open_write_errno) {
		errno = it->second.open_write_errno;
		return nullptr;
	}

	auto* s = new Stream;
	s->board = this;
	s->path = path;
	if (it == files.end())
		s->read_errno = EISDIR;  // a directory opens, but does not read
	else if (!writing) {
		s->data = it->second.data;
		s->read_errno = it->second.read_errno;
	}
	const cookie_io_functions_t io = {Stream::read, Stream::write, nullptr, Stream::close};
	s->fp = fopencookie(s, writing ? "w" : "r", io);
	streams_.insert(s);
	return s->fp;
}

int Board::access(const char* path, int mode)
{
	auto it = files.find(path);
	if (it == files.end() && !dirs.count(path)) {
		errno = ENOENT;
		return -1;
	}
	if ((mode & X_OK) && it != files.end() && !it->second.executable) {
		errno = EACCES;
		return -1;
	}
	return 0;
}

int Board::store(const std::string& path, const std::string& data)
{
	File& f = files[path];
	const std::string value = ends_with(data, "\n") ? data.substr(0, data.size() - 1) : data;
	auto refuse = [&](int e) {
		note("write " + path + " " + c_quote(data) + " refused: " + strerror(e));
		return e;
	};
	if (f.write_errno)
		return refuse(f.write_errno);

	if (path == std::string(GPIO_CLASS) + "export") {
		const std::string dir = std::string(GPIO_CLASS) + "gpio" + value;
		if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
			return refuse(EINVAL);
		if (dirs.count(dir))
			return refuse(EBUSY);
		note("write " + path + " " + c_quote(data));
		put_file(dir + "/direction", "in\n");
		put_file(dir + "/value", "0\n");
		return 0;
	}
	if (starts_with(path, GPIO_CLASS) && ends_with(path, "/direction")) {
		std::string direction = value, level;
		if (value == "high" || value == "low") {
			direction = "out";
			level = value == "high" ? "1\n" : "0\n";
		} else if (value != "in" && value != "out")
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = direction + "\n";
		if (!level.empty())
			files[dirname_of(path) + "/value"].data = level;
		return 0;
	}
	if (starts_with(path, DRIVERS) && (ends_with(path, "/bind") || ends_with(path, "/unbind"))) {
		const std::string link = dirname_of(path) + "/" + value;
		if (ends_with(path, "/bind")) {
			if (!platform_devices.count(value))
				return refuse(ENODEV);
			for (const std::string& d : dirs)
				if (starts_with(d, DRIVERS) && basename_of(d) == value)
					return refuse(EBUSY);
			dirs.insert(link);
		} else {
			if (!dirs.count(link))
				return refuse(ENODEV);
			dirs.erase(link);
		}
		note("write " + path + " " + c_quote(data));
		return 0;
	}
	if (ends_with(path, WAKEUP_ATTR)) {
		if (value != "enabled" && value != "disabled")
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = value + "\n";
		return 0;
	}
	if (path == PATH_GOVERNOR) {
		const auto offered = words_of(read(GOVERNORS_PATH));
		if (std::find(offered.begin(), offered.end(), value) == offered.end())
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		f.data = value + "\n";
		return 0;
	}
	if (path == PATH_POWER_STATE) {
		const auto offered = words_of(read(PATH_POWER_STATE));
		if (std::find(offered.begin(), offered.end(), value) == offered.end())
			return refuse(EINVAL);
		note("write " + path + " " + c_quote(data));
		return suspend(value);
	}
	note("write " + path + " " + c_quote(data));
	f.data = data;
	return 0;
}

// ---- descriptors

int Board::open(const char* path, int /*flags*/)
{
	if (std::string(path) != "/dev/rtc0" || !rtc.present) {
		errno = ENOENT;
		return -1;
	}
	fds_[next_fd_] = new Handle{Handle::rtc_device, 0, 0, 0, {}, -1};
	return next_fd_++;
}

int Board::socket(int domain, int type, int protocol)
{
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
		if (h->real_fd >= 0)
			lock_through->close(h->real_fd);
	}
	delete h;
	return 0;
}

namespace {

// The board and the utility's own notice, while a run of qz-pwr-mgmt-sim
// waits for a real lock: a person must see the notice then, not after the
// run with the rest of its output.
Board* waiting_board = nullptr;
void (*utility_waiting)(pid_t) = nullptr;

void show_wait_now(pid_t holder)
{
	if (utility_waiting)
		utility_waiting(holder);
	waiting_board->show_err_now();
}

}  // namespace

void Board::show_err_now()
{
	fflush(err_);
	const ssize_t n = ::write(STDERR_FILENO, err_buf_ + err_shown_, err_len_ - err_shown_);
	if (n > 0)
		err_shown_ += static_cast<size_t>(n);
}

int Board::lock_exclusive(const char* path, void (*waiting)(pid_t holder))
{
	const std::string name = path;
	int real_fd = -1;
	if (lock_through) {
		const std::string file = lock_dir + name.substr(name.rfind('/'));
		waiting_board = this;
		utility_waiting = waiting;
		real_fd = lock_through->lock_exclusive(file.c_str(), show_wait_now);
		waiting_board = nullptr;
		if (real_fd < 0)
			return -1;
		if (after_lock)
			after_lock();
	} else {
		// What open(O_RDWR | O_CREAT) and flock give on a real system.
		const std::string parent = name.substr(0, name.rfind('/'));
		auto it = files.find(name);
		if (dirs.count(name))
			errno = EISDIR;
		else if (it == files.end() && !dirs.count(parent))
			errno = ENOENT;
		else if (read_only_dirs.count(parent))
			errno = EROFS;
		else if (it != files.end() && it->second.open_errno)
			errno = it->second.open_errno;
		else
			errno = 0;
		if (errno)
			return -1;
		if (lock_held_elsewhere) {
			const std::string text = files[name].data;
			const long pid = text.find_first_not_of("0123456789\n") == std::string::npos ? atol(text.c_str()) : 0;
			if (waiting)
				waiting(static_cast<pid_t>(pid));
			note("wait for lock " + name);
			if (other_run)
				other_run(*this);
			lock_held_elsewhere = false;
		}
		files[name].data = std::to_string(run_pid) + "\n";
	}
	note("lock " + name);
	fds_[next_fd_] = new Handle{Handle::run_lock, 0, 0, 0, name, real_fd};
	return next_fd_++;
}

int Board::ioctl(int fd, unsigned long request, void* arg)
{
	auto it = fds_.find(fd);
	if (it == fds_.end()) {
		errno = EBADF;
		return -1;
	}
	if (it->second->kind == Handle::run_lock) {
		errno = ENOTTY;
		return -1;
	}
	return it->second->kind == Handle::rtc_device ? rtc_ioctl(request, arg) : net_ioctl(*it->second, request, arg);
}

int Board::net_ioctl(const Handle& /*h*/, unsigned long request, void* arg)
{
	auto* ifr = static_cast<ifreq*>(arg);
	const std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
	const std::string head = std::string("ioctl ") + request_name(request) + " " + quote_word(name);
	auto fail = [&](int e) {
		note(head + " failed: " + strerror(e));
		errno = e;
		return -1;
	};
	auto it = netdevs.find(name);
	if (it == netdevs.end())
		return fail(ENODEV);
	NetDev& dev = it->second;
	if (auto e = dev.ioctl_errno.find(request); e != dev.ioctl_errno.end())
		return fail(e->second);

	auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr->ifr_data);
	switch (request) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = static_cast<short>(dev.flags);
		note(head + " -> flags " + hex16(dev.flags));
		return 0;
	case SIOCSIFFLAGS:
		dev.flags = static_cast<uint16_t>(ifr->ifr_flags);
		note(head + " flags " + hex16(dev.flags));
		return 0;
	case SIOCGMIIPHY:
		if (!dev.has_phy)
			return fail(EOPNOTSUPP);
		mii->phy_id = dev.phy_id;
		note(head + " -> phy " + std::to_string(dev.phy_id));
		return 0;
	case SIOCGMIIREG:
		if (!dev.has_phy)
			return fail(EOPNOTSUPP);
		// An address with no PHY behind it reads as all ones.
		mii->val_out = (mii->phy_id == dev.phy_id && mii->reg_num == MII_BMCR) ? dev.bmcr : 0xffff;
		note(head + " phy " + std::to_string(mii->phy_id) + " reg " + std::to_string(mii->reg_num) + " -> " +
			hex16(mii->val_out));
		return 0;
	case SIOCSMIIREG:
		if (!dev.has_phy)
			return fail(EOPNOTSUPP);
		note(head + " phy " + std::to_string(mii->phy_id) + " reg " + std::to_string(mii->reg_num) + " val " +
			hex16(mii->val_in));
		if (mii->phy_id == dev.phy_id && mii->reg_num == MII_BMCR)
			dev.bmcr = mii->val_in;
		return 0;
	case SIOCETHTOOL: {
		auto* wol = static_cast<ethtool_wolinfo*>(static_cast<void*>(ifr->ifr_data));
		if (wol->cmd == ETHTOOL_GWOL) {
			if (!dev.wol_supported)
				return fail(EOPNOTSUPP);
			wol->supported = dev.wol_supported;
			wol->wolopts = dev.wolopts;
			note(head + " ETHTOOL_GWOL -> supported " + hex16(dev.wol_supported) + " wolopts " +
				hex16(dev.wolopts));
			return 0;
		}
		if (wol->cmd == ETHTOOL_SWOL) {
			if (dev.set_wol_errno)
				return fail(dev.set_wol_errno);
			if (wol->wolopts & ~dev.wol_supported)
				return fail(EINVAL);
			dev.wolopts = wol->wolopts;
			note(head + " ETHTOOL_SWOL wolopts " + hex16(wol->wolopts));
			return 0;
		}
		return fail(EOPNOTSUPP);
	}
	default:
		return fail(ENOTTY);
	}
}

int Board::rtc_ioctl(unsigned long request, void* arg)
{
	const std::string head = std::string("ioctl rtc0 ") + request_name(request);
	if (auto e = rtc.ioctl_errno.find(request); e != rtc.ioctl_errno.end()) {
		if (int& ok = rtc.ioctl_fault_after[request]; ok > 0)
			ok--;
		else {
			note(head + " failed: " + strerror(e->second));
			errno = e->second;
			return -1;
		}
	}
	switch (request) {
	case RTC_RD_TIME: {
		// The RTC keeps its own count of seconds, read as a calendar date.
		const time_t t = now + rtc.offset;
		tm b{};
		gmtime_r(&t, &b);
		auto* r = static_cast<rtc_time*>(arg);
		*r = rtc_time{};
		r->tm_sec = b.tm_sec;
		r->tm_min = b.tm_min;
		r->tm_hour = b.tm_hour;
		r->tm_mday = b.tm_mday;
		r->tm_mon = b.tm_mon;
		r->tm_year = b.tm_year;
		r->tm_wday = b.tm_wday;
		r->tm_yday = b.tm_yday;
		note(head + " -> " + rtc_text(*r));
		return 0;
	}
	case RTC_WKALM_SET:
		// The kernel takes only a real calendar time, whether the alarm is
		// armed or disarmed.
		if (!rtc_valid(static_cast<rtc_wkalrm*>(arg)->time)) {
			note(head + " failed: " + strerror(EINVAL));
			errno = EINVAL;
			return -1;
		}
		rtc.alarm = *static_cast<rtc_wkalrm*>(arg);
		note(head + " enabled " + std::to_string(rtc.alarm.enabled) + " " + rtc_text(rtc.alarm.time));
		return 0;
	case RTC_WKALM_RD:
		*static_cast<rtc_wkalrm*>(arg) = rtc.alarm;
		note(head + " -> enabled " + std::to_string(rtc.alarm.enabled) + " pending " +
			std::to_string(rtc.alarm.pending) + " " + rtc_text(rtc.alarm.time));
		return 0;
	default:
		note(head + " failed: " + strerror(ENOTTY));
		errno = ENOTTY;
		return -1;
	}
}

bool Board::wakeup_enabled(const std::string& source) const
{
	for (const wakeup_src& src : WAKEUP_SOURCES)
		if (source == src.name)
			return starts_with(read(std::string(src.path) + WAKEUP_ATTR), "enabled");
	return false;
}

int Board::suspend(const std::string& state)
{
	// The board sleeps until the first wake-up source that is allowed to
	// wake it fires: the RTC alarm, or another event set up by a test.
	int64_t sleep_for = -1;
	std::string woken_by;
	if (rtc.present && rtc.alarm.enabled && wakeup_enabled("RTC0")) {
		sleep_for = std::max<int64_t>(0, rtc_seconds(rtc.alarm.time) - (now + rtc.offset));
		woken_by = "RTC0 alarm";
	}
	// A magic packet reaches a LAN port, which wakes the board only when
	// its interface listens for one.
	auto event_heard = [this] {
		if (!starts_with(wake_event_source, "LAN"))
			return true;
		auto port = devices.find("ethernet " + wake_event_source);
		if (port == devices.end() || !port->second.present)
			return false;
		auto dev = netdevs.find(port->second.device_name);
		return dev != netdevs.end() && (dev->second.wolopts & WAKE_MAGIC);
	};
	if (wake_event_after > 0 && wakeup_enabled(wake_event_source) && event_heard() &&
	    (sleep_for < 0 || wake_event_after < sleep_for)) {
		sleep_for = wake_event_after;
		woken_by = wake_event_source;
	}
	if (sleep_for < 0) {
		note("suspend " + state + ": nothing can wake the board");
		return 0;
	}
	now += sleep_for;
	if (woken_by == "RTC0 alarm")
		rtc.alarm.pending = 1;
	note("suspend " + state + " for " + std::to_string(sleep_for) + " s, woken by " + woken_by);
	return 0;
}

// ---- programs

int Board::resolve(const std::string& program, std::string& path) const
{
	// As the real platform finds it: a name with a '/' as it is, otherwise
	// the first executable file in the search order; a file that is there
	// but not executable is passed over and reported when nothing else is.
	auto runnable = [this](const std::string& file) {
		auto it = files.find(file);
		if (it == files.end())
			return ENOENT;
		return it->second.executable ? 0 : EACCES;
	};
	if (program.empty())
		return ENOENT;
	if (program.find('/') != std::string::npos) {
		path = program;
		return runnable(program);
	}
	bool refused = false;
	for (const std::string& dir : program_dirs(path_env ? path_env->c_str() : nullptr)) {
		std::string file = dir;
		file.append("/").append(program);
		const int error = runnable(file);
		if (error == 0) {
			path = file;
			return 0;
		}
		refused |= error == EACCES;
	}
	return refused ? EACCES : ENOENT;
}

int Board::exec(const Argv& argv, std::string& out, std::string& err)
{
	const std::string line = command_text(argv);
	note("run " + line);

	std::string path;
	if (const int error = resolve(argv[0], path)) {
		// The utility's own line, not the program's: it is never discarded.
		print_cannot_run(err_, argv[0], error);
		return 127 << 8;
	}
	if (auto forced = command_status.find(line); forced != command_status.end()) {
		out = command_output.count(line) ? command_output.at(line) : "";
		return forced->second < 0 ? -forced->second : (forced->second & 0xff) << 8;
	}

	int code = 0;
	const std::string tool = basename_of(path);
	if (tool == "sh" && argv.size() == 3 && argv[1] == "-c") {
		const std::string& script = argv[2];
		auto it = files.find(script);
		if (it == files.end()) {
			err += "sh: 1: " + script + ": not found\n";
			code = 127;
		} else if (!it->second.executable) {
			err += "sh: 1: " + script + ": Permission denied\n";
			code = 126;
		} else {
			code = script_status.count(script) ? script_status.at(script) : 0;
		}
	} else if (tool == "qz-ver")
		code = tool_ver(argv, out);
	else if (tool == "qz-interface-mgmt")
		code = tool_interface(argv, out, err);
	else if (tool == "systemctl")
		code = tool_systemctl(argv, err);
	else if (tool == "systemd-run")
		code = tool_systemd_run(argv, err);
	else if (tool == "modprobe")
		code = tool_modprobe(argv, err);
	else if (tool == "rmmod")
		code = tool_rmmod(argv, err);
	if (command_output.count(line))
		out = command_output.at(line);
	return (code & 0xff) << 8;
}

int Board::tool_ver(const Argv& argv, std::string& out)
{
	if (argv.size() == 2 && argv[1] == "-s")
		out = model + "\n";
	else
		out = "Model: " + model + "\n";
	return 0;
}

int Board::tool_interface(const Argv& argv, std::string& out, std::string& err)
{
	if (argv.size() < 3) {
		err += "usage: qz-interface-mgmt <ethernet|disk|wifi|cellular|led> <name> [command]\n";
		return 2;
	}
	const std::string& kind = argv[1];
	const std::string& name = argv[2];
	if (kind == "led") {
		auto it = leds.find(name);
		if (it == leds.end()) {
			err += "qz-interface-mgmt: no LED " + name + "\n";
			return 1;
		}
		if (argv.size() != 5 || argv[3] != "set_state" || (argv[4] != "on" && argv[4] != "off")) {
			err += "qz-interface-mgmt: led " + name + ": bad command\n";
			return 2;
		}
		it->second = argv[4];
		return 0;
	}
	auto it = devices.find(kind + " " + name);
	if (it == devices.end() || !it->second.present) {
		err += "qz-interface-mgmt: no " + kind + " " + name + "\n";
		return 1;
	}
	if (argv.size() == 3) {
		out = "NAME=" + name + "\nDEVICE_NAME=" + it->second.device_name + "\nIO_STATE=" + it->second.io_state + "\n";
		return 0;
	}
	if (kind == "cellular" && argv.size() == 5 && argv[3] == "set_power" && (argv[4] == "on" || argv[4] == "off")) {
		cellular_power = argv[4];
		return 0;
	}
	err += "qz-interface-mgmt: " + kind + " " + name + ": bad command\n";
	return 2;
}

int Board::tool_systemctl(const Argv& argv, std::string& err)
{
	// Timers that have fired are gone: systemd-run --collect leaves nothing.
	for (auto it = timers.begin(); it != timers.end();)
		it = it->second.due <= now ? timers.erase(it) : std::next(it);

	if (argv.size() == 4 && argv[1] == "is-active" && argv[2] == "--quiet") {
		auto unit = units.find(argv[3]);
		return timers.count(argv[3]) || (unit != units.end() && unit->second) ? 0 : 3;
	}
	if (argv.size() < 2 || (argv[1] != "stop" && argv[1] != "start")) {
		err += "systemctl: unsupported command\n";
		return 1;
	}
	if (argv.size() == 2) {
		err += "Too few arguments.\n";
		return 1;
	}
	// Every unit named is switched; one that is not installed is reported
	// and fails the command without holding up the others.
	int status = 0;
	for (size_t i = 2; i < argv.size(); i++) {
		const std::string& unit = argv[i];
		if (argv[1] == "stop" && timers.erase(unit))
			continue;
		auto it = units.find(unit);
		if (it == units.end()) {
			err.append("Failed to ").append(argv[1]).append(" ").append(unit);
			err.append(": Unit ").append(unit).append(" not found.\n");
			status = 5;
			continue;
		}
		it->second = argv[1] == "start";
	}
	return status;
}

int Board::tool_systemd_run(const Argv& argv, std::string& err)
{
	std::string unit;
	int64_t on_active = -1;
	size_t i = 1;
	for (; i < argv.size() && starts_with(argv[i], "--"); i++) {
		if (starts_with(argv[i], "--unit="))
			unit = argv[i].substr(7);
		else if (starts_with(argv[i], "--on-active="))
			on_active = strtoll(argv[i].c_str() + 12, nullptr, 10);
	}
	if (unit.empty() || on_active < 0 || i == argv.size()) {
		err += "systemd-run: unsupported command\n";
		return 1;
	}
	const std::string timer = unit + ".timer";
	if (timers.count(timer)) {
		err += "Failed to start transient timer unit: Unit " + timer + " was already loaded or has a fragment file.\n";
		return 1;
	}
	timers[timer] = {now + on_active, command_text(Argv(argv.begin() + static_cast<long>(i), argv.end()))};
	return 0;
}

int Board::tool_modprobe(const Argv& argv, std::string& err)
{
	if (argv.size() != 2 || !modules.count(argv[1])) {
		err += "modprobe: FATAL: Module " + (argv.size() > 1 ? argv[1] : "") + " not found.\n";
		return 1;
	}
	if (auto dep = MODULE_DEPENDS.find(argv[1]); dep != MODULE_DEPENDS.end())
		modules[dep->second] = true;
	modules[argv[1]] = true;
	return 0;
}

int Board::tool_rmmod(const Argv& argv, std::string& err)
{
	if (argv.size() != 2 || !modules.count(argv[1]) || !modules[argv[1]]) {
		err += "rmmod: ERROR: Module " + (argv.size() > 1 ? argv[1] : "") + " is not currently loaded\n";
		return 1;
	}
	for (const auto& [user, needed] : MODULE_DEPENDS)
		if (needed == argv[1] && modules[user]) {
			err += "rmmod: ERROR: Module " + argv[1] + " is in use by: " + user + "\n";
			return 1;
		}
	modules[argv[1]] = false;
	return 0;
}

int Board::run(const Argv& argv, Output output)
{
	if (argv.empty()) {
		errno = EINVAL;
		return -1;
	}
	std::string o, e;
	const int status = exec(argv, o, e);
	if (output == Output::inherit) {
		fputs(o.c_str(), out_);
		fputs(e.c_str(), err_);
	}
	return status;
}

FILE* Board::popen(const Argv& argv, bool merge_stderr)
{
	if (argv.empty()) {
		errno = EINVAL;
		return nullptr;
	}
	std::string o, e;
	const int status = exec(argv, o, e);
	if (merge_stderr)
		o += e;
	else
		fputs(e.c_str(), err_);

	auto* s = new Stream;
	s->board = this;
	s->path = "pipe from " + (argv.empty() ? std::string() : argv[0]);
	s->data = o;
	s->by_line = true;
	const cookie_io_functions_t io = {Stream::read, Stream::write, nullptr, Stream::close};
	s->fp = fopencookie(s, "r", io);
	streams_.insert(s);
	pipes_[s->fp] = {s, status};
	return s->fp;
}

int Board::pclose(FILE* stream)
{
	auto it = pipes_.find(stream);
	if (it == pipes_.end()) {
		errno = ECHILD;
		return -1;
	}
	// A program with output still unread is writing when its pipe closes:
	// its next write kills it, as SIGPIPE does.
	const Stream* s = it->second.first;
	const int status = s->pos < s->data.size() ? SIGPIPE : it->second.second;
	pipes_.erase(it);
	fclose(stream);
	return status;
}

// ---- terminal, clock, syslog, streams

bool Board::stdin_is_tty()
{
	return tty;
}

int Board::poll_stdin(int timeout_ms)
{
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
	note(std::string("syslog ") + (priority == LOG_INFO ? "info " : "priority " + std::to_string(priority) + " ") +
		(syslog_open ? "" : "(not open) ") + c_quote(text));
}

void Board::closelog()
{
	syslog_open = false;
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
