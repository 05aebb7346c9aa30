// SPDX-License-Identifier: Apache-2.0
// A program's output read through a pipe on the real system: the streams of
// Platform::popen() and their close.  Reading ends at the end of the pipe,
// or 200 ms after the program has ended while the pipe stays silent, so a
// background child left holding the pipe holds neither the run nor its
// lock.
#pragma once

#include <cstdio>
#include <utility>
#include <vector>

#include "qz/platform.h"

namespace qz {

struct PipeReader;

// The programs whose output is being read, each with its stream.
class ProgramPipes {
public:
	ProgramPipes() = default;
	ProgramPipes(const ProgramPipes&) = delete;
	ProgramPipes& operator=(const ProgramPipes&) = delete;

	// Platform::popen() and Platform::pclose() on the real system, with
	// their contracts.
	FILE* open(const Argv& argv, bool merge_stderr);
	int close(FILE* stream);

private:
	using Entry = std::pair<FILE*, PipeReader*>;
	std::vector<Entry> children_;

	std::vector<Entry>::iterator find(FILE* stream);
	void forget(FILE* stream);
};

}  // namespace qz
