// SPDX-License-Identifier: Apache-2.0
// The HV-7210E's eight board hooks and the GPIO, bind and unbind steps they
// are made of, on the simulated board: results, messages, ordered effects.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "journal.h"
#include "peripherals_fixture.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

// The simulated board shows a binding the way sysfs does, as an entry named after the device
// inside the driver's directory. Removing that entry in a setup is therefore the same as
// unbinding, without a journal line.
bool bound(const Board& b, const std::string& driver, const std::string& device)
{
	return b.dirs.count(driver + "/" + device) != 0;
}

// Takes a directory and everything under it off the board.
void remove_tree(Board& b, const std::string& dir)
{
	// erase() returns the next iterator, which is why the loop header has no increment. Comparing
	// one character more than dir, with the slash, keeps neighbours with a longer name: removing
	// ".../gpio45" would leave ".../gpio454/value" in place.
	for (auto it = b.files.begin(); it != b.files.end();)
		it = it->first.compare(0, dir.size() + 1, dir + "/") == 0 ? b.files.erase(it) : std::next(it);
	// Unlike the files, the directory set can hold dir itself, so an exact match is dropped as
	// well.
	for (auto it = b.dirs.begin(); it != b.dirs.end();)
		it = (*it == dir || it->compare(0, dir.size() + 1, dir + "/") == 0) ? b.dirs.erase(it) : std::next(it);
}

// The board as the off hooks leave it.
void gpio_low(Board& b, int gpio)
{
	// Sets the level directly, so nothing enters the journal. The [] operator creates a missing
	// entry, so a setup that wants the GPIO unexported must call remove_tree() after this and not
	// before.
	b.files[GPIO + "/gpio" + std::to_string(gpio) + "/value"].data = "0\n";
}
// Starting point for the power-on rows: both GPIOs low, the WiFi host unbound and both modules
// out. The SD host, fa00000.mmc, shares the driver and stays bound.
void wifi_is_off(Board& b)
{
	gpio_low(b, 322);
	gpio_low(b, 323);
	b.dirs.erase(MMC + "/fa20000.mmc");
	b.set_module("moal", false);
	b.set_module("mlan", false);
}
// Starting point for the USB power-on rows. The three GPIOs stay exported, so a row that expects
// an export has to remove the directory itself.
void usb_is_off(Board& b)
{
	for (int gpio : {454, 457, 364})
		gpio_low(b, gpio);
}

// ---- the board hooks

struct HookCase {
	const char* name;
	// Changes the board before the hook runs, either to bring it into a state or to plant one
	// failure.
	std::function<void(Board&)> setup;
	// Holds the hook under test; a plain function without arguments fits as it is.
	std::function<int()> call;
	// Zero, or in nearly every failing row a negative errno value. Commands that fail give -EIO
	// whatever their exit status, and a link that cannot be taken down gives -1.
	int result;
	std::string out;
	std::string err;
	// The complete list of effects in order, pauses included. A step too many, too few or out of
	// place fails the row, and an empty list means the hook left no trace.
	Lines journal;
	// Looks at the board's final state, where the journal alone does not show it. The default does
	// nothing, so a row may leave this out.
	std::function<void(const Board&)> check = [](const Board&) {};
};

void PrintTo(const HookCase& c, std::ostream* os)
{
	*os << c.name;
}

// One test body serves all the hooks. The suites below instantiate it under their own prefixes, so
// a row name has to be unique only within its suite.
class HookTest : public PeripheralsTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookTest, ResultMessagesAndEffects)
{
	const HookCase& c = GetParam();
	// The setup must come first, since the hook decides by the board's present state which steps
	// are still needed.
	c.setup(board);
	EXPECT_EQ(c.result, c.call());
	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.journal, journal());
	c.check(board);
	// Holds for failing rows as well: a hook that returns early must still close the files and
	// sockets it opened.
	EXPECT_EQ(Lines{}, board.open_handles());
}

// ---- gpio_set_output, driver_bind, driver_unbind, through the hooks that
// use them (the hook rows below show the rest)

const std::string EXPORT = GPIO + "/export";

void usb_is_off_and_unexported(Board& b)
{
	// The order matters: usb_is_off() writes the value of GPIO 454 through the [] operator and
	// would bring the file back if the tree were removed first.
	usb_is_off(b);
	remove_tree(b, GPIO + "/gpio454");
}

