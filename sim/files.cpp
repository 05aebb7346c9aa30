// SPDX-License-Identifier: Apache-2.0
// The board's files: the tmpfs /run that makes, renames and removes them,
// sysfs attributes opened as streams, and the kernel objects behind
// /sys/module/NAME and a platform device's driver link.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "board_internal.h"
#include "qz/context.h"

namespace qz::sim {

namespace {

// /run is a tmpfs and /var/lib a disk: files are made there, truncated and
// written whole, as on any file system; elsewhere the board's files are the
// kernel's.
bool on_tmpfs(const std::string& path)
{
	return path == "/run" || path == "/var/lib" || starts_with(path, "/run/") || starts_with(path, "/var/lib/");
}

}  // namespace

FILE* Board::fopen(const char* path, const char* mode)
{
	// Opening for reading is not a numbered step and cannot be hit by the fault switch. Only the
	// first letter of the mode counts, here and in fopen_effect().
	if (mode[0] == 'r')
		return fopen_effect(path, mode);
	// When the switch fails this step, fopen_effect() is not called at all: nothing is created,
	// truncated or journalled, and the caller sees EIO.
	return step([&] { return fopen_effect(path, mode); }, fails_with(EIO, static_cast<FILE*>(nullptr)));
}

int Board::rename(const char* from, const char* to)
{
	auto it = files.find(from);
	if (it == files.end()) {
		errno = ENOENT;
		return -1;
	}
	// A rename does not create directories: the target's parent must already be listed in `dirs`.
	if (!dirs.count(dirname_of(to))) {
		errno = ENOENT;
		return -1;
	}
	if (dirs.count(to)) {
		errno = EISDIR;
		return -1;
	}
	note(std::string("rename ") + from + " " + to);
	// The whole record moves, its kind, executable bit and injected errors included, and replaces
	// any file already at `to`.
	files[to] = it->second;
	files.erase(from);
	return 0;
}

int Board::unlink(const char* path)
{
	// The erase doubles as the existence test: it returns 0 when no file had this path, and only
	// then is the reason looked up. A refused unlink leaves no journal entry.
	if (!files.erase(path)) {
		errno = dirs.count(path) ? EISDIR : ENOENT;
		return -1;
	}
	note(std::string("unlink ") + path);
	return 0;
}

int Board::rmdir(const char* path)
{
	if (!dirs.count(path)) {
		errno = files.count(path) ? ENOTDIR : ENOENT;
		return -1;
	}
	// The trailing slash keeps siblings out: for `/run/a`, the file `/run/a/x` counts as inside,
	// `/run/ab` does not.
	const std::string inside = std::string(path) + "/";
	const auto under = [&inside](const std::string& p) { return starts_with(p, inside); };
	if (std::any_of(dirs.begin(), dirs.end(), under) ||
	    std::any_of(files.begin(), files.end(), [&under](const auto& f) { return under(f.first); })) {
		errno = ENOTEMPTY;
		return -1;
	}
	dirs.erase(path);
	note(std::string("rmdir ") + path);
	return 0;
}

int Board::open_file(const std::string& path, int flags, mode_t mode)
{
	if (!on_tmpfs(path)) {
		errno = ENOENT;
		return -1;
	}
	const auto it = files.find(path);
	const bool directory = dirs.count(path) != 0;
	if (flags & O_DIRECTORY) {
		if (!directory) {
			errno = it == files.end() ? ENOENT : ENOTDIR;
			return -1;
		}
		return new_handle(Handle::directory, path);
	}
	// O_EXCL makes nothing where anything stands, a symlink (dangling or
	// not) included: it is never followed.
	if ((flags & O_CREAT) && (flags & O_EXCL) && (it != files.end() || directory)) {
		errno = EEXIST;
		return -1;
	}
	const bool writing = (flags & O_ACCMODE) != O_RDONLY;
	// Everything the utility writes is root's.
	if ((writing || (flags & O_CREAT)) && euid != 0) {
		errno = EACCES;
		return -1;
	}
	if (directory) {
		errno = writing ? EISDIR : 0;
		if (errno)
			return -1;
		return new_handle(Handle::directory, path);
	}
	if (it != files.end() && it->second.kind == "symlink") {
		if (flags & O_NOFOLLOW) {
			errno = ELOOP;
			return -1;
		}
		return open_file(it->second.data, flags, mode);
	}
	if (it != files.end() && !it->second.kind.empty()) {
		// A FIFO without a reader refuses a writer that will not wait.
		if (it->second.kind == "fifo" && writing && (flags & O_NONBLOCK)) {
			errno = ENXIO;
			return -1;
		}
		throw std::runtime_error("opened " + path + ", a " + it->second.kind +
			": on the board this waits or reads a device");
	}
	if (it == files.end()) {
		if (!(flags & O_CREAT) || !dirs.count(dirname_of(path))) {
			errno = ENOENT;
			return -1;
		}
		if (read_only_dirs.count(dirname_of(path))) {
			errno = EROFS;
			return -1;
		}
		File made;
		made.mode = mode & ~umask & 07777;
		files.emplace(path, made);
		note("create " + path);
	} else if (it->second.open_errno || (writing && it->second.open_write_errno)) {
		errno = it->second.open_errno ? it->second.open_errno : it->second.open_write_errno;
		return -1;
	} else if (writing && (flags & O_TRUNC))
		it->second.data.clear();
	const int fd = new_handle(Handle::file, path);
	fds_[fd]->writable = writing;
	return fd;
}

FILE* Board::fopen_regular(const char* path, size_t max_size)
{
	// The path is judged before anything is opened, so a symlink, fifo or device is refused with
	// an error here instead of being followed or throwing in fopen_effect(). A file of exactly
	// `max_size` bytes still passes. The open that follows is no numbered step.
	const auto it = files.find(path);
	int error = 0;
	if (it == files.end())
		error = dirs.count(path) ? EISDIR : ENOENT;
	else if (it->second.kind == "symlink")
		error = ELOOP;
	else if (!it->second.kind.empty())
		error = EINVAL;
	else if (it->second.open_errno)
		error = it->second.open_errno;
	else if (it->second.data.size() > max_size)
		error = EFBIG;
	if (error) {
		errno = error;
		return nullptr;
	}
	return fopen_effect(path, "r");
}

FILE* Board::fopen_effect(const char* path, const char* mode)
{
	const bool writing = mode[0] != 'r';
	// kmod's list of the modules installed for the running kernel: every
	// module the board has, loaded or not, is one modprobe finds.
	if (!writing && std::string(path) == "/lib/modules/" + std::string(KERNEL_RELEASE) + "/modules.dep") {
		std::string dep;
		for (const auto& [name, loaded] : modules)
			dep += "kernel/drivers/" + name + ".ko:\n";
		auto* s = new Stream;
		s->board = this;
		s->path = path;
		s->data = dep;
		const cookie_io_functions_t io = {Stream::read, Stream::write, nullptr, Stream::close};
		s->fp = fopencookie(s, "r", io);
		streams_.insert(s);
		return s->fp;
	}
	auto it = files.find(path);
	if (it != files.end() && it->second.kind == "symlink")
		return fopen_effect(it->second.data.c_str(), mode);
	// The real open would wait for a writer, or read a device: no run of
	// the utility may do either.
	if (it != files.end() && !it->second.kind.empty())
		throw std::runtime_error(std::string("opened ") + path + ", a " + it->second.kind +
			": on the board this waits or reads a device");
	// A file another user may not read, as the kernel's cpuinfo_cur_freq
	// (0400), refuses every other user's reader.
	if (!writing && it != files.end() && euid != 0 && it->second.uid != euid && !(it->second.mode & 0004)) {
		errno = EACCES;
		return nullptr;
	}
	// Everything the utility writes is root's: sysfs, /run, /var/lib.
	if (writing && euid != 0) {
		errno = EACCES;
		return nullptr;
	}
	if (writing && on_tmpfs(path) && read_only_dirs.count(dirname_of(path))) {
		errno = EROFS;
		return nullptr;
	}
	if (it == files.end() && writing && on_tmpfs(path) && dirs.count(dirname_of(path))) {
		// fopen(3) makes its file with mode 0666.
		File made;
		made.mode = 0666 & ~umask;
		it = files.emplace(path, made).first;
		note(std::string("create ") + path);
	} else if (it != files.end() && writing && on_tmpfs(path))
		it->second.data.clear();
	if (it == files.end()) {
		errno = dirs.count(path) ? (writing ? EISDIR : 0) : ENOENT;
		if (errno)
			return nullptr;
	} else if (it->second.open_errno) {
		errno = it->second.open_errno;
		return nullptr;
	} else if (writing && it->second.open_write_errno) {
		errno = it->second.open_write_errno;
		return nullptr;
	}

	auto* s = new Stream;
	s->board = this;
	s->path = path;
	if (it == files.end())
		s->read_errno = EISDIR;  // a directory opens, but does not read
	else if (!writing) {
		s->data = it->second.data;
		s->read_errno = it->second.read_errno;
	}
	const cookie_io_functions_t io = {Stream::read, Stream::write, nullptr, Stream::close};
	s->fp = fopencookie(s, writing ? "w" : "r", io);
	streams_.insert(s);
	return s->fp;
}

bool Board::kernel_object(const std::string& path) const
{
	const std::string modules_dir = "/sys/module/";
	if (starts_with(path, modules_dir)) {
		// A module that is listed but not loaded does not exist here, and neither does a path
		// below a module's directory, since the whole rest of the path is taken as the name.
		auto m = modules.find(path.substr(modules_dir.size()));
		return m != modules.end() && m->second;
	}
	const std::string devices_dir = "/sys/bus/platform/devices/";
	if (!starts_with(path, devices_dir))
		return false;
	const std::string rest = path.substr(devices_dir.size());
	const size_t slash = rest.find('/');
	// Without a slash `slash` is npos, and substr() then takes the whole rest as the device name.
	const std::string device = rest.substr(0, slash);
	if (!platform_devices.count(device))
		return false;
	if (slash == std::string::npos)
		return true;
	if (rest.substr(slash) != "/driver")
		return false;
	// A bound device shows as a directory under its driver: with
	// `/sys/bus/platform/drivers/drv/dev` in `dirs`, the device `dev` has a driver link.
	for (const std::string& d : dirs)
		if (starts_with(d, DRIVERS) && basename_of(d) == device)
			return true;
	return false;
}

int Board::access(const char* path, int mode)
{
	// These objects have no entry in `files`, so they are answered first, and with success for
	// whatever mode is asked.
	if (kernel_object(path) || (std::string(path) == PATH_RTC && rtc.present))
		return 0;
	auto it = files.find(path);
	if (it != files.end() && it->second.kind == "symlink")
		return access(it->second.data.c_str(), mode);
	if (it == files.end() && !dirs.count(path)) {
		errno = ENOENT;
		return -1;
	}
	// Execute permission of files is the only permission modelled: read and write checks succeed
	// for whatever exists, even where an injected error makes the open fail.
	if ((mode & X_OK) && it != files.end() && !it->second.executable) {
		errno = EACCES;
		return -1;
	}
	return 0;
}

int Board::stat(const char* path, struct stat* st)
{
	*st = {};
	if (kernel_object(path) || dirs.count(path)) {
		st->st_mode = S_IFDIR | 0755;
		return 0;
	}
	if (std::string(path) == PATH_RTC && rtc.present) {
		st->st_mode = S_IFCHR | 0600;
		return 0;
	}
	auto it = files.find(path);
	if (it == files.end()) {
		errno = ENOENT;
		return -1;
	}
	const File& f = it->second;
	if (f.kind == "symlink")
		return stat(f.data.c_str(), st);
	const mode_t type = f.kind == "fifo" ? S_IFIFO : f.kind == "device" ? S_IFCHR : S_IFREG;
	st->st_mode = type | (f.executable ? f.mode | 0111 : f.mode);
	st->st_uid = f.uid;
	st->st_size = static_cast<off_t>(f.data.size());
	return 0;
}

}  // namespace qz::sim
