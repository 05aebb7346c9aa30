// SPDX-License-Identifier: Apache-2.0
// `info --prometheus`: the board's power state in Prometheus' text
// exposition format, for node_exporter's textfile collector.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "qz/context.h"
#include "qz/standby_log.h"

namespace qz {

// The facts the metrics show, as `info` read them.
struct MetricFacts {
	// "active", "conservation" or "interrupted".
	std::string mode;
	std::vector<wakeup_src> wakeup_srcs;
	// The tokens of the peripherals a low-power mode has switched off now.
	std::vector<std::string> peripherals_off;
	std::optional<LastStandby> last_standby;
	// When the wake-up timer brings the board back to Active, while it is
	// pending.
	std::optional<time_t> back_to_active;
	// None when the kept counts cannot be read: no counter is shown then,
	// rather than counts that start again from 0.
	std::optional<TransitionCounts> counts;
};

// The whole exposition, each family with its HELP and TYPE lines.
std::string prometheus_text(const MetricFacts& facts);

}  // namespace qz
