// SPDX-License-Identifier: Apache-2.0
// The programs the simulated board runs: kmod's tools, systemctl and the
// wake-up timer, the lookup in PATH, the interface tool and pipes.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rows.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

TEST_F(BoardStateTest, ProgramsAreFoundOnThePathAndRunByName)
{
	EXPECT_EQ(1 << 8, board.run({"rmmod", "mlan"}, Output::discard));
	EXPECT_EQ("", err());  // discarded: the module is in use by moal
	EXPECT_TRUE(board.modules["mlan"]);
}

// kmod's modprobe and rmmod: their words and exit status, and the modules
// loaded afterwards.
struct ModuleCase {
	const char* name;
	std::function<void(Board&)> setup;
	Argv argv;
	int status;
	std::string err;
	std::string loaded_after;  // the loaded modules, in name order
};

void PrintTo(const ModuleCase& c, std::ostream* os)
{
	*os << c.name;
}

std::string loaded_modules(const Board& board)
{
	std::string loaded;
	for (const auto& [name, is_loaded] : board.modules)
		if (is_loaded)
			loaded += (loaded.empty() ? "" : " ") + name;
	return loaded;
}

void wifi_modules_out(Board& b)
{
	b.set_module("moal", false);
	b.set_module("mlan", false);
}

class ModuleTest : public BoardStateTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleTest, ModuleToolsAnswerAsKmodDoes)
{
	const ModuleCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	EXPECT_EQ(c.status, board.run(c.argv, Output::inherit));
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.loaded_after, loaded_modules(board));
}

INSTANTIATE_TEST_SUITE_P(Kmod, ModuleTest,
	::testing::Values(ModuleCase{"ModprobeLoaded", nullptr, {"modprobe", "sa2ul"}, 0, "", "mlan moal sa2ul"},
		ModuleCase{"ModprobeLoadsWhatItNeeds", wifi_modules_out, {"modprobe", "moal"}, 0, "", "mlan moal sa2ul"},
		ModuleCase{"ModprobeWithParameters", wifi_modules_out, {"modprobe", "mlan", "debug=1"}, 0, "",
			"mlan sa2ul"},
		ModuleCase{"ModprobeUnknown", nullptr, {"modprobe", "nosuchmodule"}, 1 << 8,
			"modprobe: FATAL: Module nosuchmodule not found in directory /lib/modules/6.1.0-58-arm64\n",
			"mlan moal sa2ul"},
		ModuleCase{"ModprobeNoName", nullptr, {"modprobe"}, 1 << 8, "modprobe: ERROR: missing parameters. See -h.\n",
			"mlan moal sa2ul"},
		ModuleCase{"Rmmod", nullptr, {"rmmod", "sa2ul"}, 0, "", "mlan moal"},
		ModuleCase{"RmmodNotLoaded", wifi_modules_out, {"rmmod", "moal"}, 1 << 8,
			"rmmod: ERROR: Module moal is not currently loaded\n", "sa2ul"},
		ModuleCase{"RmmodUnknown", nullptr, {"rmmod", "nosuchmodule"}, 1 << 8,
			"rmmod: ERROR: Module nosuchmodule is not currently loaded\n", "mlan moal sa2ul"},
		ModuleCase{"RmmodInUse", nullptr, {"rmmod", "mlan"}, 1 << 8, "rmmod: ERROR: Module mlan is in use by: moal\n",
			"mlan moal sa2ul"}),
	RowName());

// moal registers the WiFi interfaces as it loads and unregisters them as it
// goes: meanwhile an interface ioctl on one is refused with ENODEV, and a
// load brings them back down.  A row runs its programs in order and reads
// the three interfaces' flags.
struct WifiIfaceCase {
	const char* name;
	std::vector<Argv> programs;  // each must succeed
	std::string flags;           // "mlan0 ... p2p0 ... uap0 ...": flags in hex, or the error
};

void PrintTo(const WifiIfaceCase& c, std::ostream* os)
{
	*os << c.name;
}

class WifiIfaceTest : public BoardStateTest, public ::testing::WithParamInterface<WifiIfaceCase> {};

