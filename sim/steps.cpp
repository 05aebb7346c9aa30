// SPDX-License-Identifier: Apache-2.0
// The board's numbered steps: the switch that fails one, kills the run at
// it or sends SIGTERM after it, and what the kernel closes when the run
// dies.  Every step kind goes through Board::step() (board_internal.h).
#include <algorithm>
#include <csignal>
#include <new>

#include "board_internal.h"

namespace qz::sim {

bool Board::begin_step()
{
	step_journal_start_ = journal.size();
	if (++steps != fault_at || fault == StepFault::none)
		return false;
	switch (fault) {
	case StepFault::fail:
		note("fault: step " + std::to_string(steps) + " fails");
		return true;
	case StepFault::kill:
		pending_signal_ = SIGKILL;
		break;
	case StepFault::sigterm:
		pending_signal_ = SIGTERM;
		break;
	case StepFault::exception:
		pending_exception_ = true;
		break;
	case StepFault::none:
		break;
	}
	return false;
}

void Board::end_step()
{
	if (!fault_after.empty() && fault != StepFault::none && fault != StepFault::fail) {
		const auto begun = journal.begin() + static_cast<std::ptrdiff_t>(std::min(step_journal_start_, journal.size()));
		if (std::any_of(begun, journal.end(), [this](const std::string& e) { return starts_with(e, fault_after); })) {
			fault_after.clear();
			if (fault == StepFault::exception)
				pending_exception_ = true;
			else
				pending_signal_ = fault == StepFault::kill ? SIGKILL : SIGTERM;
		}
	}
	if (pending_exception_) {
		pending_exception_ = false;
		note("fault: std::bad_alloc after step " + std::to_string(steps));
		throw std::bad_alloc();
	}
	const int sig = pending_signal_;
	if (sig == 0)
		return;
	pending_signal_ = 0;
	note("fault: " + std::string(sig == SIGKILL ? "SIGKILL" : "SIGTERM") + " after step " + std::to_string(steps));
	// As the kernel delivers it: SIGKILL and a signal at its default end
	// the process at once, an ignored one is dropped, a handler runs.
	struct sigaction action{};
	sigaction(sig, nullptr, &action);
	if (sig == SIGKILL || action.sa_handler == SIG_DFL)
		throw Killed{sig};
	if (action.sa_handler != SIG_IGN)
		raise(sig);
}

void Board::process_died()
{
	for (auto it = fds_.begin(); it != fds_.end();)
		close((it++)->first);
	for (auto& [fp, pipe] : pipes_)
		fclose(fp);
	pipes_.clear();
	for (Stream* s : std::set<Stream*>(streams_))
		fclose(s->fp);
}

}  // namespace qz::sim
