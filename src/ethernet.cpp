// SPDX-License-Identifier: Apache-2.0
// The Ethernet ports: their PHYs' power, whether a port counts as
// disabled, and Wake-on-LAN.
#include "qz/ethernet.h"

#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/printable.h"

namespace qz {

namespace {

constexpr size_t IFNAME_MAX = 16;  // the size of the kernel's name field, as the message names it

// The Linux interface name of an Ethernet port in `ifname`: 0, or
// -ENAMETOOLONG after the length message.  The kernel's name field holds 15
// characters and the terminator: a longer name would reach it cut, and the
// cut name may be another interface, whose PHY or Wake-on-LAN would be set
// instead.
int port_interface(const ToolAnswer& a, std::string& ifname)
{
	ifname = answer_property(a, "DEVICE_NAME");
	ifname.resize(without_newline(ifname).size());
	if (ifname.size() >= IFNAMSIZ) {
		fprintf(platform().err(), "LAN %s, exceeds %zu\n", printable(ifname).c_str(), IFNAME_MAX);
		return -ENAMETOOLONG;
	}
	return 0;
}

// The request record of interface `ifname`, which port_interface() has
// checked to fit.
ifreq interface_request(const std::string& ifname)
{
	ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	ifname.copy(ifr.ifr_name, IFNAMSIZ - 1);
	return ifr;
}

// perror's line for a failed ioctl, and its -errno.
int ioctl_failed(const char* text)
{
	const int error = errno;
	print_perror(text);
	return -error;
}

// Arms Wake-on-LAN (magic packet) on the port the tool answered for: 0, or
// -errno after the failing step's message.
int arm_wol(const ToolAnswer& port)
{
	Platform& p = platform();
	std::string ifname;
	if (const int r = port_interface(port, ifname); r < 0)
		return r;

	ifreq ifr = interface_request(ifname);

	const UniqueFd sock(p.socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
	if (!sock.valid())
		return -errno;

	ethtool_wolinfo wol;
	memset(&wol, 0, sizeof(wol));
	wol.cmd = ETHTOOL_GWOL;
	ifr.ifr_data = reinterpret_cast<char*>(&wol);
	if (p.ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0)
		return ioctl_failed("ERR: failed to get ethernet info");
	if (!(wol.supported & WAKE_MAGIC)) {
		fprintf(p.err(), "ERR: The %s does not support WOL settings\n", printable(ifname).c_str());
		return -EOPNOTSUPP;
	}
	wol.cmd = ETHTOOL_SWOL;
	wol.wolopts = WAKE_MAGIC;
	if (p.ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0)
		return ioctl_failed("ERR: failed to set WOL");
	return 0;
}

}  // namespace

int lan_phy_power(const ToolAnswer& port, Power power)
{
	Platform& p = platform();
	std::string ifname;
	if (const int r = port_interface(port, ifname); r < 0)
		return r;

	const UniqueFd sock(p.socket(AF_INET, SOCK_DGRAM, 0));
	if (!sock.valid())
		return -errno;

	ifreq ifr = interface_request(ifname);
	auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_data);

	if (p.ioctl(sock.get(), SIOCGMIIPHY, &ifr) < 0) {
		const int r = ioctl_failed("ERR: failed to get ethernet phy info");
		return r == -EOPNOTSUPP || r == -ENODEV ? 0 : r;
	}
	mii->reg_num = MII_BMCR;
	if (p.ioctl(sock.get(), SIOCGMIIREG, &ifr) < 0)
		return ioctl_failed("ERR: failed to read BMCR");
	uint16_t bmcr = mii->val_out;
	if (power == Power::on)
		bmcr &= static_cast<uint16_t>(~BMCR_PDOWN);
	else
		bmcr |= BMCR_PDOWN;
	mii->val_in = bmcr;
	mii->reg_num = MII_BMCR;
	if (p.ioctl(sock.get(), SIOCSMIIREG, &ifr) < 0)
		return ioctl_failed("ERR: failed to write BMCR");
	return 0;
}

bool lan_port_disabled(const char* name)
{
	return !usable(ask_tool("ethernet", name));
}

int set_lan_wol(pwr_control* ctl)
{
	assert(ctl);
	for (const wakeup_src& src : ctl->board.wakeup_srcs) {
		if (!src.enabled || strncmp(src.name, "LAN", 3) != 0)
			continue;
		const ToolAnswer port = ask_tool("ethernet", src.name);
		if (!usable(port))
			continue;
		if (const int r = arm_wol(port); r < 0) {
			fprintf(platform().err(), "Failed to set ethtool.\n");
			return r;
		}
	}
	return 0;
}

}  // namespace qz
