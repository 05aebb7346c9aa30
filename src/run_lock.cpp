// SPDX-License-Identifier: Apache-2.0
// The run lock and nested runs: the lock file names its holder, and the
// programs a holder starts carry a variable that names it.
#include "qz/run_lock.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/lock_file.h"
#include "qz/platform.h"

namespace qz {

namespace {

// Whether `pid` is a process that is still there.  Only the kernel's "no
// such process" says it is gone: one we may not signal is still alive.
bool process_alive(pid_t pid)
{
	return pid > 0 && (platform().kill(pid, 0) == 0 || errno == EPERM);
}

void announce_wait(pid_t holder)
{
	FILE* err = platform().err();
	// The file keeps the pid of a holder that was killed before it could
	// clear it, and a pid the kernel has not handed out again names no
	// one.
	if (process_alive(holder))
		fprintf(err, "Waiting for another %s run to finish (pid %d)...\n", PROG_NAME, static_cast<int>(holder));
	else
		fprintf(err, "Waiting for another %s run to finish...\n", PROG_NAME);
	fflush(err);
}

}  // namespace

pid_t nested_in()
{
	Platform& p = platform();
	const char* holder = p.getenv(ENV_RUN_HOLDER);
	if (!holder)
		return 0;
	const std::string_view text = holder;
	const size_t colon = text.find(':');
	if (colon == std::string_view::npos || text.substr(colon + 1) != PATH_RUN_LOCK)
		return 0;
	const pid_t pid = parse_pid(text.substr(0, colon)).value_or(0);
	if (pid == 0)
		return 0;
	const AttributeLine file = read_attribute(PATH_RUN_LOCK);
	if (!file.line || parse_pid(*file.line) != pid)
		return 0;
	return process_alive(pid) ? pid : 0;
}

RunLock::~RunLock()
{
	if (fd_ < 0)
		return;
	Platform& p = platform();
	p.setenv(ENV_RUN_HOLDER, nullptr);
	p.unlock(fd_);
}

int RunLock::take()
{
	Platform& p = platform();
	fd_ = p.lock_exclusive(PATH_RUN_LOCK, announce_wait);
	if (fd_ < 0)
		return errno ? -errno : -EIO;
	const std::string holder = std::to_string(p.getpid()) + ":" + PATH_RUN_LOCK;
	// Without it a nested run waits for this one, as it always did.
	static_cast<void>(p.setenv(ENV_RUN_HOLDER, holder.c_str()));
	return 0;
}

}  // namespace qz
