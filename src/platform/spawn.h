// SPDX-License-Identifier: Apache-2.0
// How the real platform starts programs: found as execvp finds them, started
// with posix_spawn from an argument vector (no shell between), given
// system()'s signal handling when the utility waits for them, and their
// statuses shaped the way system() and popen() report them.
#pragma once

#include <sys/types.h>

#include "qz/platform.h"

namespace qz {

// A shell reports a command it cannot run with exit code 127; callers treat
// our programs the same way.
constexpr int STATUS_NOT_RUN = 127 << 8;

// Platform::run() on the real system, with its contract: the wait status;
// STATUS_NOT_RUN after the "cannot run" line when the program cannot be
// found or started; -1 with errno, after the same line, when no child could
// be created.
int run_and_wait(const Argv& argv, Output output);

// Why a program is not running, if it is not.
struct SpawnResult {
	int error;   // 0, or -errno
	bool setup;  // the error came before any child was tried
};

// Starts `argv` (not empty), found as run_and_wait() finds it, with its
// standard output (and, with `merge_stderr`, its standard error) on the
// descriptor `writer`, the utility's signal dispositions and mask as they
// are, and SIGPIPE at its default; `*pid` set when it started.  Prints
// nothing.
[[nodiscard]] SpawnResult spawn_writing_to(const Argv& argv, int writer, bool merge_stderr, pid_t* pid);

// Whether a start that failed with `error` (-errno) made no child at all, so
// that fork() and system() would have failed too: EAGAIN and ENOMEM only.
// Every other failure is the program not running in a child, which a shell
// reports as 127.
bool no_child_created(int error);

// waitpid() of `pid`, through interruptions: the wait status, or -1 with
// errno.
int wait_for(pid_t pid);

}  // namespace qz
