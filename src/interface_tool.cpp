// SPDX-License-Identifier: Apache-2.0
// The maker's interface manager, asked once per step.
#include "qz/interface_tool.h"

#include <cstdio>

#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

// Goes by the tool's exit status alone: 0 is yes.
bool tool_has(const char* kind, const char* name)
{
	return run_cmd({INTERFACE_TOOL, kind, name}, Output::discard) == 0;
}

ToolAnswer ask_tool(const char* kind, const char* name)
{
	ToolAnswer a;
	// The command as text, for answer_property() to name in its error message.
	a.query = std::string(INTERFACE_TOOL) + " " + kind + " " + name;
	a.present = query_tool({INTERFACE_TOOL, kind, name}, a.output) == 0;
	return a;
}

std::string answer_property(const ToolAnswer& a, const char* property)
{
	std::string value;
	if (tool_property(a.output, property, value) < 0)
		fprintf(platform().err(), "ERR: %s printed no %s\n", a.query.c_str(), property);
	return value;
}

bool usable(const ToolAnswer& a)
{
	// A failed query stops here, before answer_property() could report a missing property for it.
	// The prefix match also takes longer values, such as "enabled-x".
	return a.present && answer_property(a, "IO_STATE").starts_with("enabled");
}

}  // namespace qz
