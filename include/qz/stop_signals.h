// SPDX-License-Identifier: Apache-2.0
// SIGTERM, SIGHUP and SIGINT while a transition runs: the handler only notes
// the signal; the transition looks at it between its steps.
#pragma once

namespace qz {

// Scoped: the dispositions before are restored when it ends.  A signal the
// utility was started with ignored stays ignored.
class StopSignals {
public:
	StopSignals();
	~StopSignals();
	StopSignals(const StopSignals&) = delete;
	StopSignals& operator=(const StopSignals&) = delete;
};
// The first stop signal noted since the StopSignals began, or 0.
int stop_signal();
// "SIGTERM", "SIGHUP", "SIGINT".
const char* stop_signal_name(int sig);

}  // namespace qz
