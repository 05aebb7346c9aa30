// SPDX-License-Identifier: Apache-2.0
// Wake-on-LAN: set_lan_wol on the simulated board, one port at a time
// through the ethtool ioctl.
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "qz/ethernet.h"
#include "qz/peripherals.h"

namespace qz::sim {
namespace {

// Checks that set_lan_wol arms magic-packet wake-up on the simulated board's LAN ports, and what
// it leaves behind when it can't. Each test sets up the board and the source table first, then
// calls arm(), which loads the table into the control block and runs the function. The results are
// read back from the board: the ordered ethtool calls, the sockets requested, the handles still
// open, each interface's final wolopts and the captured output. Two parameterized suites put rows
// of skipped and failing ports through the same steps.
const SocketCall GENERIC_NETLINK = {AF_NETLINK, SOCK_RAW, NETLINK_GENERIC};

// 0x0021 is WAKE_PHY (0x01) plus WAKE_MAGIC (0x20), with nothing armed yet. The tests compare
// whole strings, so a changed flag or digit fails them.
const std::string GWOL_ETH0 = "ioctl SIOCETHTOOL eth0 ETHTOOL_GWOL -> supported 0x0021 wolopts 0x0000";
const std::string SWOL_ETH0 = "ioctl SIOCETHTOOL eth0 ETHTOOL_SWOL wolopts 0x0020";
const std::string GWOL_ETH1 = "ioctl SIOCETHTOOL eth1 ETHTOOL_GWOL -> supported 0x0021 wolopts 0x0000";
const std::string SWOL_ETH1 = "ioctl SIOCETHTOOL eth1 ETHTOOL_SWOL wolopts 0x0020";

// set_lan_wol on its own, with a wake-up source table of the test's making.
class WolTest : public SimTest {
protected:
	// Names and paths come from the production table, so the tests rely on its order: row 1 must
	// be LAN1 and row 2 LAN2, the two rows that the skip cases switch off.
	wakeup_src sources[3] = {
		{WAKEUP_SOURCES[0].name, WAKEUP_SOURCES[0].path, true},
		{WAKEUP_SOURCES[1].name, WAKEUP_SOURCES[1].path, true},
		{WAKEUP_SOURCES[2].name, WAKEUP_SOURCES[2].path, true},
	};
	pwr_control ctl;

	// Hands over the first `count` rows, at most 3, the size of `sources`. Changes to `sources`
	// must be made before this call, because the table is filled here.
	int arm(uint32_t count = 3)
	{
		ctl.board.wakeup_srcs.assign(sources, sources + count);
		return set_lan_wol(&ctl);
	}

