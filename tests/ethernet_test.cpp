// SPDX-License-Identifier: Apache-2.0
// The LAN PHYs' power switch, lan_phy_power, as the sequencer's LAN steps run
// it on the simulated HV-7210E: the BMCR's power-down bit, messages, results.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "peripherals_fixture.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

// ---- lan_phy_power, as the LAN steps of pwr_peripherals run it

// A PHY that could not be switched is named after the step's own line; an
// interface without a PHY to ask has nothing to switch.
const std::string LAN1_FAILED = "Failed to switch off LAN1.\n";

// One switch of a LAN port: how the board is prepared, what is asked, and everything the step may
// leave behind. The messages and the journal are compared whole, so an extra line fails a row as
// surely as a missing one.
struct PhyCase {
	const char* name;
	std::function<void(Board&)> setup;
	const char* port;
	Power state;
	std::string err;
	// Empty where the step gives up before its first ioctl: a name too long, or no socket.
	Lines journal;  // after the DEVICE_NAME query
	// Compared only if that interface exists on the board afterwards; the rows without one put 0
	// here.
	uint16_t bmcr_after;  // of the port's interface
	// True also where opening the socket fails, since the attempt itself is recorded. A name that
	// is too long is refused before that.
	bool socket_asked;
};

void PrintTo(const PhyCase& c, std::ostream* os)
{
	*os << c.name;
}

class PhyTest : public PeripheralsTest, public ::testing::WithParamInterface<PhyCase> {};

// Prepares the board, runs one LAN step and then checks its output, its journal, the register, the
// sockets and the open handles. The failing rows go through the same checks, so they also show
// that an error leaves the register alone and no handle open.
TEST_P(PhyTest, SwitchesOnlyThePowerDownBit)
{
	const PhyCase& c = GetParam();
	c.setup(board);
	// Any port other than LAN1 selects LAN2's bit.
	switch_one(std::string(c.port) == "LAN1" ? PERIPH_LAN1 : PERIPH_LAN2, c.state);
	EXPECT_EQ("", out());
	EXPECT_EQ(c.err, err());
	// Every row begins with the tool's query for the port, so the rows list just what follows it.
	EXPECT_EQ(cat({{std::string("run qz-interface-mgmt ethernet ") + c.port}, c.journal}), journal());
	std::string ifname = board.devices["ethernet " + std::string(c.port)].device_name;
	// Cuts the name as the step does: "eth0=primary" becomes "eth0". Without an equals sign find
	// gives npos, and the whole name stays.
	ifname = ifname.substr(0, ifname.find('='));
	// Asked first because indexing a map adds a missing key, which would bring back an interface
	// that the row had removed.
	if (board.netdevs.count(ifname)) {
		EXPECT_EQ(c.bmcr_after, board.netdevs[ifname].bmcr);
	}
	EXPECT_EQ(c.socket_asked ? std::vector<SocketCall>{INET_DGRAM} : std::vector<SocketCall>{}, board.sockets);
	EXPECT_EQ(Lines{}, board.open_handles());
}

void bmcr(Board& b, const std::string& ifname, uint16_t value)
{
	b.netdevs[ifname].bmcr = value;
}
// Gives LAN1 an interface of this name, with a PHY at address 3. Stock eth0 answers with address
// 0, so a 3 in the journal shows that the address came from the query. The register keeps NetDev's
// initial value, which the rows expect to be 0x1140. The interface exists even under a name too
// long to use, so the test can see that its register was not written.
void device_name(Board& b, const std::string& name)
{
	b.devices["ethernet LAN1"].device_name = name;
	NetDev dev;
	dev.has_phy = true;
	dev.phy_id = 3;
	b.netdevs[name] = dev;
}
// The journal of a switch that succeeds: ask for the PHY's address, read register 0, the BMCR, and
// write it back. The read has to come first, because the written value is the read one with a
// single bit changed.
Lines phy_ops(const std::string& ifname, int phy, const std::string& before, const std::string& after)
{
	const std::string p = std::to_string(phy);
	return {
		"ioctl SIOCGMIIPHY " + ifname + " -> phy " + p,
		"ioctl SIOCGMIIREG " + ifname + " phy " + p + " reg 0 -> " + before,
		"ioctl SIOCSMIIREG " + ifname + " phy " + p + " reg 0 val " + after,
	};
}
// The lengths around the kernel's limit: IFNAMSIZ is 16 with the terminating null, so 15
// characters are the longest name that fits.
const std::string NAME15 = "abcdefghijklmno";
const std::string NAME16 = "abcdefghijklmnop";
const std::string NAME17 = "abcdefghijklmnopq";

// The power-down bit is 0x0800: switching off turns 0x1140 into 0x1940, and switching on turns
// 0xffff into 0xf7ff. A PHY already in the wanted state is still written, with the value read. The
// failures differ in what they print: when the PHY query fails, its ERR line stands alone; a
// failed read or write adds LAN1_FAILED to its own; a missing socket gives LAN1_FAILED only.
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

}  // namespace
}  // namespace qz::sim
