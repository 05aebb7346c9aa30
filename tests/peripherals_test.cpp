// SPDX-License-Identifier: Apache-2.0
// The peripheral sequencer, proved on the simulated HV-7210E: the steps in
// bit order, what is skipped, the warnings, the failures and the LEDs.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "journal.h"
#include "peripherals_fixture.h"
#include "sim_fixture.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

// ---- the sequencer

Lines sequence(const std::string& state)
{
	// The journal expected from the fixture's default mask, in the order WiFi, cellular, LAN1,
	// LAN2, USB, SD, LED. With "off" the first two lines are the WiFi query and "hook wifi_off".
	// Only the first LED, "status", is included, so callers add the line for "wwan" themselves.
	// The hook lines come from the noting hooks; a test that installs others cannot use this list.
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
	// An empty mask and a mask of unknown bits alone must both leave no trace: no query, no hook
	// and no message.
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = {};
	switch_mode(MODE_CONSERVATION, Power::off);
	ctl->conf.spnd_peripheral[MODE_STANDBY] = PeriphSet(~TABLE_BITS);  // bits that name no peripheral
	switch_mode(MODE_STANDBY, Power::on);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(Lines{}, journal());
}

// Bit order both ways, every step taken although every hook fails.
TEST_F(PeripheralsTest, OffAndOnVisitTheBitsInTheSameOrder)
{
	switch_mode(MODE_CONSERVATION, Power::off);
	// The LED step follows the order of the configured list, so "wwan" comes after the "status"
	// line that ends sequence().
	EXPECT_EQ(cat({sequence("off"), {"run qz-interface-mgmt led wwan set_state off"}}), journal());
	EXPECT_EQ("off", board.devices["cellular Cellular1"].power);
	EXPECT_EQ((std::map<std::string, std::string>{{"status", "off"}, {"wwan", "off"}}), board.leds);
	// 0x1940 is 0x1140 with bit 0x0800 added, the power-down bit of the standard MII control
	// register. The other bits must survive, and switching on below must bring back exactly
	// 0x1140.
	EXPECT_EQ(0x1940, board.netdevs["eth0"].bmcr);
	EXPECT_EQ(0x1940, board.netdevs["eth1"].bmcr);

	// The journal grows across calls, so it is emptied here to let the second comparison see the
	// switch-on lines alone.
	board.clear_effects();
	switch_mode(MODE_CONSERVATION, Power::on);
	EXPECT_EQ(cat({sequence("on"), {"run qz-interface-mgmt led wwan set_state on"}}), journal());
	EXPECT_EQ("on", board.devices["cellular Cellular1"].power);
	EXPECT_EQ((std::map<std::string, std::string>{{"status", "on"}, {"wwan", "on"}}), board.leds);
	EXPECT_EQ(0x1140, board.netdevs["eth0"].bmcr);
	EXPECT_EQ(0x1140, board.netdevs["eth1"].bmcr);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
	// Neither pass may leave a handle open on the board.
	EXPECT_EQ(Lines{}, board.open_handles());
}

TEST_F(PeripheralsTest, TheModeIndexPicksTheMask)
{
	// The two modes get different peripherals, so using the wrong index would show up as a
	// cellular query in place of the WiFi lines.
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1;
	ctl->conf.spnd_peripheral[MODE_STANDBY] = PERIPH_WIFI1;
	switch_mode(MODE_STANDBY, Power::off);
	EXPECT_EQ((Lines{"run qz-interface-mgmt wifi WiFi1", "hook wifi_off"}), journal());
}

