// SPDX-License-Identifier: Apache-2.0
// The run lock: an exclusive flock on a file, as the kernel gives it to one
// run at a time.  On a board of its own the lock is modelled (another run
// may hold it, a directory may refuse the file); on a board kept in a
// directory (qz-pwr-mgmt-sim) it is a real flock taken through the real
// platform, so two runs in two processes wait for each other.
#include <unistd.h>

#include <cerrno>

#include "board_internal.h"
#include "qz/context.h"
#include "qz/lock_file.h"

namespace qz::sim {

namespace {

// The board and the utility's own notice, while a run of qz-pwr-mgmt-sim
// waits for a real lock: a person must see the notice then, not after the
// run with the rest of its output.
Board* waiting_board = nullptr;
void (*utility_waiting)(pid_t) = nullptr;

void show_wait_now(pid_t holder)
{
	if (utility_waiting)
		utility_waiting(holder);
	waiting_board->show_err_now();
}

}  // namespace

int Board::lock_exclusive(const char* path, void (*waiting)(pid_t holder))
{
	const std::string name = path;
	int real_fd = -1;
	if (lock_through) {
		const std::string file = lock_dir + name.substr(name.rfind('/'));
		waiting_board = this;
		utility_waiting = waiting;
		real_fd = lock_through->lock_exclusive(file.c_str(), show_wait_now);
		waiting_board = nullptr;
		if (real_fd < 0)
			return -1;
		if (after_lock)
			after_lock();
	} else {
		// What open(O_RDWR | O_CREAT) and flock give on a real system.
		const std::string parent = name.substr(0, name.rfind('/'));
		auto it = files.find(name);
		if (dirs.count(name))
			errno = EISDIR;
		else if (it == files.end() && !dirs.count(parent))
			errno = ENOENT;
		else if (read_only_dirs.count(parent))
			errno = EROFS;
		else if (it != files.end() && it->second.open_errno)
			errno = it->second.open_errno;
		else
			errno = 0;
		if (errno)
			return -1;
		if (lock_held_elsewhere) {
			if (waiting)
				waiting(holder_in_lock_file(files[name].data));
			note("wait for lock " + name);
			if (other_run)
				other_run(*this);
			lock_held_elsewhere = false;
		}
		files[name].data = lock_file_text(run_pid);
		// Made with mode 0600 (less the umask), and given 0600 whenever it
		// has another: root's alone either way.
		files[name].mode = 0600;
	}
	note("lock " + name);
	fds_[next_fd_] = new Handle{Handle::run_lock, 0, 0, 0, name, real_fd};
	return next_fd_++;
}

int Board::unlock(int fd)
{
	auto it = fds_.find(fd);
	if (it != fds_.end() && it->second->kind == Handle::run_lock) {
		if (it->second->real_fd >= 0) {
			const int real_fd = it->second->real_fd;
			it->second->real_fd = -1;
			lock_through->unlock(real_fd);
		} else if (auto file = files.find(it->second->path); file != files.end()) {
			file->second.data.clear();
		}
	}
	return close(fd);
}

pid_t Board::getpid()
{
	return run_pid;
}

uid_t Board::geteuid()
{
	return euid;
}

int Board::kill(pid_t pid, int sig)
{
	// The utility only asks whether a process is there.
	if (sig != 0 || pid <= 0) {
		errno = EINVAL;
		return -1;
	}
	// A board kept in a directory shares its lock, and its holders, with
	// real processes.
	if (lock_through)
		return lock_through->kill(pid, sig);
	if (pid == run_pid)
		return 0;
	auto it = processes.find(pid);
	errno = it == processes.end() ? ESRCH : it->second;
	return errno ? -1 : 0;
}

}  // namespace qz::sim
