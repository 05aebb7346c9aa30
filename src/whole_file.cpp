// SPDX-License-Identifier: Apache-2.0
// Writing a file whole.  See whole_file.h.
#include "qz/whole_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "qz/helpers.h"
#include "qz/platform.h"

namespace qz {

namespace {

// unlink(2) never follows a symlink and removes a FIFO or a device as any
// name; a directory takes rmdir(2), and one that is not empty stays, which
// the exclusive create then reports.
int remove_stale(Platform& p, const char* temp)
{
	if (p.unlink(temp) == 0 || errno == ENOENT)
		return 0;
	if (errno == EISDIR && p.rmdir(temp) == 0)
		return 0;
	return failed_errno();
}

int write_all(Platform& p, int fd, std::string_view text)
{
	while (!text.empty()) {
		const ssize_t n = p.write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? failed_errno() : -EIO;
		text.remove_prefix(static_cast<size_t>(n));
	}
	return 0;
}

// The written temporary file, closed; on persistent storage on it.
int write_temp(Platform& p, const char* temp, std::string_view text, Storage storage, mode_t mode)
{
	if (const int r = remove_stale(p, temp); r < 0)
		return r;
	UniqueFd fd(p, p.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
	if (!fd.valid())
		return failed_errno();
	// The umask only takes bits away; what the caller asked for is the
	// file's mode whatever umask the run was started with.
	int r = p.fchmod(fd.get(), mode) == 0 ? 0 : failed_errno();
	if (r == 0)
		r = write_all(p, fd.get(), text);
	if (r == 0 && storage == Storage::persistent && p.fsync(fd.get()) != 0)
		r = failed_errno();
	// A close can report the last of a write that failed on its way out.
	if (fd.reset() != 0 && r == 0)
		r = failed_errno();
	return r;
}

std::string directory_of(const char* path)
{
	const std::string_view p(path);
	const size_t slash = p.rfind('/');
	if (slash == std::string_view::npos)
		return ".";
	return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

}  // namespace

int write_whole_file(const char* path, std::string_view text, Storage storage, mode_t mode)
{
	return write_whole_file(platform(), path, text, storage, mode);
}

int write_whole_file(Platform& p, const char* path, std::string_view text, Storage storage, mode_t mode)
{
	const std::string temp = std::string(path) + ".new";
	if (const int r = write_temp(p, temp.c_str(), text, storage, mode); r < 0) {
		p.unlink(temp.c_str());
		return r;
	}
	if (p.rename(temp.c_str(), path) != 0) {
		const int r = failed_errno();
		p.unlink(temp.c_str());
		return r;
	}
	if (storage == Storage::memory)
		return 0;
	// The rename is durable only once the directory's entries are.
	UniqueFd dir(p, p.open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir.valid() || p.fsync(dir.get()) != 0)
		return failed_errno();
	return 0;
}

}  // namespace qz
