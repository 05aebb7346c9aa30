// SPDX-License-Identifier: Apache-2.0
// The programs the utility runs on the simulated board: the lookup in
// PATH, the user scripts through /bin/sh, the maker's tools, systemd's
// units and timers and the kernel modules.
#include <cerrno>
#include <algorithm>
#include <csignal>
#include <set>

#include "board_internal.h"
#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/hv7210e.h"
#include "platform/program_lookup.h"

namespace qz::sim {

namespace {

// A module that another one needs: loading it loads the other first, and
// the other cannot be removed while it is loaded.  The WiFi modules each
// need the one loaded before them.
std::map<std::string, std::string> module_depends()
{
	const std::vector<std::string> order = {HV7210E_WIFI_MODULES};
	std::map<std::string, std::string> depends;
	for (size_t i = 1; i < order.size(); i++)
		depends[order[i]] = order[i - 1];
	return depends;
}
const std::map<std::string, std::string> MODULE_DEPENDS = module_depends();

// The net devices a module registers while it is loaded: the last WiFi
// module's interfaces.
const std::map<std::string, std::vector<std::string>> MODULE_NETDEVS = {
	{std::vector<std::string>{HV7210E_WIFI_MODULES}.back(), {HV7210E_WIFI_INTERFACES}}};

}  // namespace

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
	auto holder = env.find(ENV_RUN_HOLDER);
	program_holders.emplace_back(line, holder == env.end() ? "<unset>" : holder->second);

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
			if (auto does = script_does.find(script); does != script_does.end())
				does->second(*this);
			code = script_status.count(script) ? script_status.at(script) : 0;
		}
	} else if (tool == "qz-ver")
		code = tool_ver(argv, out);
	else if (tool == "qz-interface-mgmt")
		code = tool_interface(argv, out, err);
	else if (tool == "systemctl")
		code = tool_systemctl(argv, out, err);
	else if (tool == "systemd-run")
		code = tool_systemd_run(argv, err);
	else if (tool == "busctl")
		code = tool_busctl(argv, out, err);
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
	if (!it->second.power.empty() && argv.size() == 5 && argv[3] == "set_power" &&
	    (argv[4] == "on" || argv[4] == "off")) {
		it->second.power = argv[4];
		return 0;
	}
	err += "qz-interface-mgmt: " + kind + " " + name + ": bad command\n";
	return 2;
}

int Board::tool_systemctl(const Argv& argv, std::string& out, std::string& err)
{
	// A timer that came due while nothing ran its command here fired and
	// its service ended: dead, and unloaded under --collect.
	for (auto it = timers.begin(); it != timers.end();)
		it = it->second.due <= now && !it->second.running ? timers.erase(it) : std::next(it);

	// Options may stand anywhere after the command's name, as getopt
	// permutes them; one systemctl does not know is refused before anything.
	static const std::set<std::string> KNOWN = {"--quiet", "--no-block", "--job-mode=fail", "--job-mode=replace",
		"--job-mode=replace-irreversibly", "--job-mode=ignore-dependencies", "--job-mode=ignore-requirements",
		"--job-mode=flush", "--job-mode=triggering"};
	Argv words;
	bool quiet = false;
	std::vector<std::string> properties;  // of --property=A,B
	for (size_t i = 1; i < argv.size(); i++) {
		if (!argv[i].starts_with('-')) {
			words.push_back(argv[i]);
			continue;
		}
		if (argv[i].starts_with("--property=")) {
			for (const std::string& name : words_of(argv[i].substr(11), ","))
				properties.push_back(name);
			continue;
		}
		if (!KNOWN.count(argv[i])) {
			err += "systemctl: unrecognized option '" + argv[i] + "'\n";
			return 1;
		}
		quiet = quiet || argv[i] == "--quiet";
	}

	if (words.size() >= 2 && words[0] == "is-active") {
		// One line per unit named, in order ("inactive" for one systemd
		// does not know); 0 only when every one is active.
		int status = 0;
		for (size_t i = 1; i < words.size(); i++) {
			auto unit = units.find(words[i]);
			const bool active = timers.count(words[i]) || (unit != units.end() && unit->second);
			if (!quiet)
				out += active ? "active\n" : "inactive\n";
			if (!active)
				status = 3;
		}
		return status;
	}
	if (words.size() >= 2 && words[0] == "show") {
		// Each unit's properties in the order the bus lists them (LoadState
		// before ActiveState), whatever order --property gave; a blank line
		// between units.  A unit systemd has no file for is "not-found",
		// and the command still succeeds.
		for (size_t i = 1; i < words.size(); i++) {
			auto unit = units.find(words[i]);
			const bool timer = timers.count(words[i]) != 0;
			const bool known = timer || unit != units.end();
			const bool active = timer || (known && unit->second);
			const std::pair<std::string, std::string> shown[] = {
				{"Id", words[i]},
				{"LoadState", known ? "loaded" : "not-found"},
				{"ActiveState", active ? "active" : "inactive"},
			};
			if (i > 1)
				out += "\n";
			for (const auto& [name, value] : shown)
				if (properties.empty() || std::find(properties.begin(), properties.end(), name) != properties.end())
					out.append(name).append("=").append(value).append("\n");
		}
		return 0;
	}
	if (words.empty() || (words[0] != "stop" && words[0] != "start")) {
		err += "systemctl: unsupported command\n";
		return 1;
	}
	if (words.size() == 1) {
		err += "Too few arguments.\n";
		return 1;
	}
	// Every unit named is switched; one that systemd cannot have is
	// reported and fails the command without holding up the others.  Start
	// looks for the unit's file ("not found"); stop only acts on a unit
	// that is loaded ("not loaded").
	int status = 0;
	for (size_t i = 1; i < words.size(); i++) {
		const std::string& unit = words[i];
		if (words[0] == "stop" && timers.erase(unit))
			continue;
		auto it = units.find(unit);
		if (it == units.end()) {
			err.append("Failed to ").append(words[0]).append(" ").append(unit);
			err.append(": Unit ").append(unit).append(words[0] == "stop" ? " not loaded.\n" : " not found.\n");
			status = 5;
			continue;
		}
		it->second = words[0] == "start";
	}
	return status;
}