TEST_P(WifiIfaceTest, WifiInterfacesExistOnlyWhileMoalIsLoaded)
{
	const WifiIfaceCase& c = GetParam();
	for (const Argv& program : c.programs)
		ASSERT_EQ(0, board.run(program, Output::inherit)) << command_text(program) << ": " << err();
	const int sock = board.socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(sock, 0);
	std::string flags;
	for (const char* iface : {"mlan0", "p2p0", "uap0"}) {
		ifreq ifr{};
		snprintf(ifr.ifr_name, IFNAMSIZ, "%s", iface);
		errno = 0;
		char text[32];
		if (board.ioctl(sock, SIOCGIFFLAGS, &ifr) == 0)
			snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(static_cast<uint16_t>(ifr.ifr_flags)));
		else
			snprintf(text, sizeof text, "%s", strerrorname_np(errno));
		flags += (flags.empty() ? "" : " ") + std::string(iface) + " " + text;
		// Setting the flags of an absent interface fails the same way.
		if (errno == ENODEV) {
			ifr.ifr_flags = IFF_UP;
			EXPECT_EQ(-1, board.ioctl(sock, SIOCSIFFLAGS, &ifr)) << iface;
			EXPECT_EQ(ENODEV, errno) << iface;
		}
	}
	board.close(sock);
	EXPECT_EQ(c.flags, flags);
	EXPECT_TRUE(board.netdevs.count("eth0"));  // no other interface is touched
}

const Argv RMMOD_MOAL = {"rmmod", "moal"}, RMMOD_MLAN = {"rmmod", "mlan"};
const Argv MODPROBE_MOAL = {"modprobe", "moal"}, MODPROBE_MLAN = {"modprobe", "mlan"};

INSTANTIATE_TEST_SUITE_P(Moal, WifiIfaceTest,
	::testing::Values(WifiIfaceCase{"StockBoardUp", {}, "mlan0 0x1043 p2p0 0x1043 uap0 0x1043"},
		WifiIfaceCase{"GoneWithMoal", {RMMOD_MOAL}, "mlan0 ENODEV p2p0 ENODEV uap0 ENODEV"},
		WifiIfaceCase{"MlanAloneMakesNone", {RMMOD_MOAL, RMMOD_MLAN, MODPROBE_MLAN},
			"mlan0 ENODEV p2p0 ENODEV uap0 ENODEV"},
		WifiIfaceCase{"BackDownWithMoal", {RMMOD_MOAL, RMMOD_MLAN, MODPROBE_MOAL},
			"mlan0 0x1002 p2p0 0x1002 uap0 0x1002"},
		// modprobe of a loaded module does nothing: the interfaces stay up.
		WifiIfaceCase{"ModprobeOfLoadedMoalKeepsThem", {MODPROBE_MOAL}, "mlan0 0x1043 p2p0 0x1043 uap0 0x1043"}),
	RowName());

// systemctl as systemd 252 answers it: start looks a unit up by its file
// ("not found"), stop acts only on a loaded unit ("not loaded"); both exit 5
// and go on with the other units named.
struct SystemctlCase {
	const char* name;
	std::function<void(Board&)> setup;
	Argv argv;
	int status;
	std::string err;
	std::map<std::string, bool> units_after;
};

void PrintTo(const SystemctlCase& c, std::ostream* os)
{
	*os << c.name;
}

class SystemctlTest : public BoardStateTest, public ::testing::WithParamInterface<SystemctlCase> {};

TEST_P(SystemctlTest, SystemctlAnswersAsSystemdDoes)
{
	const SystemctlCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	EXPECT_EQ(c.status, board.run(c.argv, Output::inherit));
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.units_after, board.units);
}

const std::string WAKEUP_TIMER = "qz-pwr-wakeup.timer";
const std::map<std::string, bool> STOCK_UNITS = {{"ModemManager.service", true}, {"avahi-daemon.service", true}};

void pending_timer(Board& b)
{
	b.timers[WAKEUP_TIMER] = {b.now + 600, "qz-pwr-mgmt set -m active"};
}