// Writing a number to export makes the GPIO's directory appear, after which its direction can be
// set. A refused export or a missing direction file ends the hook with that error, and the
// remaining GPIOs are not touched.
INSTANTIATE_TEST_SUITE_P(Gpio, HookTest,
	::testing::Values(
		// Exported first, then its direction at once: no pause between.
		HookCase{"NotExported", usb_is_off_and_unexported, usb_power_on, 0, "", "",
			{"write " + EXPORT + " \"454\\n\"", direction(454, "high"), "usleep 800", direction(457, "high"),
				direction(364, "high")},
			[](const Board& b) {
				// One write of "high" to direction does two things: the GPIO becomes an output and
				// its level goes to 1. That is why the direction reads back as "out" although
				// "high" was written.
				EXPECT_EQ("1\n", gpio_value(b, 454));
				EXPECT_EQ("out\n", b.read(GPIO + "/gpio454/direction"));
			}},
		HookCase{"ExportRefused",
			[](Board& b) {
				usb_is_off_and_unexported(b);
				// The export file still opens and the write is what fails, so the refused write is
				// in the journal. A failed open, as with a missing direction file, leaves no
				// entry.
				b.files[EXPORT].write_errno = EINVAL;
			},
			usb_power_on, -EINVAL, "", path_error("write error", EXPORT, "Invalid argument"), {"write " + EXPORT + " \"454\\n\" refused: Invalid argument"}},
		HookCase{"DirectionMissing",
			[](Board& b) {
				usb_is_off(b);
				// The directory gpio454 stays, so the GPIO counts as exported and no export is
				// tried; the hook fails at the open.
				b.remove_file(GPIO + "/gpio454/direction");
			},
			usb_power_on, -ENOENT, "", path_error("ERR: cannot open", GPIO + "/gpio454/direction", "No such file or directory"), {}}),
	[](const auto& row) { return std::string(row.param.name); });

// A missing driver is an error when binding, but not when unbinding. A device the driver does not
// know is reported with the kernel's own answer, -ENODEV.
INSTANTIATE_TEST_SUITE_P(Driver, HookTest,
	::testing::Values(
		HookCase{"BindUnknownDevice",
			[](Board& b) {
				// The binding has to go too, because a host that is already bound is not written
				// to bind again and the missing device would never be noticed.
				b.dirs.erase(MMC + "/fa00000.mmc");
				b.platform_devices.erase("fa00000.mmc");
			},
			sd_host_attach, -ENODEV, "", path_error("write error", MMC + "/bind", "No such device"), {bind_write(MMC, "fa00000.mmc") + " refused: No such device"}},
		HookCase{"BindNoDriver",
			[](Board& b) {
				// With the module out, the journal shows that it is loaded before the missing
				// driver is found, and that it is not taken out again after the failure.
				b.modules["sa2ul"] = false;
				remove_tree(b, QSPI);
			},
			qspi_attach, -ENOENT, "", path_error("ERR: cannot open", QSPI + "/bind", "No such file or directory"), {"run modprobe sa2ul"}},
		// A driver that is gone holds no device: nothing to unbind.
		HookCase{"UnbindNoDriver", [](Board& b) { remove_tree(b, QSPI); }, qspi_detach, 0, "", "",
			{"run rmmod sa2ul"}}),
	[](const auto& row) { return std::string(row.param.name); });

// ---- qspi_attach, qspi_detach

void qspi_is_off(Board& b)
{
	// Both parts are needed for a full attach. On the stock board, with the module loaded and the
	// controller bound, qspi_attach has nothing to do and its journal is empty.
	b.modules["sa2ul"] = false;
	b.dirs.erase(QSPI + "/fc40000.spi");
}

