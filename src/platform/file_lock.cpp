// SPDX-License-Identifier: Apache-2.0
// The run lock on the real system: flock(2) on a file of mode 0600 that
// holds the holder's pid while it is held.
#include "platform/file_lock.h"

#include "qz/lock_file.h"
#include "platform/system_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace qz {

namespace {

int flock_retrying(int fd, int operation)
{
	int rc;
	do
		rc = ::flock(fd, operation);
	while (rc != 0 && errno == EINTR);
	return rc;
}

// The pid that the lock's holder wrote into the file, or 0 when it holds
// none yet (it has the lock but has not written, or the file is damaged).
pid_t pid_in_file(int fd)
{
	char text[24];
	const ssize_t n = ::pread(fd, text, sizeof(text), 0);
	return n > 0 ? holder_in_lock_file(std::string_view(text, static_cast<size_t>(n))) : 0;
}

}  // namespace

int lock_file_exclusive(const char* path, void (*waiting)(pid_t holder))
{
	SystemFd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
	if (fd.get() < 0)
		return -errno;
	// A file left by an older version, or made by someone else, keeps its
	// mode on open: anyone who can open it could hold it.
	struct stat st{};
	if (::fstat(fd.get(), &st) != 0)
		return -errno;
	if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
		return -errno;
	if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
		if (errno != EWOULDBLOCK)
			return -errno;
		if (waiting)
			waiting(pid_in_file(fd.get()));
		if (flock_retrying(fd.get(), LOCK_EX) != 0)
			return -errno;
	}
	// Only a courtesy to the next run's message: the lock is held whether
	// or not the pid can be written.
	const std::string text = lock_file_text(::getpid());
	const bool noted = ::ftruncate(fd.get(), 0) == 0 &&
	                   ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
	static_cast<void>(noted);
	return fd.release();
}

int unlock_file(int fd)
{
	// Emptied while still held, so no later run reads a pid that has let
	// go.  An emptying that fails does not fail the unlock: the close below
	// lets go of the lock all the same, and the stale pid it leaves is named
	// by a waiter only while kill(pid, 0) finds that process.
	const bool emptied = ::ftruncate(fd, 0) == 0;
	static_cast<void>(emptied);
	return ::close(fd) == 0 ? 0 : -errno;
}

}  // namespace qz