TEST_F(PeripheralsTest, WifiAbsentIsSkippedSilently)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_WIFI1;
	// The query is still made, since it is how the absence is found out; the hook is then not
	// called.
	board.devices["wifi WiFi1"].present = false;
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(Lines{"run qz-interface-mgmt wifi WiFi1"}, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

// One peripheral and direction whose hook is missing. The journal field holds the queries, which
// are expected even though there is no hook to call afterwards.
struct MissingHookCase {
	Periph bit;
	Power state;
	Lines journal;
	std::string warning;
};

class MissingHookTest : public PeripheralsTest, public ::testing::WithParamInterface<MissingHookCase> {};

TEST_P(MissingHookTest, WarnsOnStandardOutput)
{
	const MissingHookCase& c = GetParam();
	// All six hooks are cleared, not just the one the row needs, so a hook called for the wrong
	// direction or device cannot hide the missing one.
	ctl->wifi_on = ctl->wifi_off = ctl->usb_on = ctl->usb_off = ctl->sd_on = ctl->sd_off = nullptr;
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = c.bit;
	switch_mode(MODE_CONSERVATION, c.state);
	// The warning belongs on standard output, and standard error must stay empty.
	EXPECT_EQ(c.warning, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(c.journal, journal());
}

// No name generator is given, so GoogleTest numbers these rows from 0 to 5.
INSTANTIATE_TEST_SUITE_P(Table, MissingHookTest,
	::testing::Values(MissingHookCase{PERIPH_WIFI1, Power::on, WIFI_QUERY, "Warning: No power on WiFi operation!\n"},
		MissingHookCase{PERIPH_WIFI1, Power::off, WIFI_QUERY, "Warning: No power off WiFi operation!\n"},
		MissingHookCase{PERIPH_USB, Power::on, USB_QUERIES, "Warning: No power on USB operation!\n"},
		MissingHookCase{PERIPH_USB, Power::off, USB_QUERIES, "Warning: No power off USB operation!\n"},
		MissingHookCase{PERIPH_SD, Power::on, SD_QUERIES, "Warning: No power on SD operation!\n"},
		MissingHookCase{PERIPH_SD, Power::off, SD_QUERIES, "Warning: No power off SD operation!\n"}));

// A state of the USB disk and the journal it leads to. The change is kept as a function because
// the board it works on exists only once the fixture has been built.
struct DiskCase {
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
	// Must come before switch_one(), which queries the board as it then stands.
	c.setup(board);
	switch_one(PERIPH_USB, Power::off);
	EXPECT_EQ(c.usb_journal, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

// An absent disk ends the step after one query. A present one gets the full set of queries, and
// the hook follows only if the I/O state allows it; an empty state counts as not enabled.
INSTANTIATE_TEST_SUITE_P(Table, DiskTest,
	::testing::Values(DiskCase{"Enabled", [](Board&) {}, cat({USB_QUERIES, {"hook usb_off"}})},
		DiskCase{"Absent", [](Board& b) { b.devices["disk USB"].present = false; },
			{"run qz-interface-mgmt disk USB"}},
		DiskCase{"Disabled", [](Board& b) { b.devices["disk USB"].io_state = "disabled"; }, USB_QUERIES},
		DiskCase{"EmptyIoState", [](Board& b) { b.devices["disk USB"].io_state = ""; }, USB_QUERIES}),
	[](const auto& row) { return std::string(row.param.name); });

TEST_F(PeripheralsTest, SdStepUsesItsOwnQueriesAndHooks)
{
	// The journal is not cleared between the two calls, so the list below covers both, first on
	// and then off.
	switch_one(PERIPH_SD, Power::on);
	switch_one(PERIPH_SD, Power::off);
	EXPECT_EQ(cat({SD_QUERIES, {"hook sd_on"}, SD_QUERIES, {"hook sd_off"}}), journal());
}

// Switching on repeats every query: a device gone since is skipped again.
TEST_F(PeripheralsTest, SwitchingOnAsksTheToolAgain)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_USB;
	switch_mode(MODE_CONSERVATION, Power::off);
	// Changed between the two passes. A result remembered from switching off would let "hook
	// usb_on" appear; the expected journal ends with the second set of queries instead.
	board.devices["disk USB"].io_state = "disabled";
	switch_mode(MODE_CONSERVATION, Power::on);
	EXPECT_EQ(cat({USB_QUERIES, {"hook usb_off"}, USB_QUERIES}), journal());
}

TEST_F(PeripheralsTest, CellularAbsentIsSkippedSilently)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1;
	board.devices["cellular Cellular1"].present = false;
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(Lines{"run qz-interface-mgmt cellular Cellular1"}, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

TEST_F(PeripheralsTest, CellularFailureIsReportedAndTheSequenceGoesOn)
{
	// Cellular comes before USB in bit order, so the USB lines in the journal prove that the
	// sequence went on after the failure.
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_CELLULAR1 | PERIPH_USB;
	board.fail_command("qz-interface-mgmt cellular Cellular1 set_power off", 1);
	// Called directly because switch_mode() discards the result. The tool's exit status 1 comes
	// back as -EIO, although the USB step after it succeeded. Two messages are expected: one for
	// the command and one for the peripheral.
	EXPECT_EQ(-EIO, pwr_peripherals(ctl, MODE_CONSERVATION, Power::off));
	EXPECT_EQ("Failed to power cellular Cellular1.\nFailed to switch off Cellular1.\n", err());
	EXPECT_EQ(cat({{"run qz-interface-mgmt cellular Cellular1",
					      "run qz-interface-mgmt cellular Cellular1 set_power off"},
					 USB_QUERIES, {"hook usb_off"}}), journal());
}

TEST_F(PeripheralsTest, DisabledLanPortIsSkipped)
{
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_LAN1 | PERIPH_LAN2;
	// Only LAN1 is disabled. Its step ends after the query and eth0 keeps 0x1140, while LAN2 goes
	// through its full list.
	board.devices["ethernet LAN1"].io_state = "disabled";
	switch_mode(MODE_CONSERVATION, Power::off);
	EXPECT_EQ(cat({{"run qz-interface-mgmt ethernet LAN1"}, lan("LAN2", "off")}),
		journal());
	EXPECT_EQ(0x1140, board.netdevs["eth0"].bmcr);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

TEST_F(PeripheralsTest, LedFailureStopsTheLedStepOnly)
{
	control.leds({"a", "b", "c"});
	// With "b" unknown, "a" is switched off, "b" fails and "c" is not tried, so "c" is still on at
	// the end.
	board.leds = {{"a", "on"}, {"c", "on"}};  // the tool knows no LED "b"
	switch_mode(MODE_CONSERVATION, Power::off);
	// The default mask also journals the other peripherals, so only the LED commands are picked
	// out here.
	EXPECT_EQ((Lines{"run qz-interface-mgmt led a set_state off", "run qz-interface-mgmt led b set_state off"}),
		effects("run qz-interface-mgmt led"));
	// The LED step is the last of the sequence, so the failed command must also be the last
	// journal entry.
	EXPECT_EQ("run qz-interface-mgmt led b set_state off", journal().back());
	EXPECT_EQ("qz-interface-mgmt: no LED b\nFailed to power LED b.\nFailed to switch off LEDs.\n", err());
	EXPECT_EQ((std::map<std::string, std::string>{{"a", "off"}, {"c", "on"}}), board.leds);
}

// A name from the configuration is one argument of the tool, never shell
// syntax.
TEST_F(PeripheralsTest, LedNameIsOneArgument)
{
	control.leds({"st;reboot", "$(reboot)"});
	board.leds = {{"st;reboot", "on"}, {"$(reboot)", "on"}};
	switch_one(PERIPH_LED, Power::off);
	// The quotes belong to the journal's form of the command. The board's LED table below is keyed
	// by the bare names, and both entries changing to "off" shows that each name arrived whole.
	EXPECT_EQ((Lines{"run qz-interface-mgmt led 'st;reboot' set_state off",
					 "run qz-interface-mgmt led '$(reboot)' set_state off"}), journal());
	EXPECT_EQ((std::map<std::string, std::string>{{"st;reboot", "off"}, {"$(reboot)", "off"}}), board.leds);
	EXPECT_EQ("", err());
}

TEST_F(PeripheralsTest, NoLedListOrAnEmptyOneSwitchesNothing)
{
	// The LED bit is set, so it is the empty list alone that keeps the tool from being run.
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_LED;
	ctl->conf.spnd_leds.clear();
	switch_mode(MODE_CONSERVATION, Power::off);
	control.leds({});
	switch_mode(MODE_CONSERVATION, Power::off);
	switch_one(PERIPH_LED, Power::on);
	EXPECT_EQ(Lines{}, journal());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

// ---- the hooks in the sequencer, as start-up installs them

// A hook that fails names its peripheral and makes the result 1; the
// sequence goes on.
TEST_F(PeripheralsTest, SequencerReportsAFailingHookAndGoesOn)
{
	// The board's own hooks replace the noting ones for WiFi and USB. SD keeps its noting hook,
	// whose mark shows how far the sequence got.
	ctl->wifi_off = wifi_power_off;
	ctl->usb_off = usb_power_off;
	ctl->conf.spnd_peripheral[MODE_CONSERVATION] = PERIPH_WIFI1 | PERIPH_USB | PERIPH_SD;
	// Makes the write to this file fail with EIO, which breaks the WiFi hook part way.
	board.files[GPIO + "/gpio323/direction"].write_errno = EIO;  // WiFi ends with -1
	EXPECT_EQ(-EIO, pwr_peripherals(ctl, MODE_CONSERVATION, Power::off));
	EXPECT_EQ(path_error("write error", GPIO + "/gpio323/direction", "Input/output error") + "Failed to switch off WiFi1.\n", err());
	// SD is the last peripheral in this mask, so its mark at the end shows that the steps after
	// the failed WiFi hook were still taken.
	EXPECT_EQ("hook sd_off", journal().back());
	EXPECT_EQ("0\n", gpio_value(board, 454));
}

}  // namespace
}  // namespace qz::sim
