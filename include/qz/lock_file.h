// SPDX-License-Identifier: Apache-2.0
// What the run lock's file holds while a run holds the lock: the holder's
// pid and a newline.  The real lock, the simulated one and the run that
// looks for its holder all read and write it here, so they agree on what a
// damaged file is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

// The pid `text` names: decimal digits alone, a positive number that fits a
// pid_t.  None for anything else (empty, a sign, a blank, a letter, zero, a
// number too large).
inline std::optional<pid_t> parse_pid(std::string_view text)
{
	if (text.empty())
		return std::nullopt;
	int64_t pid = 0;
	for (const char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		pid = pid * 10 + (c - '0');
		if (pid > INT32_MAX)
			return std::nullopt;
	}
	if (pid == 0)
		return std::nullopt;
	return static_cast<pid_t>(pid);
}

// The lock file's text for the holder `pid`.
inline std::string lock_file_text(pid_t pid)
{
	return std::to_string(pid) + "\n";
}

// The holder a lock file's whole text names (its pid, with or without the
// newline), or 0 when it names none: a holder that has not written yet, a
// damaged file.
inline pid_t holder_in_lock_file(std::string_view text)
{
	if (text.ends_with('\n'))
		text.remove_suffix(1);
	return parse_pid(text).value_or(0);
}

}  // namespace qz
