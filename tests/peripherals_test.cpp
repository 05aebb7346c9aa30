// SPDX-License-Identifier: Apache-2.0
// The interface manager queries, the peripheral sequencer, the Ethernet PHY
// switch and the eight board hooks, proved on the simulated HV-7210E: the
// messages, the results and the ordered effects on the board.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal.h"
#include "sim_fixture.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

// Checks the peripheral code against an in-memory board. A test arranges files, driver
// directories, modules, devices and injected errors, calls lan_port_disabled, pwr_peripherals or
// one board hook, and compares the result, the messages and the journal. The journal lists
// commands, writes, ioctls and pauses in order, so comparing it whole proves both the sequence and
// the absence of extra steps. Sequencer tests mostly use hooks that just leave a mark, which keeps
// the order of steps apart from the work of a hook; the hook tables call the real ones through
// hv7210e().
const SocketCall INET_DGRAM = {AF_INET, SOCK_DGRAM, 0};

// Returns the file's text with its newline, so callers compare with "1\n" or "0\n" and not with a
// bare digit.
std::string gpio_value(const Board& b, int gpio)
{
	return b.read(GPIO + "/gpio" + std::to_string(gpio) + "/value");
}
// A bound device shows up as an entry under its driver's directory, as in sysfs, so binding is
// tested by looking for that path among the board's directories.
bool bound(const Board& b, const std::string& driver, const std::string& device)
{
	return b.dirs.count(driver + "/" + device) != 0;
}

// Takes a directory and everything under it off the board.
void remove_tree(Board& b, const std::string& dir)
{
	// The prefix is compared with its trailing slash, so a sibling with a longer name survives:
	// removing ".../gpio32" would leave ".../gpio322/value" alone. Erasing returns the next
	// iterator, which keeps the walk valid.
	for (auto it = b.files.begin(); it != b.files.end();)
		it = it->first.compare(0, dir.size() + 1, dir + "/") == 0 ? b.files.erase(it) : std::next(it);
	// Unlike the file loop, this one must also match the directory itself, which has no trailing
	// slash in the set.
	for (auto it = b.dirs.begin(); it != b.dirs.end();)
		it = (*it == dir || it->compare(0, dir.size() + 1, dir + "/") == 0) ? b.dirs.erase(it) : std::next(it);
}

// The board as the off hooks leave it.
void gpio_low(Board& b, int gpio)
{
	// Sets the stored content directly instead of going through the platform, so preparing the
	// board leaves no line in the journal that the test compares.
	b.files[GPIO + "/gpio" + std::to_string(gpio) + "/value"].data = "0\n";
}
void wifi_is_off(Board& b)
{
	// Builds the starting point for the power-on rows: both GPIOs low, the host unbound and the
	// modules out. moal is taken out before mlan because it uses mlan. Taking moal out through
	// set_module also removes its network interfaces, which the row MoalNotLoaded relies on.
	gpio_low(b, 322);
	gpio_low(b, 323);
	b.dirs.erase(MMC + "/fa20000.mmc");
	b.set_module("moal", false);
	b.set_module("mlan", false);
}
void usb_is_off(Board& b)
{
	// The same three GPIOs that the USB hooks drive. Their level is all that the USB rows need,
	// since no module or driver takes part in that switch.
	for (int gpio : {454, 457, 364})
		gpio_low(b, gpio);
}

// The board's own hooks, as start-up installs them, under the names of
// the functions behind them.
const pwr_control& hv7210e()
{
	// The lambda runs once, on the first call, and later calls return the same record. It is
	// const, so a test that wants one of these hooks in a sequence copies it into its own
	// pwr_control.
	static const pwr_control installed = [] {
		pwr_control c;
		pwr_install_hooks(&c);
		return c;
	}();
	return installed;
}
// The QSPI pair hangs on the standby hooks: the controller is detached by pre_standby and attached
// again by post_standby. The other wrappers below go to the field that matches their own name.
int qspi_attach() { return hv7210e().post_standby(); }
int qspi_detach() { return hv7210e().pre_standby(); }
int wifi_power_on() { return hv7210e().wifi_on(); }
int wifi_power_off() { return hv7210e().wifi_off(); }
int usb_power_on() { return hv7210e().usb_on(); }
int usb_power_off() { return hv7210e().usb_off(); }
int sd_host_attach() { return hv7210e().sd_on(); }
int sd_host_detach() { return hv7210e().sd_off(); }

Board& the_board()
{
	// The cast to a reference throws std::bad_cast if the installed platform is not the simulated
	// board, so a wrong setup stops the test at once.
	return dynamic_cast<Board&>(platform());
}

// Hooks that only leave a mark and succeed (a test that needs one to fail
// uses the board's own hook).
int noted_hook(const char* name)
{
	// A hook receives no argument, so the board has to be reached through the global platform. The
	// mark goes into the same journal as the tool's commands, which makes the position of the hook
	// among them testable.
	the_board().note(std::string("hook ") + name);
	return 0;
}
// Each field needs a function of its own, because nothing passed to a hook says which one was
// called.
int hook_wifi_on() { return noted_hook("wifi_on"); }
int hook_wifi_off() { return noted_hook("wifi_off"); }
int hook_usb_on() { return noted_hook("usb_on"); }
int hook_usb_off() { return noted_hook("usb_off"); }
int hook_sd_on() { return noted_hook("sd_on"); }
int hook_sd_off() { return noted_hook("sd_off"); }

// A record with the noting hooks, the LED list "status wwan" and the seven
// peripherals that `sequence()` spells out in the Conservation mask.
struct HookedControl {
	// The default record of the sequencer tests. The mask is filled for Conservation alone, so a
	// test that switches another mode has to set that mode's mask itself.
	pwr_control ctl;

