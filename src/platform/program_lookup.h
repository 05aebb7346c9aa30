// SPDX-License-Identifier: Apache-2.0
// How a program named without a '/' is found, and the line a program that
// cannot run leaves: shared by the real platform and the simulated board,
// so that both find and report programs the same way.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qz {

// Where a program named without a '/' is looked for, in order: the entries
// of `path_var` (an empty one is the current directory, as for execvp and
// the shell), then those of "/usr/local/sbin", "/usr/local/bin",
// "/usr/sbin", "/usr/bin", "/sbin" and "/bin" it lacks.  `path_var` is the
// PATH value, or null when PATH is unset: cron's "/usr/bin:/bin" still
// finds the module tools in /usr/sbin.
std::vector<std::string> program_dirs(const char* path_var);
// "qz-pwr-mgmt: cannot run <program>: <strerror(error)>\n" on `err`: the one
// line a program that cannot be found or started leaves, before the step's
// own message.
void print_cannot_run(FILE* err, const std::string& program, int error);

}  // namespace qz