// The module comes first in both directions: rmmod before unbind, modprobe before bind. When the
// unbind is refused the module stays out, as a failed detach is not rolled back.
INSTANTIATE_TEST_SUITE_P(Qspi, HookTest,
	::testing::Values(
		HookCase{"Detach", STOCK, qspi_detach, 0, "", "", {"run rmmod sa2ul", unbind_write(QSPI, "fc40000.spi")},
			[](const Board& b) {
				EXPECT_FALSE(b.modules.at("sa2ul"));
				EXPECT_FALSE(bound(b, QSPI, "fc40000.spi"));
			}},
		// Steps safe to repeat: a module not loaded is removed already, a
		// bound controller needs no bind.
		HookCase{"DetachModuleNotLoaded", [](Board& b) { b.modules["sa2ul"] = false; }, qspi_detach, 0, "", "",
			{unbind_write(QSPI, "fc40000.spi")}, [](const Board& b) { EXPECT_FALSE(bound(b, QSPI, "fc40000.spi")); }},
		HookCase{"DetachUnbindRefused", [](Board& b) { b.files[QSPI + "/unbind"].write_errno = EBUSY; },
			qspi_detach, -EBUSY, "", path_error("write error", QSPI + "/unbind", "Device or resource busy"),
			{"run rmmod sa2ul", unbind_write(QSPI, "fc40000.spi") + " refused: Device or resource busy"}},
		HookCase{"Attach", qspi_is_off, qspi_attach, 0, "", "", {"run modprobe sa2ul", bind_write(QSPI, "fc40000.spi")},
			[](const Board& b) {
				// The module and the binding are checked separately, since each step can be
				// skipped by itself when its part is already done.
				EXPECT_TRUE(b.modules.at("sa2ul"));
				EXPECT_TRUE(bound(b, QSPI, "fc40000.spi"));
			}},
		HookCase{"AttachModprobeFails",
			[](Board& b) {
				// A failing modprobe ends the attach: the controller is not bound, and the exit
				// status 1 becomes -EIO.
				qspi_is_off(b);
				b.fail_command("modprobe sa2ul", 1);
			},
			qspi_attach, -EIO, "", "Failed to probe sa2ul module.\n", {"run modprobe sa2ul"},
			[](const Board& b) { EXPECT_FALSE(bound(b, QSPI, "fc40000.spi")); }},
		HookCase{"AttachModuleUnknown", [](Board& b) {
				qspi_is_off(b);
				// Erasing the entry differs from setting it to false. False is a module that
				// exists but is not loaded, while an erased one is unknown to modprobe, which then
				// prints its own message before the hook's.
				b.modules.erase("sa2ul");
			}, qspi_attach,
			-EIO, "", "modprobe: FATAL: Module sa2ul not found in directory /lib/modules/6.1.0-58-arm64\n"
			"Failed to probe sa2ul module.\n",
			{"run modprobe sa2ul"}},
		HookCase{"AttachAlreadyBound", STOCK, qspi_attach, 0, "", "", {}}),
	[](const auto& row) { return std::string(row.param.name); });

// ---- wifi_power_on, wifi_power_off

void expect_wifi_off(const Board& b)
{
	// Leaves the host's binding out on purpose of reuse: rows in which the unbind fails share this
	// check, and there the host is still bound while GPIOs and modules are off.
	EXPECT_EQ("0\n", gpio_value(b, 322));
	EXPECT_EQ("0\n", gpio_value(b, 323));
	EXPECT_FALSE(b.modules.at("moal"));
	EXPECT_FALSE(b.modules.at("mlan"));
}