	HookedControl()
	{
		// The order in which the names are joined here has no effect on the sequence; the mask is
		// a set of bits, and the steps follow the bit order that sequence() lists.
		ctl.conf.spnd_peripheral[MODE_CONSERVATION] = PeriphSet(PERIPH_WIFI1 | PERIPH_CELLULAR1 | PERIPH_LAN1 |
			PERIPH_LAN2 | PERIPH_USB | PERIPH_SD | PERIPH_LED);
		ctl.wifi_on = hook_wifi_on;
		ctl.wifi_off = hook_wifi_off;
		ctl.usb_on = hook_usb_on;
		ctl.usb_off = hook_usb_off;
		ctl.sd_on = hook_sd_on;
		ctl.sd_off = hook_sd_off;
		leds({"status", "wwan"});
	}

	// Replaces the whole list and does not add to it. The order of the names matters, as the LED
	// step works through them from the front and stops at the first failure.
	void leds(Lines names) { ctl.conf.spnd_leds = std::move(names); }
};

class PeripheralsTest : public SimTest {
protected:
	// GoogleTest builds a new fixture for each test, so changes to the masks, hooks or LED list do
	// not reach the next one.
	HookedControl control;
	// Points into the member above, so the record lives exactly as long as the fixture and both
	// names show the same state.
	pwr_control* ctl = &control.ctl;

	// pwr_peripherals on a mode's mask, when the test reads its effects
	// rather than its result.
	void switch_mode(Mode mode, Power power) { static_cast<void>(pwr_peripherals(ctl, mode, power)); }

	// pwr_peripherals with the one peripheral in the mask.
	void switch_one(Periph periph, Power power)
	{
		// Overwrites the Conservation mask for the rest of the test, not just for this call; a
		// later switch_mode on that mode sees the single peripheral too.
		ctl->conf.spnd_peripheral[MODE_CONSERVATION] = periph;
		switch_mode(MODE_CONSERVATION, power);
	}
};

// ---- the interface manager tool: lan_port_disabled

struct PortCase {
	// One state of the port and what the query must make of it. The journal field tells how far
	// the query got, as a failed start and a negative answer both end in "disabled".
	const char* name;
	std::function<void(Board&)> setup;
	bool disabled;
	std::string err;
	Lines journal;
};

void PrintTo(const PortCase& c, std::ostream* os)
{
	*os << c.name;
}

class PortTest : public PeripheralsTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, AbsentOrNotEnabledMeansDisabled)
{
	const PortCase& c = GetParam();
	// The change is applied to the fixture's board before the first query, so the tool answers
	// from the altered state.
	c.setup(board);
	EXPECT_EQ(c.disabled, lan_port_disabled("LAN1"));
	EXPECT_EQ("", out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.journal, journal());
	// Checked in the failing rows as well: a query that gives up early must still have closed what
	// it opened.
	EXPECT_EQ(Lines{}, board.open_handles());
}

const Lines PRESENCE_LAN1 = {"run qz-interface-mgmt ethernet LAN1"};
// One run of the tool answers presence and IO_STATE alike.
const Lines BOTH_QUERIES_LAN1 = PRESENCE_LAN1;

void io_state(Board& b, const std::string& state)
{
	// Changes what the tool reports for LAN1 and leaves presence alone, so these rows differ in
	// the IO_STATE value only.
	b.devices["ethernet LAN1"].io_state = state;
}

// A port counts as enabled when its value starts with "enabled" in lower case, so
// "enabled_by_bios" passes and "Enabled" does not. The value ends at the next equals sign:
// "enabled=since boot" is read as "enabled". Doubt counts as disabled: an absent port, a tool that
// cannot run, a killed query and output without IO_STATE give true. Only the tool that cannot be
// run and the missing line are reported on standard error.
INSTANTIATE_TEST_SUITE_P(Table, PortTest,
	::testing::Values(PortCase{"PresentAndEnabled", [](Board&) {}, false, "", BOTH_QUERIES_LAN1},
		PortCase{"EnabledIsAPrefixTest", [](Board& b) { io_state(b, "enabled_by_bios"); }, false, "",
			BOTH_QUERIES_LAN1},
		PortCase{"ValueEndsAtTheNextEquals", [](Board& b) { io_state(b, "enabled=since boot"); }, false, "",
			BOTH_QUERIES_LAN1},
		PortCase{"Disabled", [](Board& b) { io_state(b, "disabled"); }, true, "", BOTH_QUERIES_LAN1},
		PortCase{"CapitalisedIsNotEnabled", [](Board& b) { io_state(b, "Enabled"); }, true, "", BOTH_QUERIES_LAN1},
		PortCase{"EmptyIoState", [](Board& b) { io_state(b, ""); }, true, "", BOTH_QUERIES_LAN1},
		// What the tool's presence query prints is discarded, errors too.
		PortCase{"NotPresent", [](Board& b) { b.devices["ethernet LAN1"].present = false; }, true, "",
			PRESENCE_LAN1},
		PortCase{"UnknownToTheTool", [](Board& b) { b.devices.erase("ethernet LAN1"); }, true, "", PRESENCE_LAN1},
		PortCase{"ToolMissing", [](Board& b) { b.remove_file(TOOL); }, true,
			"qz-pwr-mgmt: cannot run qz-interface-mgmt: No such file or directory\n", PRESENCE_LAN1},
		PortCase{"PresenceQueryKilled", [](Board& b) { b.fail_command("qz-interface-mgmt ethernet LAN1", -9); }, true,
			"", PRESENCE_LAN1},
		PortCase{"NoIoStateLine",
			[](Board& b) { b.command_prints("qz-interface-mgmt ethernet LAN1", "NAME=LAN1\nDEVICE_NAME=eth0\n"); }, true,
			"ERR: qz-interface-mgmt ethernet LAN1 printed no IO_STATE\n", BOTH_QUERIES_LAN1}),
	[](const auto& row) { return std::string(row.param.name); });

TEST_F(PeripheralsTest, SecondPortIsQueriedByItsName)
{
	// With LAN2 disabled and LAN1 left enabled the two answers must differ, so a query that
	// ignored its argument would fail one of them.
	board.devices["ethernet LAN2"].io_state = "disabled";
	EXPECT_TRUE(lan_port_disabled("LAN2"));
	EXPECT_FALSE(lan_port_disabled("LAN1"));
	EXPECT_EQ((Lines{"run qz-interface-mgmt ethernet LAN2", "run qz-interface-mgmt ethernet LAN1"}), journal());
}

