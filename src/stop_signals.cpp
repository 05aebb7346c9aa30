// SPDX-License-Identifier: Apache-2.0
// The stop signals of a transition.  See stop_signals.h.
#include <csignal>
#include <iterator>

#include "qz/stop_signals.h"

namespace qz {

namespace {

volatile sig_atomic_t noted_signal = 0;

extern "C" void note_stop_signal(int sig)
{
	if (noted_signal == 0)
		noted_signal = sig;
}

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction saved_actions[std::size(STOP_SIGNALS)];

}  // namespace

StopSignals::StopSignals()
{
	noted_signal = 0;
	struct sigaction note{};
	note.sa_handler = note_stop_signal;
	sigemptyset(&note.sa_mask);
	// Interrupted waits and reads are retried: the step in progress runs
	// to its end, and only then is the signal looked at.
	note.sa_flags = SA_RESTART;
	for (size_t i = 0; i < std::size(STOP_SIGNALS); i++) {
		sigaction(STOP_SIGNALS[i], &note, &saved_actions[i]);
		// A signal the utility was started with ignored (a background job
		// of a script, nohup) stays ignored.
		if (saved_actions[i].sa_handler == SIG_IGN)
			sigaction(STOP_SIGNALS[i], &saved_actions[i], nullptr);
	}
}

StopSignals::~StopSignals()
{
	for (size_t i = 0; i < std::size(STOP_SIGNALS); i++)
		sigaction(STOP_SIGNALS[i], &saved_actions[i], nullptr);
}

int stop_signal()
{
	return noted_signal;
}

const char* stop_signal_name(int sig)
{
	switch (sig) {
	case SIGTERM: return "SIGTERM";
	case SIGHUP: return "SIGHUP";
	case SIGINT: return "SIGINT";
	default: return "a signal";
	}
}

}  // namespace qz
