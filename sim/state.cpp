// SPDX-License-Identifier: Apache-2.0
// Keeping a simulated board in a text file between runs of qz-pwr-mgmt-sim.
//
// One item a line, its fields separated by single blanks, each field with
// '%', blanks, tabs and line ends written as %25, %20, %09, %0A and %0D, so
// the file can be read and edited by hand.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board.h"

namespace qz::sim {

namespace {

std::string enc(const std::string& s)
{
	std::string e;
	for (unsigned char c : s) {
		if (c == '%' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0) {
			char hex[4];
			snprintf(hex, sizeof(hex), "%%%02X", c);
			e += hex;
		} else
			e += static_cast<char>(c);
	}
	return e.empty() ? "%" : e;  // a lone "%" stands for the empty field
}

std::string dec(const std::string& s)
{
	if (s == "%")
		return "";
	std::string d;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '%' && i + 2 < s.size()) {
			d += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else
			d += s[i];
	}
	return d;
}

template <typename T>
std::string num(T v)
{
	return std::to_string(v);
}

std::string errno_map(const std::map<unsigned long, int>& m)
{
	std::string s;
	for (const auto& [req, e] : m)
		s += (s.empty() ? "" : ",") + num(req) + ":" + num(e);
	return enc(s);
}

std::map<unsigned long, int> parse_errno_map(const std::string& field)
{
	std::map<unsigned long, int> m;
	std::istringstream in(dec(field));
	for (std::string item; std::getline(in, item, ',');)
		if (auto colon = item.find(':'); colon != std::string::npos)
			m[std::stoul(item.substr(0, colon))] = std::stoi(item.substr(colon + 1));
	return m;
}

}  // namespace

std::string Board::state_text() const
{
	std::ostringstream f;
	f << "# qz-pwr-mgmt-sim board state: one item a line; fields %-encoded\n";
	f << "clock " << now << "\n";
	f << "model " << enc(model) << "\n";
	f << "cellular " << enc(cellular_power) << "\n";
	f << "tty " << tty << " " << pending_input << "\n";
	f << "wake_event " << wake_event_after << " " << enc(wake_event_source) << "\n";
	f << "rtc " << rtc.present << " " << rtc.offset << " " << num(rtc.alarm.enabled) << " " << num(rtc.alarm.pending)
	  << " " << rtc.alarm.time.tm_sec << " " << rtc.alarm.time.tm_min << " " << rtc.alarm.time.tm_hour << " "
	  << rtc.alarm.time.tm_mday << " " << rtc.alarm.time.tm_mon << " " << rtc.alarm.time.tm_year << " "
	  << errno_map(rtc.ioctl_errno) << " " << errno_map(rtc.ioctl_fault_after) << "\n";
	for (const auto& [domain, e] : socket_errno)
		f << "socket_errno " << domain << " " << e << "\n";
	for (const auto& [p, file] : files)
		f << "file " << enc(p) << " " << enc(file.data) << " " << file.executable << " " << file.open_errno << " "
		  << file.read_errno << " " << file.write_errno << " " << file.open_write_errno << "\n";
	for (const std::string& d : dirs)
		f << "dir " << enc(d) << "\n";
	for (const auto& [key, d] : devices)
		f << "device " << enc(key) << " " << d.present << " " << enc(d.io_state) << " " << enc(d.device_name) << "\n";
	for (const auto& [name, state] : leds)
		f << "led " << enc(name) << " " << enc(state) << "\n";
	for (const auto& [name, active] : units)
		f << "unit " << enc(name) << " " << active << "\n";
	for (const auto& [name, t] : timers)
		// " 1" after the command while its service runs: a pending timer's
		// line stays as readers of the file know it.
		f << "timer " << enc(name) << " " << t.due << " " << enc(t.command) << (t.running ? " 1" : "") << "\n";
	for (const auto& [name, loaded] : modules)
		f << "module " << enc(name) << " " << loaded << "\n";
	for (const auto& [name, n] : netdevs)
		f << "netdev " << enc(name) << " " << n.flags << " " << n.has_phy << " " << n.phy_id << " " << n.bmcr << " "
		  << n.wol_supported << " " << n.wolopts << " " << errno_map(n.ioctl_errno) << " " << n.set_wol_errno
		  << "\n";
	for (const auto& [device, driver] : platform_devices)
		f << "platform_device " << enc(device) << " " << enc(driver) << "\n";
	for (const auto& [gpio, line] : gpio_released)
		f << "gpio_released " << gpio << " " << enc(line.direction) << " " << enc(line.value) << "\n";
	for (const auto& [p, code] : script_status)
		f << "script " << enc(p) << " " << code << "\n";
	for (const auto& [line, code] : command_status)
		f << "command_status " << enc(line) << " " << code << "\n";
	for (const auto& [line, text] : command_output)
		f << "command_output " << enc(line) << " " << enc(text) << "\n";
	return f.str();
}