// Power-on goes GPIO 322, GPIO 323, host bind, mlan, moal, with a pause of 10000 microseconds
// between steps. The first failure ends the sequence and is the result; whatever was switched on
// before it stays on.
INSTANTIATE_TEST_SUITE_P(WifiOn, HookTest,
	::testing::Values(
		HookCase{"PowerOn", wifi_is_off, wifi_power_on, 0, "", "", WIFI_HOOK_ON,
			[](const Board& b) {
				EXPECT_EQ("1\n", gpio_value(b, 322));
				EXPECT_EQ("1\n", gpio_value(b, 323));
				EXPECT_TRUE(bound(b, MMC, "fa20000.mmc"));
				EXPECT_TRUE(b.modules.at("mlan"));
				EXPECT_TRUE(b.modules.at("moal"));
			}},
		HookCase{"FirstGpioCannotBeExported",
			[](Board& b) {
				wifi_is_off(b);
				// Comes after wifi_is_off(), which would otherwise create the value file again.
				// GPIO 323 is still exported but is not reached.
				remove_tree(b, GPIO + "/gpio322");
				b.files[EXPORT].open_errno = EACCES;
			},
			wifi_power_on, -EACCES, "", path_error("ERR: cannot export GPIO 322", EXPORT, "Permission denied"), {}},
		HookCase{"SecondGpioRefused",
			[](Board& b) {
				wifi_is_off(b);
				// GPIO 322 is high by the time this write is refused, and it stays so; the host is
				// not bound and no module is loaded.
				b.files[GPIO + "/gpio323/direction"].write_errno = EIO;
			},
			wifi_power_on, -EIO, "", path_error("write error", GPIO + "/gpio323/direction", "Input/output error"),
			{direction(322, "high"), "usleep 10000", direction(323, "high") + " refused: Input/output error"}},
		// Nothing is undone: a host that stays bound stops the sequence.
		HookCase{"HostAlreadyBound",
			[](Board& b) {
				wifi_is_off(b);
				// Puts back the binding that wifi_is_off() removed. In the expected journal the
				// two pauses in a row are those before and after the bind, which is itself left
				// out.
				b.dirs.insert(MMC + "/fa20000.mmc");
			},
			// The host still bound: the bind is done, and the modules load.
			wifi_power_on, 0, "", "",
			{direction(322, "high"), "usleep 10000", direction(323, "high"), "usleep 10000", "usleep 10000",
				"run modprobe mlan", "usleep 10000", "run modprobe moal"},
			[](const Board& b) { EXPECT_TRUE(b.modules.at("moal")); }},
		HookCase{"MlanFails",
			[](Board& b) {
				wifi_is_off(b);
				// The host is bound by then, but moal is not tried, because it depends on mlan.
				b.fail_command("modprobe mlan", 1);
			},
			wifi_power_on, -EIO, "", "Failed to load WiFi mlan module.\n",
			{direction(322, "high"), "usleep 10000", direction(323, "high"), "usleep 10000",
				bind_write(MMC, "fa20000.mmc"), "usleep 10000", "run modprobe mlan"}},
		HookCase{"MoalFailsLeavingTheRestOn",
			[](Board& b) {
				wifi_is_off(b);
				// The last step fails here, so the journal equals that of a full power-on, and the
				// checks below confirm that the earlier four steps still stand.
				b.modules.erase("moal");
			},
			wifi_power_on, -EIO, "", "modprobe: FATAL: Module moal not found in directory /lib/modules/6.1.0-58-arm64\n"
			"Failed to load WiFi moal module.\n",
			WIFI_HOOK_ON,
			[](const Board& b) {
				EXPECT_EQ("1\n", gpio_value(b, 322));
				EXPECT_EQ("1\n", gpio_value(b, 323));
				EXPECT_TRUE(bound(b, MMC, "fa20000.mmc"));
				EXPECT_TRUE(b.modules.at("mlan"));
			}}),
	[](const auto& row) { return std::string(row.param.name); });

// What wifi_power_off meets when none of the WiFi interfaces is there: an
// interface that is gone went with moal, so it is passed over in silence.
const Lines NO_WIFI_IFACES = {"ioctl SIOCGIFFLAGS mlan0 failed: No such device",
	"ioctl SIOCGIFFLAGS p2p0 failed: No such device", "ioctl SIOCGIFFLAGS uap0 failed: No such device"};