	std::vector<std::string> ethtool() const { return effects("ioctl SIOCETHTOOL"); }
};

TEST_F(WolTest, ArmsMagicPacketOnEveryEnabledPortThroughOneGenericNetlinkSocketEach)
{
	EXPECT_EQ(0, arm());

	EXPECT_EQ(std::vector<std::string>({GWOL_ETH0, SWOL_ETH0, GWOL_ETH1, SWOL_ETH1}), ethtool());
	// One entry per port: the socket used for eth0 is not reused for eth1.
	EXPECT_EQ(std::vector<SocketCall>({GENERIC_NETLINK, GENERIC_NETLINK}), board.sockets);
	EXPECT_EQ(std::vector<std::string>(), board.open_handles());
	EXPECT_EQ(WAKE_MAGIC, board.netdevs["eth0"].wolopts);
	EXPECT_EQ(WAKE_MAGIC, board.netdevs["eth1"].wolopts);
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
}

TEST_F(WolTest, ReplacesOtherArmedModesWithMagicPacketAlone)
{
	NetDev& eth0 = board.netdevs["eth0"];
	// These flags add up to 0x003b (0x01 + 0x02 + 0x08 + 0x10 + 0x20), and the armed ones below to
	// 0x0029 (0x01 + 0x08 + 0x20), the values expected in the first GWOL line. Magic packet is
	// armed already, yet a write is still expected, since the other modes have to go.
	eth0.wol_supported = WAKE_PHY | WAKE_UCAST | WAKE_BCAST | WAKE_ARP | WAKE_MAGIC;
	eth0.wolopts = WAKE_PHY | WAKE_BCAST | WAKE_MAGIC;
	board.netdevs["eth1"].wolopts = WAKE_PHY;

	EXPECT_EQ(0, arm());

	EXPECT_EQ(std::vector<std::string>({"ioctl SIOCETHTOOL eth0 ETHTOOL_GWOL -> supported 0x003b wolopts 0x0029",
			  SWOL_ETH0, "ioctl SIOCETHTOOL eth1 ETHTOOL_GWOL -> supported 0x0021 wolopts 0x0001", SWOL_ETH1}),
		ethtool());
	EXPECT_EQ(WAKE_MAGIC, eth0.wolopts);
	EXPECT_EQ(WAKE_MAGIC, board.netdevs["eth1"].wolopts);
}

// Rows that are not enabled LAN wake-up sources, and ports the interface
// manager does not offer, are passed over without a word.
struct SkipCase {
	// Becomes part of the generated test's name, so it must be unique and hold only letters and
	// digits.
	const char* name;
	uint32_t count;
	bool lan1_enabled;
	bool lan2_enabled;
	std::function<void(Board&)> setup;
	// The expected calls in order, two for each armed port: a read, then a write.
	std::vector<std::string> ethtool;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SkipCase; without it a failing row would be printed as raw bytes.
void PrintTo(const SkipCase& c, std::ostream* os)
{
	*os << c.name;
}

class WolSkipTest : public WolTest, public ::testing::WithParamInterface<SkipCase> {};

const SkipCase SKIP_CASES[] = {
	{"EmptyTable", 0, true, true, [](Board&) {}, {}},
	{"OnlyRtc0Enabled", 3, false, false, [](Board&) {}, {}},
	{"Lan1NotAWakeupSource", 3, false, true, [](Board&) {}, {GWOL_ETH1, SWOL_ETH1}},
	{"Lan1PortAbsent", 3, true, true, [](Board& b) { b.devices["ethernet LAN1"].present = false; },
		{GWOL_ETH1, SWOL_ETH1}},
	{"Lan1PortNotEnabled", 3, true, true, [](Board& b) { b.devices["ethernet LAN1"].io_state = "disabled"; },
		{GWOL_ETH1, SWOL_ETH1}},
	{"Lan2PortNotEnabled", 3, true, true, [](Board& b) { b.devices["ethernet LAN2"].io_state = "disabled"; },
		{GWOL_ETH0, SWOL_ETH0}},
	{"NoPortOffered", 3, true, true,
		[](Board& b) {
			b.devices["ethernet LAN1"].present = false;
			b.devices["ethernet LAN2"].io_state = "unknown";
		},
		{}},
};

TEST_P(WolSkipTest, ArmsOnlyEnabledLanSourcesWhosePortIsOffered)
{
	const SkipCase& c = GetParam();
	sources[1].enabled = c.lan1_enabled;
	sources[2].enabled = c.lan2_enabled;
	c.setup(board);

	EXPECT_EQ(0, arm(c.count));

	EXPECT_EQ(c.ethtool, ethtool());
	// Two calls share one socket, so {GWOL_ETH1, SWOL_ETH1} means one socket and an empty list
	// none.
	EXPECT_EQ(c.ethtool.size() / 2, board.sockets.size());
	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
	// A row that is no enabled LAN source is not even asked about.
	if (c.count == 0 || (!c.lan1_enabled && !c.lan2_enabled)) {
		// Stricter than an empty ethtool list. NoPortOffered also expects no ethtool calls, but
		// its sources are enabled, so it is not held to an empty journal.
		EXPECT_EQ(std::vector<std::string>(), journal());
	}
}

INSTANTIATE_TEST_SUITE_P(Rows, WolSkipTest, ::testing::ValuesIn(SKIP_CASES),
	[](const ::testing::TestParamInfo<SkipCase>& p) { return std::string(p.param.name); });

// Every failure stops at the failing port with its -errno: the ports after
// it are not touched, the ports before it stay armed, and the port's socket
// is closed again.
struct FailCase {
	const char* name;
	std::function<void(Board&)> setup;
	int result;
	std::string err;
	std::vector<std::string> ethtool;
	// Counts requests, not successes: SocketRefused expects 1, while the name that is too long
	// fails before a socket is requested and expects 0.
	size_t sockets;
	uint32_t eth0_wolopts;
	uint32_t eth1_wolopts;
};

void PrintTo(const FailCase& c, std::ostream* os)
{
	*os << c.name;
}

class WolFailTest : public WolTest, public ::testing::WithParamInterface<FailCase> {};

// Two rows share -EOPNOTSUPP and differ in where it arises: in one the read succeeds but reports
// no WAKE_MAGIC, in the other the read itself fails. The message and the ethtool lines tell them
// apart.
const FailCase FAIL_CASES[] = {
	{"PortWithoutMagicPacketIsNamedByItsInterface",
		[](Board& b) {
			// The message must name the kernel's interface, not the port.
			b.devices["ethernet LAN1"].device_name = "end0";
			// A separate copy, so taking magic packet away from end0 leaves eth0 as it was, and
			// the final check of eth0 still expects 0.
			b.netdevs["end0"] = b.netdevs["eth0"];
			b.netdevs["end0"].wol_supported = WAKE_PHY;
		},
		-EOPNOTSUPP, "ERR: The end0 does not support WOL settings\nFailed to set ethtool.\n",
		{"ioctl SIOCETHTOOL end0 ETHTOOL_GWOL -> supported 0x0001 wolopts 0x0000"}, 1, 0, 0},
	{"ReadingTheSettingsFails",
		[](Board& b) { b.netdevs["eth0"].ioctl_errno[SIOCETHTOOL] = EOPNOTSUPP; },
		-EOPNOTSUPP, "ERR: failed to get ethernet info: Operation not supported\nFailed to set ethtool.\n",
		{"ioctl SIOCETHTOOL eth0 failed: Operation not supported"}, 1, 0, 0},
	{"WritingTheSettingsFails", [](Board& b) { b.netdevs["eth0"].set_wol_errno = EBUSY; },
		-EBUSY, "ERR: failed to set WOL: Device or resource busy\nFailed to set ethtool.\n",
		{GWOL_ETH0, "ioctl SIOCETHTOOL eth0 failed: Device or resource busy"}, 1, 0, 0},
	{"SocketRefused", [](Board& b) { b.socket_errno[AF_NETLINK] = EMFILE; }, -EMFILE, "Failed to set ethtool.\n", {}, 1, 0,
		0},
	{"NameLongerThan16", [](Board& b) { b.devices["ethernet LAN1"].device_name = "abcdefghijklmnopq"; },
		-ENAMETOOLONG, "LAN abcdefghijklmnopq, exceeds 16\nFailed to set ethtool.\n", {}, 0, 0, 0},
	// Sixteen characters do not fit the kernel's name field either: cut,
	// they could name another interface, so they fail the same way.
	{"NameOf16DoesNotFit", [](Board& b) { b.devices["ethernet LAN1"].device_name = "abcdefghijklmnop"; },
		-ENAMETOOLONG, "LAN abcdefghijklmnop, exceeds 16\nFailed to set ethtool.\n", {}, 0, 0, 0},
	{"Lan2FailsAfterLan1WasArmed", [](Board& b) { b.netdevs["eth1"].wol_supported = WAKE_PHY; },
		-EOPNOTSUPP, "ERR: The eth1 does not support WOL settings\nFailed to set ethtool.\n",
		{GWOL_ETH0, SWOL_ETH0, "ioctl SIOCETHTOOL eth1 ETHTOOL_GWOL -> supported 0x0001 wolopts 0x0000"}, 2,
		WAKE_MAGIC, 0},
};

TEST_P(WolFailTest, StopsAtTheFailingPort)
{
	const FailCase& c = GetParam();
	c.setup(board);

	// All three rows are enabled here, so LAN1 is handled before LAN2 and a failure at LAN1 must
	// leave eth1 unarmed.
	EXPECT_EQ(c.result, arm());

	EXPECT_EQ(c.err, err());
	EXPECT_EQ("", out());
	EXPECT_EQ(c.ethtool, ethtool());
	// Builds c.sockets equal entries: 2 when LAN2 fails after LAN1, an empty list for 0.
	EXPECT_EQ(std::vector<SocketCall>(c.sockets, GENERIC_NETLINK), board.sockets);
	EXPECT_EQ(std::vector<std::string>(), board.open_handles());
	// For Lan2FailsAfterLan1WasArmed this is WAKE_MAGIC: the port already armed is not rolled
	// back.
	EXPECT_EQ(c.eth0_wolopts, board.netdevs["eth0"].wolopts);
	EXPECT_EQ(c.eth1_wolopts, board.netdevs["eth1"].wolopts);
}

INSTANTIATE_TEST_SUITE_P(Failures, WolFailTest, ::testing::ValuesIn(FAIL_CASES),
	[](const ::testing::TestParamInfo<FailCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
