// SPDX-License-Identifier: Apache-2.0
// Prometheus' text exposition format, for `info --prometheus` and
// node_exporter's textfile collector: families with their HELP and TYPE
// lines, samples, label values quoted as the format says.  Which facts
// become which families is the info report's (status.cpp), beside its
// other two renderings, so a fact of `info` is rendered in one place.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qz {

class Exposition {
public:
	// A family of the utility's (its name gets the prefix "qz_pwr_mgmt_"),
	// "gauge" or "counter", with its help text.
	void family(const char* name, const char* type, const char* help);
	// One sample of the last family; `labels` as name and value pairs.
	void sample(const std::vector<std::pair<const char*, std::string>>& labels, const std::string& value);
	const std::string& text() const { return text_; }

private:
	std::string name_;
	std::string text_;
};

// A sample's value of seconds, to the millisecond.
std::string metric_seconds(double value);

}  // namespace qz