// Power-off runs the other way: the links down, moal and mlan out, the host unbound, then GPIO 323
// and GPIO 322 low. A missing socket or a link that cannot be taken down ends it at once. A module
// or host that will not go is warned about, the later steps still run, and the error becomes the
// result. A refused GPIO write ends it again.
INSTANTIATE_TEST_SUITE_P(WifiOff, HookTest,
	::testing::Values(
		HookCase{"PowerOff", STOCK, wifi_power_off, 0, "", "", WIFI_HOOK_OFF,
			[](const Board& b) {
				expect_wifi_off(b);
				EXPECT_FALSE(bound(b, MMC, "fa20000.mmc"));
				// Taken down, then gone with moal.
				for (const char* iface : {"mlan0", "p2p0", "uap0"})
					EXPECT_EQ(0U, b.netdevs.count(iface)) << iface;
				// One datagram socket serves the requests for all three interfaces; a socket for
				// each would show up as three entries.
				EXPECT_EQ(std::vector<SocketCall>{INET_DGRAM}, b.sockets);
			}},
		// An interface that is down already is written down again.
		HookCase{"InterfaceAlreadyDown", [](Board& b) { b.netdevs["p2p0"].flags = 0x1002; }, wifi_power_off, 0,
			"", "",
			cat({flags_down("mlan0"),
				{"ioctl SIOCGIFFLAGS p2p0 -> flags 0x1002", "ioctl SIOCSIFFLAGS p2p0 flags 0x1002"},
				flags_down("uap0"), WIFI_MODULES_OUT, {unbind_write(MMC, "fa20000.mmc")}, WIFI_GPIOS_LOW})},
		HookCase{"NoInterfaces",
			[](Board& b) {
				// moal stays loaded in this row, so it shows that missing interfaces do not keep
				// the modules, the host and the GPIOs from being switched off.
				for (const char* iface : {"mlan0", "p2p0", "uap0"})
					b.netdevs.erase(iface);
			},
			wifi_power_off, 0, "", "",
			cat({NO_WIFI_IFACES, WIFI_MODULES_OUT, {unbind_write(MMC, "fa20000.mmc")}, WIFI_GPIOS_LOW}),
			expect_wifi_off},
		HookCase{"OneInterfaceMissing", [](Board& b) { b.netdevs.erase("p2p0"); }, wifi_power_off, 0, "", "",
			cat({flags_down("mlan0"), {"ioctl SIOCGIFFLAGS p2p0 failed: No such device"}, flags_down("uap0"),
				WIFI_MODULES_OUT, {unbind_write(MMC, "fa20000.mmc")}, WIFI_GPIOS_LOW})},
		// Any other refusal of the reading is reported, and the rest goes on.
		HookCase{"FlagsUnreadable", [](Board& b) { b.netdevs["p2p0"].ioctl_errno[SIOCGIFFLAGS] = EIO; },
			wifi_power_off, 0, "", "Warning: failed to get p2p0 Flags: Input/output error\n",
			cat({flags_down("mlan0"), {"ioctl SIOCGIFFLAGS p2p0 failed: Input/output error"}, flags_down("uap0"),
				WIFI_MODULES_OUT, {unbind_write(MMC, "fa20000.mmc")}, WIFI_GPIOS_LOW})},
		HookCase{"LinkDownFails", [](Board& b) { b.netdevs["p2p0"].ioctl_errno[SIOCSIFFLAGS] = EPERM; },
			wifi_power_off, -1, "", "ERR: failed to bring p2p0 link down: Operation not permitted\n",
			cat({flags_down("mlan0"),
				{"ioctl SIOCGIFFLAGS p2p0 -> flags 0x1043", "ioctl SIOCSIFFLAGS p2p0 failed: Operation not permitted"}}),
			[](const Board& b) {
				// uap0 comes after p2p0, whose link could not be taken down. Its flags still hold
				// the up bit, 0x1 in 0x1043, so the hook stopped there.
				EXPECT_EQ(0x1043, b.netdevs.at("uap0").flags);
				// Removing modules starts only once the links have been dealt with, so moal is
				// still loaded after the failure.
				EXPECT_TRUE(b.modules.at("moal"));
			}},
		HookCase{"NoSocket", [](Board& b) { b.socket_errno[AF_INET] = ENFILE; }, wifi_power_off, -ENFILE, "", "", {},
			[](const Board& b) { EXPECT_TRUE(b.modules.at("moal")); }},
		// Without moal there are no WiFi interfaces to take down.
		// A module not loaded is removed already.
		HookCase{"MoalNotLoaded", [](Board& b) { b.set_module("moal", false); }, wifi_power_off, 0, "", "",
			cat({NO_WIFI_IFACES, {"usleep 10000", "run rmmod mlan", "usleep 10000"},
				{unbind_write(MMC, "fa20000.mmc")}, WIFI_GPIOS_LOW}),
			expect_wifi_off},
		// mlan cannot go while moal stays: the switch failed.
		HookCase{"MoalRefusesToGo", [](Board& b) { b.fail_command("rmmod moal", 1); }, wifi_power_off, -EIO,
			"Warning: Failed to remove WiFi moal module.\nWarning: Failed to remove WiFi mlan module.\n",
			"rmmod: ERROR: Module mlan is in use by: moal\n", WIFI_HOOK_OFF,
			[](const Board& b) {
				// rmmod mlan is tried even though moal stayed, and fails because moal uses it.
				// That accounts for two warnings, while rmmod's own complaint goes to the error
				// output.
				EXPECT_TRUE(b.modules.at("moal"));
				EXPECT_TRUE(b.modules.at("mlan"));
				// The GPIOs go low in spite of the modules that stayed; the failure shows in the
				// result, -EIO.
				EXPECT_EQ("0\n", gpio_value(b, 322));
			}},
		// A host not bound is unbound already.
		HookCase{"HostNotBound", [](Board& b) { b.dirs.erase(MMC + "/fa20000.mmc"); }, wifi_power_off, 0, "", "",
			cat({flags_down("mlan0"), flags_down("p2p0"), flags_down("uap0"), WIFI_MODULES_OUT, WIFI_GPIOS_LOW}),
			expect_wifi_off},
		// A failed unbind still lets the GPIOs go low, and is the result.
		HookCase{"UnbindRefused", [](Board& b) { b.files[MMC + "/unbind"].write_errno = EBUSY; }, wifi_power_off,
			-EBUSY, "Warning: Failed to remove WiFi MMC2 Host.\n", path_error("write error", MMC + "/unbind", "Device or resource busy"),
			cat({flags_down("mlan0"), flags_down("p2p0"), flags_down("uap0"), WIFI_MODULES_OUT,
				{unbind_write(MMC, "fa20000.mmc") + " refused: Device or resource busy"}, WIFI_GPIOS_LOW}),
			expect_wifi_off},
		HookCase{"UnbindCannotOpen", [](Board& b) { b.files[MMC + "/unbind"].open_errno = EACCES; },
			wifi_power_off, -EACCES, "Warning: Failed to remove WiFi MMC2 Host.\n",
			path_error("ERR: cannot open", MMC + "/unbind", "Permission denied"),
			cat({flags_down("mlan0"), flags_down("p2p0"), flags_down("uap0"), WIFI_MODULES_OUT, WIFI_GPIOS_LOW}),
			expect_wifi_off},
		HookCase{"SecondGpioLowFails", [](Board& b) { b.files[GPIO + "/gpio323/direction"].write_errno = EIO; },
			wifi_power_off, -EIO, "", path_error("write error", GPIO + "/gpio323/direction", "Input/output error"),
			cat({flags_down("mlan0"), flags_down("p2p0"), flags_down("uap0"), WIFI_MODULES_OUT,
				{unbind_write(MMC, "fa20000.mmc"), "usleep 10000", direction(323, "low") + " refused: Input/output error"}}),
			[](const Board& b) { EXPECT_EQ("1\n", gpio_value(b, 322)); }},
		HookCase{"FirstGpioLowFails", [](Board& b) { b.files[GPIO + "/gpio322/direction"].write_errno = EIO; },
			wifi_power_off, -EIO, "", path_error("write error", GPIO + "/gpio322/direction", "Input/output error"),
			cat({flags_down("mlan0"), flags_down("p2p0"), flags_down("uap0"), WIFI_MODULES_OUT,
				{unbind_write(MMC, "fa20000.mmc"), "usleep 10000", direction(323, "low"), "usleep 10000",
					direction(322, "low") + " refused: Input/output error"}})}),
	[](const auto& row) { return std::string(row.param.name); });

