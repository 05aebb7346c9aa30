// SPDX-License-Identifier: Apache-2.0
// The maker's interface manager: whether a port, disk or modem is there,
// and the properties it prints of it.
#pragma once

#include <string>

namespace qz {

constexpr const char* INTERFACE_TOOL = "qz-interface-mgmt";

// Presence: the tool's status alone, its output discarded.
[[nodiscard]] bool tool_has(const char* kind, const char* name);

// What the interface manager says of one port or disk, from one run of it:
// whether it is there (its status) and the properties it printed.  On the
// board the tool may cost more than a whole run of ours, so a step asks it
// once and reads every property it needs from the answer.
struct ToolAnswer {
	std::string query;  // the command as run, for a message about its answer
	bool present = false;
	std::string output;
};

[[nodiscard]] ToolAnswer ask_tool(const char* kind, const char* name);
// A property of the answer, as a line read gives it; empty, after a line
// naming the query and the property, when the tool printed none.
[[nodiscard]] std::string answer_property(const ToolAnswer& a, const char* property);
// Present, with an IO_STATE that begins with "enabled".
[[nodiscard]] bool usable(const ToolAnswer& a);

}  // namespace qz
