// SPDX-License-Identifier: Apache-2.0
// The Ethernet ports: their PHYs, as the interface manager names their
// interfaces, and Wake-on-LAN.
#pragma once

#include "qz/context.h"
#include "qz/interface_tool.h"

namespace qz {

// Powers the PHY of a LAN port, which the tool answered for, down or up
// through its BMCR: 0, or -errno when the PHY could not be switched (after
// perror's text of the failed ioctl, or what naming the interface or
// opening the socket printed).  An interface with no PHY to ask (no MII
// support, or gone) has nothing to switch: 0.
[[nodiscard]] int lan_phy_power(const ToolAnswer& port, Power power);
// Whether the LAN port `name` counts as disabled: absent from the interface
// manager, or its IO_STATE not "enabled".  Prints no message of its own,
// only what a failed query prints.
[[nodiscard]] bool lan_port_disabled(const char* name);
// Arms Wake-on-LAN (magic packet) on every enabled LAN wake-up source: 0,
// or -errno at the first port that fails, after the step's message and
// "Failed to set ethtool.".
[[nodiscard]] int set_lan_wol(pwr_control* ctl);

}  // namespace qz