// ---- usb_power_on, usb_power_off

INSTANTIATE_TEST_SUITE_P(Usb, HookTest,
	::testing::Values(
		HookCase{"PowerOn", usb_is_off, usb_power_on, 0, "", "",
			{direction(454, "high"), "usleep 800", direction(457, "high"), direction(364, "high")},
			[](const Board& b) {
				// GPIO 454 goes high first, and 800 microseconds pass before 457 and 364 follow
				// without a pause between them.
				for (int gpio : {454, 457, 364})
					EXPECT_EQ("1\n", gpio_value(b, gpio)) << gpio;
			}},
		HookCase{"PowerOff", STOCK, usb_power_off, 0, "", "",
			{direction(364, "low"), direction(457, "low"), "usleep 800", direction(454, "low")},
			[](const Board& b) {
				// Switching off mirrors switching on: 364 and 457 go low, the pause follows, and
				// 454 is last. A refused write ends this sequence as well, so with 364 refused
				// GPIO 454 stays high.
				for (int gpio : {454, 457, 364})
					EXPECT_EQ("0\n", gpio_value(b, gpio)) << gpio;
			}},
		HookCase{"OnFirstGpioCannotBeExported",
			[](Board& b) {
				usb_is_off(b);
				// Without the directory the GPIO has to be exported, and the next line makes the
				// export file fail to open. The journal stays empty, since no write took place.
				remove_tree(b, GPIO + "/gpio454");
				b.files[EXPORT].open_errno = EACCES;
			},
			usb_power_on, -EACCES, "", path_error("ERR: cannot export GPIO 454", EXPORT, "Permission denied"), {}},
		HookCase{"OnSecondGpioRefused",
			[](Board& b) {
				usb_is_off(b);
				// The failure falls in the middle: 454 is already high and is not lowered again,
				// while 364 is never written and keeps its 0.
				b.files[GPIO + "/gpio457/direction"].write_errno = EIO;
			},
			usb_power_on, -EIO, "", path_error("write error", GPIO + "/gpio457/direction", "Input/output error"),
			{direction(454, "high"), "usleep 800", direction(457, "high") + " refused: Input/output error"},
			[](const Board& b) { EXPECT_EQ("0\n", gpio_value(b, 364)); }},
		HookCase{"OnThirdGpioRefused",
			[](Board& b) {
				usb_is_off(b);
				// The last write fails here, so both earlier GPIOs are high when the hook returns
				// -EIO. The journal ends with the refusal, which shows that nothing is rolled
				// back.
				b.files[GPIO + "/gpio364/direction"].write_errno = EIO;
			},
			usb_power_on, -EIO, "", path_error("write error", GPIO + "/gpio364/direction", "Input/output error"),
			{direction(454, "high"), "usleep 800", direction(457, "high"),
				direction(364, "high") + " refused: Input/output error"}},
		HookCase{"OffFirstGpioRefused", [](Board& b) { b.files[GPIO + "/gpio364/direction"].write_errno = EIO; },
			usb_power_off, -EIO, "", path_error("write error", GPIO + "/gpio364/direction", "Input/output error"), {direction(364, "low") + " refused: Input/output error"},
			[](const Board& b) { EXPECT_EQ("1\n", gpio_value(b, 454)); }},
		HookCase{"OffSecondGpioRefused", [](Board& b) { b.files[GPIO + "/gpio457/direction"].write_errno = EIO; },
			usb_power_off, -EIO, "", path_error("write error", GPIO + "/gpio457/direction", "Input/output error"),
			{direction(364, "low"), direction(457, "low") + " refused: Input/output error"}},
		HookCase{"OffLastGpioRefused", [](Board& b) { b.files[GPIO + "/gpio454/direction"].write_errno = EIO; },
			usb_power_off, -EIO, "", path_error("write error", GPIO + "/gpio454/direction", "Input/output error"),
			{direction(364, "low"), direction(457, "low"), "usleep 800",
				direction(454, "low") + " refused: Input/output error"}}),
	[](const auto& row) { return std::string(row.param.name); });