// ---- the sequencer

Lines sequence(const std::string& state)
{
	// The expected journal for the default mask, in bit order. The state word completes the hook
	// marks and the set_power and set_state commands, so "off" and "on" give the same list but for
	// that word. It ends with the "status" LED; a caller with a second LED adds that line itself.
	return cat({
		{"run qz-interface-mgmt wifi WiFi1", "hook wifi_" + state},
		{"run qz-interface-mgmt cellular Cellular1",
			"run qz-interface-mgmt cellular Cellular1 set_power " + state},
		lan("LAN1", state),
		lan("LAN2", state),
		{"run qz-interface-mgmt disk USB", "hook usb_" + state},
		{"run qz-interface-mgmt disk SD", "hook sd_" + state},
		{"run qz-interface-mgmt led status set_state " + state},
	});
}

TEST_F(PeripheralsTest, MaskZeroRunsNoStep)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = {};
	switch_mode(MODE_CONSERVATION, Power::off);
	// The complement of TABLE_BITS sets precisely the bits that have no step, which must be passed
	// over without a message. It uses another mode and the other direction, so both are covered.
	ctl->conf.spnd_peripheral[MODE_STANDBY] = PeriphSet(~TABLE_BITS);  // bits that name no peripheral
	switch_mode(MODE_STANDBY, Power::on);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(Lines{}, journal());
}

// Bit order both ways, every step taken although every hook fails.
TEST_F(PeripheralsTest, OffAndOnVisitTheBitsInTheSameOrder)
{
	// sequence() serves both halves of this test, which is what pins the order: switching on must
	// not run the steps in reverse, although the hooks undo each other.
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(cat({sequence("off"), {"run qz-interface-mgmt led wwan set_state off"}}), journal());
	EXPECT_EQ("off", board.devices["cellular Cellular1"].power);
	EXPECT_EQ((std::map<std::string, std::string>{{"status", "off"}, {"wwan", "off"}}), board.leds);
	// Power-down is bit 0x0800 of the PHY's control register: 0x1140 with that bit set is 0x1940,
	// and clearing it below gives 0x1140 again.
	EXPECT_EQ(0x1940, board.netdevs["eth0"].bmcr);
	EXPECT_EQ(0x1940, board.netdevs["eth1"].bmcr);

	// Empties the journal, so that the list compared next holds the switching on alone.
	board.clear_effects();
	switch_mode(MODE_CONSERVATION, Power::on);
	EXPECT_EQ(cat({sequence("on"), {"run qz-interface-mgmt led wwan set_state on"}}), journal());
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);
	EXPECT_EQ((std::map<std::string, std::string>{{"status", "on"}, {"wwan", "on"}}), board.leds);
	EXPECT_EQ(0x1140, board.netdevs["eth0"].bmcr);
	EXPECT_EQ(0x1140, board.netdevs["eth1"].bmcr);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(Lines{}, board.open_handles());
}

TEST_F(PeripheralsTest, TheModeIndexPicksTheMask)
{
	// The two modes get different peripherals, so using the wrong index would show up as a
	// cellular command in the journal.
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1;
	ctl->conf.spnd_peripheral[MODE_STANDBY] = PERIPH_WIFI1;
	switch_mode(MODE_STANDBY, Power::off);
	EXPECT_EQ((Lines{"run qz-interface-mgmt wifi WiFi1", "hook wifi_off"}), journal());
}

