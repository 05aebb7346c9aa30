// SPDX-License-Identifier: Apache-2.0
// Prometheus' text exposition format.  See metrics.h.
#include "qz/metrics.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qz/printable.h"

namespace qz {

namespace {

constexpr const char* PREFIX = "qz_pwr_mgmt_";

// A label value as the format quotes it: backslash, double quote and
// newline escaped, and what is not UTF-8 (the format takes nothing else)
// replaced by U+FFFD.  Other control characters are UTF-8 the format takes
// as they are.
std::string label_value(const std::string& text)
{
	std::string quoted;
	for (const char c : valid_utf8(text)) {
		if (c == '\\' || c == '"')
			quoted += '\\';
		if (c == '\n')
			quoted += "\\n";
		else
			quoted += c;
	}
	return quoted;
}

}  // namespace

void Exposition::family(const char* name, const char* type, const char* help)
{
	name_ = std::string(PREFIX) + name;
	text_ += "# HELP " + name_ + " " + help + "\n# TYPE " + name_ + " " + type + "\n";
}

void Exposition::sample(const std::vector<std::pair<const char*, std::string>>& labels, const std::string& value)
{
	text_ += name_;
	if (!labels.empty()) {
		text_ += "{";
		for (size_t i = 0; i < labels.size(); i++)
			text_ += (i ? "," : "") + std::string(labels[i].first) + "=\"" + label_value(labels[i].second) + "\"";
		text_ += "}";
	}
	text_ += " " + value + "\n";
}

std::string metric_seconds(double value)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.3f", value);
	return buf;
}

}  // namespace qz