// ---- sd_host_attach, sd_host_detach

INSTANTIATE_TEST_SUITE_P(Sd, HookTest,
	::testing::Values(
		HookCase{"Detach", STOCK, sd_host_detach, 0, "", "", {unbind_write(MMC, "fa00000.mmc")},
			[](const Board& b) { EXPECT_FALSE(bound(b, MMC, "fa00000.mmc")); }},
		HookCase{"Attach", [](Board& b) { b.dirs.erase(MMC + "/fa00000.mmc"); }, sd_host_attach, 0, "", "",
			{bind_write(MMC, "fa00000.mmc")}, [](const Board& b) { EXPECT_TRUE(bound(b, MMC, "fa00000.mmc")); }},
		HookCase{"AttachNoDriver", [](Board& b) { remove_tree(b, MMC); }, sd_host_attach, -ENOENT, "",
			"ERR: SD host doesn't exist\n", {}},
		HookCase{"DetachNoDriver", [](Board& b) { remove_tree(b, MMC); }, sd_host_detach, -ENOENT, "",
			"ERR: SD host doesn't exist\n", {}},
		HookCase{"AttachAlreadyBound", STOCK, sd_host_attach, 0, "", "", {}},
		HookCase{"DetachNotBound", [](Board& b) { b.dirs.erase(MMC + "/fa00000.mmc"); }, sd_host_detach, 0, "", "",
			{}},
		HookCase{"DetachCannotOpen", [](Board& b) { b.files[MMC + "/unbind"].open_errno = EACCES; },
			sd_host_detach, -EACCES, "", path_error("ERR: cannot open", MMC + "/unbind", "Permission denied"), {}}),
	[](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qz::sim