INSTANTIATE_TEST_SUITE_P(Units, SystemctlTest,
	::testing::Values(
		SystemctlCase{"StopUnknownService", nullptr, {"systemctl", "stop", "nosuch.service"}, 5 << 8,
			"Failed to stop nosuch.service: Unit nosuch.service not loaded.\n", STOCK_UNITS},
		SystemctlCase{"StartUnknownService", nullptr, {"systemctl", "start", "nosuch.service"}, 5 << 8,
			"Failed to start nosuch.service: Unit nosuch.service not found.\n", STOCK_UNITS},
		SystemctlCase{"StopTimerNotLoaded", nullptr, {"systemctl", "stop", WAKEUP_TIMER}, 5 << 8,
			"Failed to stop qz-pwr-wakeup.timer: Unit qz-pwr-wakeup.timer not loaded.\n", STOCK_UNITS},
		SystemctlCase{"StopLoadedTimer", pending_timer, {"systemctl", "stop", WAKEUP_TIMER}, 0, "", STOCK_UNITS},
		SystemctlCase{"StopTimerIgnoringItsOrdering", pending_timer,
			{"systemctl", "stop", "--job-mode=ignore-dependencies", WAKEUP_TIMER}, 0, "", STOCK_UNITS},
		SystemctlCase{"UnknownOptionSwitchesNothing", nullptr,
			{"systemctl", "stop", "--frobnicate", "avahi-daemon.service"}, 1 << 8,
			"systemctl: unrecognized option '--frobnicate'\n", STOCK_UNITS},
		SystemctlCase{"StopInactiveUnit", [](Board& b) { b.units["avahi-daemon.service"] = false; },
			{"systemctl", "stop", "avahi-daemon.service"}, 0, "",
			{{"ModemManager.service", true}, {"avahi-daemon.service", false}}},
		SystemctlCase{"StopUnknownAmongOthers", nullptr,
			{"systemctl", "stop", "nosuch.service", "avahi-daemon.service"}, 5 << 8,
			"Failed to stop nosuch.service: Unit nosuch.service not loaded.\n",
			{{"ModemManager.service", true}, {"avahi-daemon.service", false}}},
		SystemctlCase{"IsActiveOfTimerNotLoaded", nullptr, {"systemctl", "is-active", "--quiet", WAKEUP_TIMER},
			3 << 8, "", STOCK_UNITS},
		SystemctlCase{"IsActiveOfPendingTimer", pending_timer, {"systemctl", "is-active", "--quiet", WAKEUP_TIMER},
			0, "", STOCK_UNITS}),
	RowName());

// One query for several units: a line each, in order, and 0 only when all
// are active ("inactive" for a unit systemd does not know).
TEST_F(BoardStateTest, IsActiveOfSeveralUnitsPrintsALineEach)
{
	board.units["avahi-daemon.service"] = false;
	EXPECT_EQ(3 << 8, board.run({"systemctl", "is-active", "ModemManager.service", "avahi-daemon.service",
				   "nosuch.service"},
				  Output::inherit));
	EXPECT_EQ("active\ninactive\ninactive\n", out());
	board.clear_effects();
	EXPECT_EQ(0, board.run({"systemctl", "is-active", "ModemManager.service"}, Output::inherit));
	EXPECT_EQ("active\n", out());
}

// systemctl show of several units: each unit's properties in the bus's
// order whatever --property asked, a blank line between units, and a unit
// systemd has no file for "not-found", the command still succeeding.
TEST_F(BoardStateTest, ShowOfSeveralUnitsGivesEachItsProperties)
{
	board.units["avahi-daemon.service"] = false;
	pending_timer(board);
	EXPECT_EQ(0, board.run({"systemctl", "show", "--property=ActiveState,LoadState", "avahi-daemon.service",
				   "nosuch.service", WAKEUP_TIMER},
			     Output::inherit));
	EXPECT_EQ("LoadState=loaded\nActiveState=inactive\n\nLoadState=not-found\nActiveState=inactive\n\n"
		  "LoadState=loaded\nActiveState=active\n",
		out());
}

// systemd-logind's inhibitors as busctl gives them in JSON: the reply's one
// value, an array of (what, who, why, mode, uid, pid).  Any other call is
// refused.
TEST_F(BoardStateTest, BusctlListsTheInhibitorsAsLogindDoes)
{
	const Argv list = {"busctl", "--json=short", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
		"org.freedesktop.login1.Manager", "ListInhibitors"};
	EXPECT_EQ(0, board.run(list, Output::inherit));
	EXPECT_EQ("{\"data\":[[]],\"type\":\"a(ssssuu)\"}\n", out());
	board.inhibitors.push_back({"sleep", "ModemManager", "reset", "delay", 0, 728});
	board.clear_effects();
	EXPECT_EQ(0, board.run(list, Output::inherit));
	EXPECT_EQ("{\"data\":[[[\"sleep\",\"ModemManager\",\"reset\",\"delay\",0,728]]],\"type\":\"a(ssssuu)\"}\n", out());
	Argv other = list;
	other.back() = "Inhibit";
	EXPECT_EQ(1 << 8, board.run(other, Output::inherit));
}

