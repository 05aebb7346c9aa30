// SPDX-License-Identifier: Apache-2.0
// The one way the utility writes a file whole: the transition record in
// /run and what it keeps in /var/lib.  A reader sees the old file or the
// new one, never a part; nothing at the temporary name can hold the run or
// turn the write elsewhere; and what is kept on storage survives a power
// cut once the call returns.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace qz {

class Platform;

// Where the file lives: a tmpfs, which a power cut empties anyway, or
// storage that must hold the file through one.
enum class Storage { memory, persistent };

// Writes `text` as the whole of `path`, through `path` + ".new" in the same
// directory:
// - whatever stands at the temporary name is removed without following it
//   (a file, a FIFO, a symlink, an empty directory);
// - the temporary file is created anew (O_CREAT | O_EXCL | O_NOFOLLOW |
//   O_NONBLOCK), so nothing there is opened, followed or waited on, with
//   `mode` (less the umask: never more open than asked, even for a moment)
//   and then given `mode` whole, whatever the umask of the run took away;
// - written, and on persistent storage fsync'ed, before the rename; the
//   directory fsync'ed after it.
// 0, or -errno of the step that failed, after which `path` is as it was
// and the temporary file is gone (a failed fsync of the directory leaves
// the new file in place, not yet durable).  Prints nothing.
[[nodiscard]] int write_whole_file(const char* path, std::string_view text, Storage storage, mode_t mode);
// The same through `p`: the simulated board keeps its own state on the
// real platform while it stands in for the board.
[[nodiscard]] int write_whole_file(
	Platform& p, const char* path, std::string_view text, Storage storage, mode_t mode);

}  // namespace qz
