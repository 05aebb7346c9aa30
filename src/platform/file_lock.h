// SPDX-License-Identifier: Apache-2.0
// The run lock on the real system: an exclusive flock on a file that names
// its holder.
#pragma once

#include <sys/types.h>

namespace qz {

// Platform::lock_exclusive() on the real system, with its contract, but the
// result in one value: the descriptor, or -errno.
[[nodiscard]] int lock_file_exclusive(const char* path, void (*waiting)(pid_t holder));
// Platform::unlock() on the real system: the file emptied, then the
// descriptor closed: 0, or close()'s -errno.
[[nodiscard]] int unlock_file(int fd);

}  // namespace qz