// systemd's side of the wake-up timer.  While its service runs the command
// the timer stays loaded and active (running), so the run that ends
// Conservation finds it and stops it, which unloads it under --collect.
TEST_F(BoardStateTest, TheTimersOwnRunFindsItActiveAndStopsIt)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(std::vector<std::string>{}, board.fire_due_timers());  // not due yet
	board.now += 600;
	EXPECT_EQ(std::vector<std::string>{WAKEUP_TIMER}, board.fire_due_timers());
	EXPECT_EQ(std::vector<std::string>{}, board.fire_due_timers());  // its service runs once

	board.clear_effects();
	EXPECT_EQ(0, run({"set", "-m", "active"}));
	EXPECT_EQ("", err());  // the stop succeeded: no "Failed to stop"
	EXPECT_EQ(Lines{"run systemctl is-active --quiet qz-pwr-wakeup.timer"}, effects("run systemctl is-active"));
	EXPECT_EQ(Lines{"run systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer"}, effects("run systemctl stop"));
	EXPECT_EQ(0U, board.timers.count(WAKEUP_TIMER));
	board.timer_service_ended(WAKEUP_TIMER);
	EXPECT_EQ(0U, board.timers.count(WAKEUP_TIMER));
}

// A timer its command did not stop stays active until the service ends;
// then it elapsed for good (systemd-run's timers do not remain after
// elapsing) and --collect unloads it: is-active answers 3, stop "not
// loaded", and the name is free for a new timer.
TEST_F(BoardStateTest, ATimerItsRunLeavesIsUnloadedWhenTheServiceEnds)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	board.fail_command("systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer", 1);
	board.now += 600;
	ASSERT_EQ(std::vector<std::string>{WAKEUP_TIMER}, board.fire_due_timers());

	EXPECT_EQ(255, run({"set", "-m", "active"}));
	board.command_status.clear();
	EXPECT_EQ(0, board.run({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}, Output::inherit));

	board.timer_service_ended(WAKEUP_TIMER);
	EXPECT_EQ(0U, board.timers.count(WAKEUP_TIMER));
	board.clear_effects();
	EXPECT_EQ(3 << 8, board.run({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}, Output::inherit));
	EXPECT_EQ(5 << 8, board.run({"systemctl", "stop", WAKEUP_TIMER}, Output::inherit));
	EXPECT_EQ("Failed to stop qz-pwr-wakeup.timer: Unit qz-pwr-wakeup.timer not loaded.\n", err());
	EXPECT_EQ(0, board.run({"systemd-run", "--unit=qz-pwr-wakeup", "--quiet", "--collect", "--on-active=60",
				     "qz-pwr-mgmt", "set", "-m", "active"},
			     Output::inherit));
	EXPECT_EQ(board.now + 60, board.timers.at(WAKEUP_TIMER).due);
}

// The board finds programs as the real platform does: PATH, then the system
// directories PATH lacks; a program that cannot run leaves the utility's own
// line, which no redirection of the program's output hides, and status 127.
struct LookupCase {
	const char* name;
	std::function<void(Board&)> setup;
	Argv argv;
	int status;
	std::string err;
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
	*os << c.name;
}

class LookupTest : public BoardStateTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, RunsWhatTheRealPlatformWouldRun)
{
	const LookupCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	for (Output output : {Output::inherit, Output::discard}) {
		board.clear_effects();
		EXPECT_EQ(c.status, board.run(c.argv, output));
		EXPECT_EQ(c.err, err());
		EXPECT_EQ(Lines{"run " + command_text(c.argv)}, board.journal);
	}
	board.clear_effects();
	FILE* pipe = board.popen(c.argv, true);
	ASSERT_NE(nullptr, pipe);
	EXPECT_EQ(nullptr, std::fgets(std::array<char, 64>().data(), 64, pipe));
	EXPECT_EQ(c.status, board.pclose(pipe));
	EXPECT_EQ(c.err, err());
}

const std::string NOT_FOUND = "qz-pwr-mgmt: cannot run %s: No such file or directory\n";
const std::string REFUSED = "qz-pwr-mgmt: cannot run %s: Permission denied\n";

std::string line_for(const std::string& format, const std::string& program)
{
	return format.substr(0, format.find("%s")) + program + format.substr(format.find("%s") + 2);
}

