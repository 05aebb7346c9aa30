// SPDX-License-Identifier: Apache-2.0
// The Ethernet ports' PHYs, as the interface manager names their
// interfaces.
#pragma once

#include "qz/context.h"
#include "qz/interface_tool.h"

namespace qz {

// Powers the PHY of a LAN port, which the tool answered for, down or up
// through its BMCR: 0, or -errno when the PHY could not be switched (after
// perror's text of the failed ioctl, or what naming the interface or
// opening the socket printed).  An interface with no PHY to ask (no MII
// support, or gone) has nothing to switch: 0.
[[nodiscard]] int lan_phy_power(const tool_answer& port, Power power);

}  // namespace qz