TEST_F(PeripheralsTest, WifiAbsentIsSkippedSilently)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_WIFI1;
	// The tool still has to be asked, which is the one line in the journal; the hook after it must
	// not run.
	board.devices["wifi WiFi1"].present = false;
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(Lines{"run qz-interface-mgmt wifi WiFi1"}, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

struct MissingHookCase {
	// These rows have no name field and the table passes no name function, so GoogleTest numbers
	// the tests by their position.
	Periph bit;
	Power state;
	Lines journal;
	std::string warning;
};

class MissingHookTest : public PeripheralsTest, public ::testing::WithParamInterface<MissingHookCase> {};

TEST_P(MissingHookTest, WarnsOnStandardOutput)
{
	const MissingHookCase& c = GetParam();
	// All six hooks go, so a sequencer that fell back on a neighbouring hook would have nothing to
	// call. The fields may be null; that must produce a warning and not a call.
	ctl->wifi_on = ctl->wifi_off = ctl->usb_on = ctl->usb_off = ctl->sd_on = ctl->sd_off = nullptr;
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = c.bit;
	switch_mode(MODE_CONSERVATION, c.state);
	// The warning belongs to standard output, and standard error must stay empty. The journal
	// shows that the tool is asked before the missing hook is noticed.
	EXPECT_EQ(c.warning, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(c.journal, journal());
}

// Each hook is missing once, with the peripheral's own queries still expected. The text names the
// direction and the peripheral, so a warning taken from the wrong branch fails its row.
INSTANTIATE_TEST_SUITE_P(Table, MissingHookTest,
	::testing::Values(MissingHookCase{PERIPH_WIFI1, Power::on, WIFI_QUERY, "Warning: No power on WiFi operation!\n"},
		MissingHookCase{PERIPH_WIFI1, Power::off, WIFI_QUERY, "Warning: No power off WiFi operation!\n"},
		MissingHookCase{PERIPH_USB, Power::on, USB_QUERIES, "Warning: No power on USB operation!\n"},
		MissingHookCase{PERIPH_USB, Power::off, USB_QUERIES, "Warning: No power off USB operation!\n"},
		MissingHookCase{PERIPH_SD, Power::on, SD_QUERIES, "Warning: No power on SD operation!\n"},
		MissingHookCase{PERIPH_SD, Power::off, SD_QUERIES, "Warning: No power off SD operation!\n"}));

struct DiskCase {
	// One state of the USB disk and the journal it leads to. The journal alone tells the rows
	// apart, since none of them prints anything.
	const char* name;
	std::function<void(Board&)> setup;
	Lines usb_journal;
};

void PrintTo(const DiskCase& c, std::ostream* os)
{
	*os << c.name;
}

class DiskTest : public PeripheralsTest, public ::testing::WithParamInterface<DiskCase> {};

// USB and SD: absent or not enabled means nothing done and nothing said.
TEST_P(DiskTest, SkipsSilentlyUnlessPresentAndEnabled)
{
	const DiskCase& c = GetParam();
	// The setup changes the answers of the tool; the hook itself is the noting one, so its mark
	// appears just where the step went through.
	c.setup(board);
	switch_one(PERIPH_USB, Power::off);
	EXPECT_EQ(c.usb_journal, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

// An empty IO_STATE is treated like "disabled": the queries are made and the hook is left out. An
// absent disk ends the step after the presence query.
INSTANTIATE_TEST_SUITE_P(Table, DiskTest,
	::testing::Values(DiskCase{"Enabled", [](Board&) {}, cat({USB_QUERIES, {"hook usb_off"}})},
		DiskCase{"Absent", [](Board& b) { b.devices["disk USB"].present = false; },
			{"run qz-interface-mgmt disk USB"}},
		DiskCase{"Disabled", [](Board& b) { b.devices["disk USB"].io_state = "disabled"; }, USB_QUERIES},
		DiskCase{"EmptyIoState", [](Board& b) { b.devices["disk USB"].io_state = ""; }, USB_QUERIES}),
	[](const auto& row) { return std::string(row.param.name); });

TEST_F(PeripheralsTest, SdStepUsesItsOwnQueriesAndHooks)
{
	// The journal holds both runs one after the other, as nothing clears it in between, so the
	// expected list repeats the queries before each hook.
	switch_one(PERIPH_SD, Power::on);
	switch_one(PERIPH_SD, Power::off);
	EXPECT_EQ(cat({SD_QUERIES, {"hook sd_on"}, SD_QUERIES, {"hook sd_off"}}), journal());
}

// Switching on repeats every query: a device gone since is skipped again.
TEST_F(PeripheralsTest, SwitchingOnAsksTheToolAgain)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_USB;
	switch_mode(MODE_CONSERVATION, Power::off);
	// The state changes between the two switches. An answer remembered from switching off would
	// call usb_on here, whereas the fresh query finds the disk disabled and the journal ends
	// without a hook.
	board.devices["disk USB"].io_state = "disabled";
	switch_mode(MODE_CONSERVATION, Power::on);
	EXPECT_EQ(cat({USB_QUERIES, {"hook usb_off"}, USB_QUERIES}), journal());
}

TEST_F(PeripheralsTest, CellularAbsentIsSkippedSilently)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1;
	// An absent modem is asked for once and gets no set_power command, which would otherwise be
	// the second line of the journal.
	board.devices["cellular Cellular1"].present = false;
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(Lines{"run qz-interface-mgmt cellular Cellular1"}, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

TEST_F(PeripheralsTest, CellularFailureIsReportedAndTheSequenceGoesOn)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1 | PERIPH_USB;
	// Just the set_power command fails; the presence query before it still succeeds, so the step
	// is entered. An exit status of 1 from the tool comes back from pwr_peripherals as -EIO.
	board.fail_command("qz-interface-mgmt cellular Cellular1 set_power off", 1);
	EXPECT_EQ(-EIO, pwr_peripherals(ctl, MODE_CONSERVATION, Power::off));
	// Two lines belong to one failure: the first names the device that could not be powered, the
	// second the step of the sequence. The journal below shows that USB is still switched
	// afterwards.
	EXPECT_EQ("Failed to power cellular Cellular1.\nFailed to switch off Cellular1.\n", err());
	EXPECT_EQ(cat({{"run qz-interface-mgmt cellular Cellular1",
					      "run qz-interface-mgmt cellular Cellular1 set_power off"},
					 USB_QUERIES, {"hook usb_off"}}), journal());
}

TEST_F(PeripheralsTest, DisabledLanPortIsSkipped)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_LAN1 | PERIPH_LAN2;
	// LAN1 is skipped after its query while LAN2 goes through its complete step, so a disabled
	// port does not end the sequence.
	board.devices["ethernet LAN1"].io_state = "disabled";
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(cat({{"run qz-interface-mgmt ethernet LAN1"}, lan("LAN2", "off")}),
		journal());
	// The register of LAN1 keeps its initial 0x1140; had the PHY been switched off, it would read
	// 0x1940.
	EXPECT_EQ(0x1140, board.netdevs["eth0"].bmcr);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

TEST_F(PeripheralsTest, LedFailureStopsTheLedStepOnly)
{
	control.leds({"a", "b", "c"});
	// The unknown name stands in the middle on purpose: "a" is switched, "b" fails, and "c" must
	// stay on because it is never asked for. A failure on the last name could not show that the
	// step stops.
	board.leds = {{"a", "on"}, {"c", "on"}};  // the tool knows no LED "b"
	switch_mode(MODE_CONSERVATION, Power::off);
	// effects() narrows the journal to the lines with this prefix, since the default mask runs the
	// other six peripherals first.
	EXPECT_EQ((Lines{"run qz-interface-mgmt led a set_state off", "run qz-interface-mgmt led b set_state off"}),
		effects("run qz-interface-mgmt led"));
	// The LED step is the last of the sequence, so the refused command is also the last line of
	// the whole journal.
	EXPECT_EQ("run qz-interface-mgmt led b set_state off", journal().back());
	EXPECT_EQ("qz-interface-mgmt: no LED b\nFailed to power LED b.\nFailed to switch off LEDs.\n", err());
	EXPECT_EQ((std::map<std::string, std::string>{{"a", "off"}, {"c", "on"}}), board.leds);
}

// A name from the configuration is one argument of the tool, never shell
// syntax.
TEST_F(PeripheralsTest, LedNameIsOneArgument)
{
	// Both names would do something if a shell read them: the semicolon ends a command and the
	// dollar form runs one. The journal shows them in quotes, while the board's LED map below
	// changes under the bare names, so the tool received each name whole.
	control.leds({"st;reboot", "$(reboot)"});
	board.leds = {{"st;reboot", "on"}, {"$(reboot)", "on"}};
	switch_one(PERIPH_LED, Power::off);
	EXPECT_EQ((Lines{"run qz-interface-mgmt led 'st;reboot' set_state off",
					 "run qz-interface-mgmt led '$(reboot)' set_state off"}), journal());
	EXPECT_EQ((std::map<std::string, std::string>{{"st;reboot", "off"}, {"$(reboot)", "off"}}), board.leds);
	EXPECT_EQ("", err());
}

TEST_F(PeripheralsTest, NoLedListOrAnEmptyOneSwitchesNothing)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_LED;
	// Three ways to have nothing to do follow: the list cleared, an empty list set, and switching
	// on instead of off. The journal is compared once at the end and must be empty for them
	// together.
	ctl->conf.spnd_leds.clear();
	switch_mode(MODE_CONSERVATION, Power::off);
	control.leds({});
	switch_mode(MODE_CONSERVATION, Power::off);
	switch_one(PERIPH_LED, Power::on);
	EXPECT_EQ(Lines{}, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

// ---- lan_phy_power, as the LAN steps of pwr_peripherals run it

// A PHY that could not be switched is named after the step's own line; an
// interface without a PHY to ask has nothing to switch.
const std::string LAN1_FAILED = "Failed to switch off LAN1.\n";

// One state of the interface and its PHY, with the register value expected afterwards. The socket
// flag records an attempt to open one, so it is true in the row where opening fails, and false
// where the name is refused before that.
struct PhyCase {
	const char* name;
	std::function<void(Board&)> setup;
	const char* port;
	Power state;
	std::string err;
	Lines journal;  // after the DEVICE_NAME query
	uint16_t bmcr_after;  // of the port's interface
	bool socket_asked;
};

void PrintTo(const PhyCase& c, std::ostream* os)
{
	*os << c.name;
}

class PhyTest : public PeripheralsTest, public ::testing::WithParamInterface<PhyCase> {};

TEST_P(PhyTest, SwitchesOnlyThePowerDownBit)
{
	const PhyCase& c = GetParam();
	c.setup(board);
	// The port is turned into a std::string because comparing two character pointers would compare
	// addresses, not text.
	switch_one(std::string(c.port) == "LAN1" ? PERIPH_LAN1 : PERIPH_LAN2, c.state);
	EXPECT_EQ("", out());
	EXPECT_EQ(c.err, err());
	// Each row begins with the same query for the device name, so it is put in front here and the
	// rows list just the ioctls that follow.
	EXPECT_EQ(cat({{std::string("run qz-interface-mgmt ethernet ") + c.port}, c.journal}), journal());
	std::string ifname = board.devices["ethernet " + std::string(c.port)].device_name;
	// Cuts the name the way the tool's output is read: "eth0=primary" gives "eth0". Without an
	// equals sign find() returns npos and substr() keeps the whole name.
	ifname = ifname.substr(0, ifname.find('='));
	// Looked up with count() first, because the subscript would create a missing interface. Rows
	// without one give 0 as the register value, which is then not compared.
	if (board.netdevs.count(ifname)) {
		EXPECT_EQ(c.bmcr_after, board.netdevs[ifname].bmcr);
	}
	// Compares the whole list of sockets, so a second one opened for the same switch would fail
	// the row too.
	EXPECT_EQ(c.socket_asked ? std::vector<SocketCall>{INET_DGRAM} : std::vector<SocketCall>{}, board.sockets);
	EXPECT_EQ(Lines{}, board.open_handles());
}

void bmcr(Board& b, const std::string& ifname, uint16_t value)
{
	b.netdevs[ifname].bmcr = value;
}
void device_name(Board& b, const std::string& name)
{
	// Gives LAN1 a new device name and adds an interface of exactly that name with a PHY. The
	// overlong names are thus refused for their length and not because no such interface exists.
	b.devices["ethernet LAN1"].device_name = name;
	NetDev dev;
	dev.has_phy = true;
	// An address other than 0 shows that the one returned by SIOCGMIIPHY is used in the register
	// calls.
	dev.phy_id = 3;
	b.netdevs[name] = dev;
}
Lines phy_ops(const std::string& ifname, int phy, const std::string& before, const std::string& after)
{
	// A successful switch is three ioctls: ask for the PHY's address, read register 0, write it
	// back changed. The values are given as text such as "0x1140", since the journal holds text.
	const std::string p = std::to_string(phy);
	return {
		"ioctl SIOCGMIIPHY " + ifname + " -> phy " + p,
		"ioctl SIOCGMIIREG " + ifname + " phy " + p + " reg 0 -> " + before,
		"ioctl SIOCSMIIREG " + ifname + " phy " + p + " reg 0 val " + after,
	};
}
// Linux interface names fit into 16 bytes including the terminating null, so 15 characters is the
// longest usable name; the next two constants are one and two characters too long.
const std::string NAME15 = "abcdefghijklmno";
const std::string NAME16 = "abcdefghijklmnop";
const std::string NAME17 = "abcdefghijklmnopq";

// Just bit 0x0800 may change: 0xffff becomes 0xf7ff when switched on, and 0x0000 becomes 0x0800
// when switched off. The write is made even if the bit is right already. A missing interface or
// one without MII support is reported but is no failed step, so its text lacks the "Failed to
// switch off LAN1" line; a failed read, write or socket and a refused name do end with it.
INSTANTIATE_TEST_SUITE_P(Table, PhyTest,
	::testing::Values(
		PhyCase{"Off", STOCK, "LAN1", Power::off, "", phy_ops("eth0", 0, "0x1140", "0x1940"), 0x1940, true},
		PhyCase{"On", [](Board& b) { bmcr(b, "eth0", 0x1940); }, "LAN1", Power::on, "",
			phy_ops("eth0", 0, "0x1940", "0x1140"), 0x1140, true},
		PhyCase{"AlreadyOffIsWrittenAsIs", [](Board& b) { bmcr(b, "eth0", 0x1940); }, "LAN1", Power::off, "",
			phy_ops("eth0", 0, "0x1940", "0x1940"), 0x1940, true},
		PhyCase{"AlreadyOnIsWrittenAsIs", STOCK, "LAN1", Power::on, "", phy_ops("eth0", 0, "0x1140", "0x1140"),
			0x1140, true},
		PhyCase{"OnKeepsEveryOtherBit", [](Board& b) { bmcr(b, "eth0", 0xffff); }, "LAN1", Power::on, "",
			phy_ops("eth0", 0, "0xffff", "0xf7ff"), 0xf7ff, true},
		PhyCase{"OffKeepsEveryOtherBit", [](Board& b) { bmcr(b, "eth0", 0x0000); }, "LAN1", Power::off, "",
			phy_ops("eth0", 0, "0x0000", "0x0800"), 0x0800, true},
		PhyCase{"SecondPortUsesItsInterfaceAndPhy", STOCK, "LAN2", Power::off, "",
			phy_ops("eth1", 1, "0x1140", "0x1940"), 0x1940, true},
		PhyCase{"DeviceNameEndsAtTheNextEquals",
			[](Board& b) { b.devices["ethernet LAN1"].device_name = "eth0=primary"; }, "LAN1", Power::off, "",
			phy_ops("eth0", 0, "0x1140", "0x1940"), 0x1940, true},
		PhyCase{"FifteenCharacterNameIsUsed", [](Board& b) { device_name(b, NAME15); }, "LAN1", Power::off, "",
			phy_ops(NAME15, 3, "0x1140", "0x1940"), 0x1940, true},
		PhyCase{"SixteenCharacterNameIsRefused", [](Board& b) { device_name(b, NAME16); }, "LAN1", Power::off,
			"LAN " + NAME16 + ", exceeds 16\n" + LAN1_FAILED, {}, 0x1140, false},
		PhyCase{"SeventeenCharacterNameIsRefused", [](Board& b) { device_name(b, NAME17); }, "LAN1", Power::off,
			"LAN " + NAME17 + ", exceeds 16\n" + LAN1_FAILED, {}, 0x1140, false},
		PhyCase{"EmptyDeviceName", [](Board& b) { b.devices["ethernet LAN1"].device_name = ""; }, "LAN1", Power::off,
			"ERR: failed to get ethernet phy info: No such device\n",
			{"ioctl SIOCGMIIPHY '' failed: No such device"}, 0, true},
		PhyCase{"NoDeviceNameLine",
			[](Board& b) { b.command_prints("qz-interface-mgmt ethernet LAN1", "NAME=LAN1\nIO_STATE=enabled\n"); }, "LAN1",
			Power::off, "ERR: qz-interface-mgmt ethernet LAN1 printed no DEVICE_NAME\nERR: failed to get ethernet phy info: No such device\n",
			{"ioctl SIOCGMIIPHY '' failed: No such device"}, 0x1140, true},
		PhyCase{"InterfaceMissing", [](Board& b) { b.netdevs.erase("eth0"); }, "LAN1", Power::off,
			"ERR: failed to get ethernet phy info: No such device\n",
			{"ioctl SIOCGMIIPHY eth0 failed: No such device"}, 0, true},
		PhyCase{"NoMiiSupport", [](Board& b) { b.netdevs["eth0"].has_phy = false; }, "LAN1", Power::off,
			"ERR: failed to get ethernet phy info: Operation not supported\n",
			{"ioctl SIOCGMIIPHY eth0 failed: Operation not supported"}, 0x1140, true},
		PhyCase{"ReadFails", [](Board& b) { b.netdevs["eth0"].ioctl_errno[SIOCGMIIREG] = EIO; }, "LAN1", Power::off,
			"ERR: failed to read BMCR: Input/output error\n" + LAN1_FAILED,
			{"ioctl SIOCGMIIPHY eth0 -> phy 0", "ioctl SIOCGMIIREG eth0 failed: Input/output error"}, 0x1140,
			true},
		PhyCase{"WriteFails", [](Board& b) { b.netdevs["eth0"].ioctl_errno[SIOCSMIIREG] = EPERM; }, "LAN1",
			Power::off, "ERR: failed to write BMCR: Operation not permitted\n" + LAN1_FAILED,
			{"ioctl SIOCGMIIPHY eth0 -> phy 0", "ioctl SIOCGMIIREG eth0 phy 0 reg 0 -> 0x1140",
				"ioctl SIOCSMIIREG eth0 failed: Operation not permitted"},
			0x1140, true},
		PhyCase{"NoSocketNoMessage", [](Board& b) { b.socket_errno[AF_INET] = EMFILE; }, "LAN1", Power::off,
			LAN1_FAILED, {},
			0x1140, true}),
	[](const auto& row) { return std::string(row.param.name); });

// ---- the board hooks

struct HookCase {
	// A state of the board, the hook to call on it and the outcome. The last field has an empty
	// function as its default, so rows whose journal says enough can leave it out.
	const char* name;
	std::function<void(Board&)> setup;
	std::function<int()> call;
	int result;
	std::string out;
	std::string err;
	Lines journal;
	std::function<void(const Board&)> check = [](const Board&) {};
};

void PrintTo(const HookCase& c, std::ostream* os)
{
	*os << c.name;
}

class HookTest : public PeripheralsTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookTest, ResultMessagesAndEffects)
{
	const HookCase& c = GetParam();
	c.setup(board);
	// The hook runs here, once; the lines below read what it left behind, so it has to stay ahead
	// of them.
	EXPECT_EQ(c.result, c.call());
	EXPECT_EQ(c.out, out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.journal, journal());
	c.check(board);
	// Also holds for rows that fail halfway, so the hooks must close files and sockets on their
	// error paths.
	EXPECT_EQ(Lines{}, board.open_handles());
}

// ---- gpio_set_output, driver_bind, driver_unbind, through the hooks that
// use them (the hook rows below show the rest)

const std::string EXPORT = GPIO + "/export";

void usb_is_off_and_unexported(Board& b)
{
	// The value files are set first and the directory of GPIO 454 is taken away after that,
	// because setting the value again would put a file back into the removed tree.
	usb_is_off(b);
	remove_tree(b, GPIO + "/gpio454");
}

// Writing "high" to the direction file sets output and level in one write, so no separate value
// write is expected. GPIO 454 is the first that the USB hook touches; when its export or its
// direction fails, the journal shows that neither the pause nor the other two GPIOs follow.
INSTANTIATE_TEST_SUITE_P(Gpio, HookTest,
	::testing::Values(
		// Exported first, then its direction at once: no pause between.
		HookCase{"NotExported", usb_is_off_and_unexported, usb_power_on, 0, "", "",
			{"write " + EXPORT + " \"454\\n\"", direction(454, "high"), "usleep 800", direction(457, "high"),
				direction(364, "high")},
			[](const Board& b) {
				EXPECT_EQ("1\n", gpio_value(b, 454));
				// The file does not read back what was written: after "high" it says "out", as the
				// sysfs GPIO interface does.
				EXPECT_EQ("out\n", b.read(GPIO + "/gpio454/direction"));
			}},
		HookCase{"ExportRefused",
			[](Board& b) {
				usb_is_off_and_unexported(b);
				// write_errno lets the file open and refuses the write, which leaves a "refused"
				// line in the journal. open_errno, used in other rows, fails earlier and leaves no
				// line.
				b.files[EXPORT].write_errno = EINVAL;
			},
			usb_power_on, -EINVAL, "", path_error("write error", EXPORT, "Invalid argument"), {"write " + EXPORT + " \"454\\n\" refused: Invalid argument"}},
		HookCase{"DirectionMissing",
			[](Board& b) {
				usb_is_off(b);
				b.remove_file(GPIO + "/gpio454/direction");
			},
			usb_power_on, -ENOENT, "", path_error("ERR: cannot open", GPIO + "/gpio454/direction", "No such file or directory"), {}}),
	[](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Driver, HookTest,
	::testing::Values(
		HookCase{"BindUnknownDevice",
			[](Board& b) {
				// The host must look unbound, or the hook would find nothing to do. With the
				// platform device gone as well, the driver's bind file answers "No such device".
				b.dirs.erase(MMC + "/fa00000.mmc");
				b.platform_devices.erase("fa00000.mmc");
			},
			sd_host_attach, -ENODEV, "", path_error("write error", MMC + "/bind", "No such device"), {bind_write(MMC, "fa00000.mmc") + " refused: No such device"}},
		HookCase{"BindNoDriver",
			[](Board& b) {
				// The module is marked as not loaded so that the modprobe step runs; the missing
				// driver directory then fails the bind after it, and the result is that error.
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
	// The state that a completed detach leaves: module out, controller unbound. The entry for the
	// module stays, as false means known but not loaded.
	b.modules["sa2ul"] = false;
	b.dirs.erase(QSPI + "/fc40000.spi");
}

// Detaching removes the module first and then unbinds the controller; attaching loads the module
// and then binds. A step whose goal is already reached is left out, so attaching on the stock
// board writes an empty journal. When modprobe fails the bind is not tried, while a refused unbind
// passes its own error on as the result.
INSTANTIATE_TEST_SUITE_P(Qspi, HookTest,
	::testing::Values(
		HookCase{"Detach", STOCK, qspi_detach, 0, "", "", {"run rmmod sa2ul", unbind_write(QSPI, "fc40000.spi")},
			[](const Board& b) {
				// at() throws if the entry has vanished, so this also checks that the module is
				// still known to the board.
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
				EXPECT_TRUE(b.modules.at("sa2ul"));
				EXPECT_TRUE(bound(b, QSPI, "fc40000.spi"));
			}},
		HookCase{"AttachModprobeFails",
			[](Board& b) {
				qspi_is_off(b);
				b.fail_command("modprobe sa2ul", 1);
			},
			qspi_attach, -EIO, "", "Failed to probe sa2ul module.\n", {"run modprobe sa2ul"},
			[](const Board& b) { EXPECT_FALSE(bound(b, QSPI, "fc40000.spi")); }},
		HookCase{"AttachModuleUnknown", [](Board& b) {
				qspi_is_off(b);
				// Erasing the entry makes the module unknown, in contrast to false, which means
				// not loaded. modprobe then prints its own message ahead of the hook's line.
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
	// Leaves out the binding of the host, because the rows with a failed unbind use this check
	// too: there the GPIOs and modules must be off although the host stays.
	EXPECT_EQ("0\n", gpio_value(b, 322));
	EXPECT_EQ("0\n", gpio_value(b, 323));
	EXPECT_FALSE(b.modules.at("moal"));
	EXPECT_FALSE(b.modules.at("mlan"));
}

// The order is GPIO 322, GPIO 323, host, mlan, moal, with pauses of 10000 between the steps. The
// first failure ends the sequence and is returned, and what was switched on before it stays on, as
// the row with the failing moal checks.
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
				// With its directory gone, GPIO 322 has to be exported first, and the export file
				// cannot be opened. Nothing was written by then, so the journal is empty.
				remove_tree(b, GPIO + "/gpio322");
				b.files[EXPORT].open_errno = EACCES;
			},
			wifi_power_on, -EACCES, "", path_error("ERR: cannot export GPIO 322", EXPORT, "Permission denied"), {}},
		HookCase{"SecondGpioRefused",
			[](Board& b) {
				wifi_is_off(b);
				// GPIO 322 already went high when this one is refused, so the journal ends with
				// the refused write and names no bind or module.
				b.files[GPIO + "/gpio323/direction"].write_errno = EIO;
			},
			wifi_power_on, -EIO, "", path_error("write error", GPIO + "/gpio323/direction", "Input/output error"),
			{direction(322, "high"), "usleep 10000", direction(323, "high") + " refused: Input/output error"}},
		// Nothing is undone: a host that stays bound stops the sequence.
		HookCase{"HostAlreadyBound",
			[](Board& b) {
				wifi_is_off(b);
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
				b.fail_command("modprobe mlan", 1);
			},
			wifi_power_on, -EIO, "", "Failed to load WiFi mlan module.\n",
			{direction(322, "high"), "usleep 10000", direction(323, "high"), "usleep 10000",
				bind_write(MMC, "fa20000.mmc"), "usleep 10000", "run modprobe mlan"}},
		HookCase{"MoalFailsLeavingTheRestOn",
			[](Board& b) {
				wifi_is_off(b);
				// Done after wifi_is_off, which sets the entry for moal; the other way round the
				// module could be known again.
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

// The order mirrors switching on: interfaces down, moal, mlan, host, then GPIO 323 before 322.
// Failures differ in weight. A missing interface is passed over, and unreadable flags give a
// warning. No socket or a link that cannot be taken down ends the switch before the modules are
// touched. A module that stays or a refused unbind gives a warning, the GPIOs are still lowered,
// and the error becomes the result.
INSTANTIATE_TEST_SUITE_P(WifiOff, HookTest,
	::testing::Values(
		HookCase{"PowerOff", STOCK, wifi_power_off, 0, "", "", WIFI_HOOK_OFF,
			[](const Board& b) {
				expect_wifi_off(b);
				EXPECT_FALSE(bound(b, MMC, "fa20000.mmc"));
				// Taken down, then gone with moal.
				for (const char* iface : {"mlan0", "p2p0", "uap0"})
					EXPECT_EQ(0U, b.netdevs.count(iface)) << iface;
				// One socket serves the three interfaces; opening one for each would make this
				// list longer.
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
				// Bit 0x1 of the flags means up, so 0x1043 shows that uap0, which follows the
				// failing p2p0, was left running. Taken down it would read 0x1042.
				EXPECT_EQ(0x1043, b.netdevs.at("uap0").flags);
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
				// Both modules stay, since mlan is in use as long as moal is loaded. The low GPIO
				// below shows that the switch went on past the two warnings.
				EXPECT_TRUE(b.modules.at("moal"));
				EXPECT_TRUE(b.modules.at("mlan"));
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
				// Switching on raises 454, pauses, then raises 457 and 364. Switching off runs the
				// same list backwards, with the pause again between 457 and 454.
				for (int gpio : {454, 457, 364})
					EXPECT_EQ("1\n", gpio_value(b, gpio)) << gpio;
			}},
		HookCase{"PowerOff", STOCK, usb_power_off, 0, "", "",
			{direction(364, "low"), direction(457, "low"), "usleep 800", direction(454, "low")},
			[](const Board& b) {
				for (int gpio : {454, 457, 364})
					EXPECT_EQ("0\n", gpio_value(b, gpio)) << gpio;
			}},
		HookCase{"OnFirstGpioCannotBeExported",
			[](Board& b) {
				usb_is_off(b);
				// Forces an export of the first GPIO. As the export file cannot be opened, the
				// hook returns before its first write or pause.
				remove_tree(b, GPIO + "/gpio454");
				b.files[EXPORT].open_errno = EACCES;
			},
			usb_power_on, -EACCES, "", path_error("ERR: cannot export GPIO 454", EXPORT, "Permission denied"), {}},
		HookCase{"OnSecondGpioRefused",
			[](Board& b) {
				usb_is_off(b);
				// The second GPIO fails after the first went high. The check on 364 shows that the
				// hook stops there and leaves the third one low.
				b.files[GPIO + "/gpio457/direction"].write_errno = EIO;
			},
			usb_power_on, -EIO, "", path_error("write error", GPIO + "/gpio457/direction", "Input/output error"),
			{direction(454, "high"), "usleep 800", direction(457, "high") + " refused: Input/output error"},
			[](const Board& b) { EXPECT_EQ("0\n", gpio_value(b, 364)); }},
		HookCase{"OnThirdGpioRefused",
			[](Board& b) {
				usb_is_off(b);
				// The third GPIO is the last step, so the first two writes and the pause are all
				// in the journal, and they are not taken back.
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

// ---- the hooks in the sequencer, as start-up installs them

// A hook that fails names its peripheral and makes the result 1; the
// sequence goes on.
TEST_F(PeripheralsTest, SequencerReportsAFailingHookAndGoesOn)
{
	// Two hooks are replaced by the real ones, and sd_off stays the noting hook, so its mark can
	// show that the sequence reached its last peripheral.
	ctl->wifi_off = wifi_power_off;
	ctl->usb_off = usb_power_off;
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_WIFI1 | PERIPH_USB | PERIPH_SD;
	// GPIO 323 is lowered late in the WiFi switch, after the modules and the host, so the hook
	// does most of its work before it fails.
	board.files[GPIO + "/gpio323/direction"].write_errno = EIO;  // WiFi ends with -1
	// The error of the failed WiFi step is the result, although USB and SD succeed after it; a
	// later success must not hide it.
	EXPECT_EQ(-EIO, pwr_peripherals(ctl, MODE_CONSERVATION, Power::off));
	// The hook reports the file that refused, and the sequencer then adds the name of the
	// peripheral.
	EXPECT_EQ(path_error("write error", GPIO + "/gpio323/direction", "Input/output error") + "Failed to switch off WiFi1.\n", err());
	EXPECT_EQ("hook sd_off", journal().back());
	// GPIO 454 is the last one that the USB hook lowers, so its value shows that the hook ran to
	// its end after the WiFi failure.
	EXPECT_EQ("0\n", gpio_value(board, 454));
}

}  // namespace
}  // namespace qz::sim