INSTANTIATE_TEST_SUITE_P(Table, LookupTest,
	::testing::Values(
		LookupCase{"RootsPath", nullptr, {"systemctl", "start", "avahi-daemon.service"}, 0, ""},
		// cron's PATH: the module tools are still found in /usr/sbin.
		LookupCase{"CronPathFindsSbin", [](Board& b) { b.path_env = "/usr/bin:/bin"; }, {"modprobe", "sa2ul"}, 0,
			""},
		LookupCase{"UnsetPath", [](Board& b) { b.path_env = std::nullopt; }, {"modprobe", "sa2ul"}, 0, ""},
		LookupCase{"NotExecutablePassedOver",
			[](Board& b) {
				b.files["/usr/sbin/modprobe"].executable = false;
				b.put_file("/sbin/modprobe", "", true);
			},
			{"modprobe", "sa2ul"}, 0, ""},
		LookupCase{"NotFound", nullptr, {"no-such-tool"}, 127 << 8, line_for(NOT_FOUND, "no-such-tool")},
		LookupCase{"OnlyInADirectoryOffThePath",
			[](Board& b) {
				b.path_env = "/usr/bin";
				b.put_file("/opt/tools/qz-led", "", true);
			},
			{"qz-led"}, 127 << 8, line_for(NOT_FOUND, "qz-led")},
		LookupCase{"NotExecutable", [](Board& b) { b.files["/usr/sbin/rmmod"].executable = false; },
			{"rmmod", "moal"}, 127 << 8, line_for(REFUSED, "rmmod")},
		LookupCase{"AbsentByPath", nullptr, {"/usr/sbin/insmod"}, 127 << 8, line_for(NOT_FOUND, "/usr/sbin/insmod")},
		LookupCase{"NotExecutableByPath", [](Board& b) { b.files["/usr/bin/qz-ver"].executable = false; },
			{"/usr/bin/qz-ver", "-s"}, 127 << 8, line_for(REFUSED, "/usr/bin/qz-ver")}),
	[](const auto& row) { return std::string(row.param.name); });

TEST_F(BoardStateTest, ProgramsWithoutArgumentsAreNotStarted)
{
	errno = 0;
	EXPECT_EQ(-1, board.run({}, Output::inherit));
	EXPECT_EQ(EINVAL, errno);
	errno = 0;
	EXPECT_EQ(nullptr, board.popen({}, false));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(Lines{}, board.journal);
}

// The interface tool powers only the devices it powers, and only on or off;
// anything else is a bad command that changes nothing.
TEST_F(BoardStateTest, TheInterfaceToolPowersOnlyWhatItPowers)
{
	struct Row {
		Argv argv;
		int status;
		std::string err;
		std::string cellular_after;
	};
	const BoardState stock = board.state();
	for (const Row& row : {
		     Row{{"qz-interface-mgmt", "cellular", "Cellular1", "set_power", "off"}, 0, "", "off"},
		     Row{{"qz-interface-mgmt", "cellular", "Cellular1", "set_power", "low"}, 2 << 8,
			     "qz-interface-mgmt: cellular Cellular1: bad command\n", "on"},
		     Row{{"qz-interface-mgmt", "ethernet", "LAN1", "set_power", "off"}, 2 << 8,
			     "qz-interface-mgmt: ethernet LAN1: bad command\n", "on"},
	     }) {
		board.state() = stock;
		board.clear_effects();
		EXPECT_EQ(row.status, board.run(row.argv, Output::inherit)) << row.argv[1];
		EXPECT_EQ(row.err, err());
		EXPECT_EQ(row.cellular_after, board.devices.at("cellular Cellular1").power);
		EXPECT_EQ(stock.devices.at("ethernet LAN1"), board.devices.at("ethernet LAN1"));
	}
}

// A program writes its output line by line; closing its pipe before the
// last line was read kills it at its next write, as SIGPIPE does on a board.
TEST_F(BoardStateTest, APipeClosedBeforeItsEndKillsItsProgram)
{
	const Argv argv = {"qz-interface-mgmt", "ethernet", "LAN1"};
	char line[PWR_BUF];

	FILE* early = board.popen(argv, false);
	ASSERT_NE(nullptr, early);
	ASSERT_NE(nullptr, std::fgets(line, sizeof line, early));
	EXPECT_STREQ("NAME=LAN1\n", line);
	const int killed = board.pclose(early);
	EXPECT_TRUE(WIFSIGNALED(killed)) << killed;
	EXPECT_EQ(SIGPIPE, WTERMSIG(killed));

	FILE* drained = board.popen(argv, false);
	ASSERT_NE(nullptr, drained);
	while (std::fgets(line, sizeof line, drained)) {
	}
	EXPECT_EQ(0, board.pclose(drained));
}

}  // namespace
}  // namespace qz::sim