std::vector<std::string> Board::fire_due_timers()
{
	std::vector<std::string> fired;
	for (auto& [name, timer] : timers)
		if (timer.due <= now && !timer.running) {
			timer.running = true;
			fired.push_back(name);
		}
	return fired;
}

void Board::timer_service_ended(const std::string& timer)
{
	timers.erase(timer);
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

int Board::tool_busctl(const Argv& argv, std::string& out, std::string& err)
{
	const Argv list = {"busctl", "--json=short", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
		"org.freedesktop.login1.Manager", "ListInhibitors"};
	if (argv.size() != list.size() || !std::equal(argv.begin() + 1, argv.end(), list.begin() + 1)) {
		err += "Unknown call\n";
		return 1;
	}
	// The reply's one value, a(ssssuu): each struct as an array.
	nlohmann::json held = nlohmann::json::array();
	for (const Inhibitor& i : inhibitors)
		held.push_back({i.what, i.who, i.why, i.mode, i.uid, i.pid});
	out = nlohmann::json{{"type", "a(ssssuu)"}, {"data", nlohmann::json::array({held})}}.dump() + "\n";
	return 0;
}

int Board::tool_modprobe(const Argv& argv, std::string& err)
{
	if (argv.size() < 2) {
		err += "modprobe: ERROR: missing parameters. See -h.\n";
		return 1;
	}
	// Words after the module's name are its parameters.
	if (!modules.count(argv[1])) {
		err += "modprobe: FATAL: Module " + argv[1] + " not found in directory /lib/modules/" + KERNEL_RELEASE + "\n";
		return 1;
	}
	if (auto dep = MODULE_DEPENDS.find(argv[1]); dep != MODULE_DEPENDS.end())
		set_module(dep->second, true);
	set_module(argv[1], true);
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
	set_module(argv[1], false);
	return 0;
}

void Board::set_module(const std::string& name, bool loaded)
{
	bool& is_loaded = modules[name];
	if (is_loaded == loaded)
		return;
	is_loaded = loaded;
	auto devs = MODULE_NETDEVS.find(name);
	if (devs == MODULE_NETDEVS.end())
		return;
	for (const std::string& dev : devs->second) {
		if (loaded) {
			netdevs[dev] = NetDev{};
			netdevs[dev].flags = NETDEV_REGISTERED_FLAGS;
		} else
			netdevs.erase(dev);
	}
}

int Board::failed_run(const Argv& argv)
{
	note("run " + command_text(argv));
	return 1 << 8;
}

int Board::run(const Argv& argv, Output output)
{
	if (argv.empty()) {
		errno = EINVAL;
		return -1;
	}
	std::string o, e;
	const int status = step([&] { return exec(argv, o, e); }, [&] { return failed_run(argv); });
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
	const int status = step([&] { return exec(argv, o, e); }, [&] { return failed_run(argv); });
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

}  // namespace qz::sim