bool Board::save(const std::string& path) const
{
	std::ofstream f(path);
	f << state_text();
	f.close();
	return !f.fail();
}

bool Board::load(const std::string& path)
{
	std::ifstream f(path);
	if (!f)
		return false;
	files.clear();
	dirs.clear();
	devices.clear();
	leds.clear();
	units.clear();
	timers.clear();
	modules.clear();
	netdevs.clear();
	platform_devices.clear();
	gpio_released.clear();
	script_status.clear();
	socket_errno.clear();
	command_status.clear();
	command_output.clear();

	for (std::string line; std::getline(f, line);) {
		std::istringstream in(line);
		std::vector<std::string> w;
		for (std::string field; in >> field;)
			w.push_back(field);
		if (w.empty() || w[0][0] == '#')
			continue;
		const std::string& kind = w[0];
		auto at = [&](size_t i) { return i < w.size() ? w[i] : std::string("0"); };
		auto i64 = [&](size_t i) { return std::stoll(at(i)); };
		if (kind == "clock")
			now = static_cast<time_t>(i64(1));
		else if (kind == "model")
			model = dec(at(1));
		else if (kind == "cellular")
			cellular_power = dec(at(1));
		else if (kind == "tty") {
			tty = i64(1) != 0;
			pending_input = static_cast<int>(i64(2));
		} else if (kind == "wake_event") {
			wake_event_after = i64(1);
			wake_event_source = dec(at(2));
		} else if (kind == "rtc") {
			rtc.present = i64(1) != 0;
			rtc.offset = i64(2);
			rtc.alarm = rtc_wkalrm{};
			rtc.alarm.enabled = static_cast<unsigned char>(i64(3));
			rtc.alarm.pending = static_cast<unsigned char>(i64(4));
			rtc.alarm.time.tm_sec = static_cast<int>(i64(5));
			rtc.alarm.time.tm_min = static_cast<int>(i64(6));
			rtc.alarm.time.tm_hour = static_cast<int>(i64(7));
			rtc.alarm.time.tm_mday = static_cast<int>(i64(8));
			rtc.alarm.time.tm_mon = static_cast<int>(i64(9));
			rtc.alarm.time.tm_year = static_cast<int>(i64(10));
			rtc.ioctl_errno = parse_errno_map(at(11));
			rtc.ioctl_fault_after = parse_errno_map(at(12));
		} else if (kind == "socket_errno") {
			socket_errno[static_cast<int>(i64(1))] = static_cast<int>(i64(2));
		} else if (kind == "file") {
			File& file = files[dec(at(1))];
			file.data = dec(at(2));
			file.executable = i64(3) != 0;
			file.open_errno = static_cast<int>(i64(4));
			file.read_errno = static_cast<int>(i64(5));
			file.write_errno = static_cast<int>(i64(6));
			file.open_write_errno = static_cast<int>(i64(7));
		} else if (kind == "dir")
			dirs.insert(dec(at(1)));
		else if (kind == "device")
			devices[dec(at(1))] = {i64(2) != 0, dec(at(3)), dec(at(4))};
		else if (kind == "led")
			leds[dec(at(1))] = dec(at(2));
		else if (kind == "unit")
			units[dec(at(1))] = i64(2) != 0;
		else if (kind == "timer")
			timers[dec(at(1))] = {i64(2), dec(at(3)), i64(4) != 0};
		else if (kind == "module")
			modules[dec(at(1))] = i64(2) != 0;
		else if (kind == "netdev") {
			NetDev& n = netdevs[dec(at(1))];
			n.flags = static_cast<uint16_t>(i64(2));
			n.has_phy = i64(3) != 0;
			n.phy_id = static_cast<uint16_t>(i64(4));
			n.bmcr = static_cast<uint16_t>(i64(5));
			n.wol_supported = static_cast<uint32_t>(i64(6));
			n.wolopts = static_cast<uint32_t>(i64(7));
			n.ioctl_errno = parse_errno_map(at(8));
			n.set_wol_errno = static_cast<int>(i64(9));
		} else if (kind == "platform_device")
			platform_devices[dec(at(1))] = dec(at(2));
		else if (kind == "gpio_released")
			gpio_released[static_cast<long>(i64(1))] = {dec(at(2)), dec(at(3))};
		else if (kind == "script")
			script_status[dec(at(1))] = static_cast<int>(i64(2));
		else if (kind == "command_status")
			command_status[dec(at(1))] = static_cast<int>(i64(2));
		else if (kind == "command_output")
			command_output[dec(at(1))] = dec(at(2));
	}
	return true;
}

}  // namespace qz::sim
