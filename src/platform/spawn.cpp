// SPDX-License-Identifier: Apache-2.0
// Starting programs on the real system.  The only logic here is what libc's
// own helpers would otherwise bring in a shell for: programs are found as
// execvp finds them, started with posix_spawn from an argument vector with
// system()'s signal handling, and their statuses are shaped the way
// system() and popen() report them.
#include "platform/spawn.h"

#include "platform/program_lookup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qz {

namespace {

// A posix_spawn object (file actions, attributes), destroyed with its
// scope if its init succeeded.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
	SpawnObject() : init_error_(Init(&object_)) {}
	SpawnObject(const SpawnObject&) = delete;
	SpawnObject& operator=(const SpawnObject&) = delete;
	~SpawnObject()
	{
		if (init_error_ == 0)
			Destroy(&object_);
	}

	int init_error() const { return init_error_; }
	T* get() { return &object_; }

private:
	T object_;
	int init_error_;
};

using FileActions =
	SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child's signals: those in `to_default` (if any) and SIGPIPE back to
// their default dispositions, and the mask `mask` (if given).  The utility
// ignores SIGPIPE for itself only: a program expects to die by it when its
// reader goes away, as it would from a shell.  0 or an error number, as
// posix_spawnattr_*() give them.
int set_child_defaults(posix_spawnattr_t* attr, const sigset_t* to_default, const sigset_t* mask = nullptr)
{
	sigset_t defaults;
	if (to_default)
		defaults = *to_default;
	else
		sigemptyset(&defaults);
	sigaddset(&defaults, SIGPIPE);
	short flags = POSIX_SPAWN_SETSIGDEF;
	int error = posix_spawnattr_setsigdefault(attr, &defaults);
	if (error == 0 && mask) {
		error = posix_spawnattr_setsigmask(attr, mask);
		flags |= POSIX_SPAWN_SETSIGMASK;
	}
	if (error == 0)
		error = posix_spawnattr_setflags(attr, flags);
	return error;
}

// What system() does to its caller while the program runs: SIGINT and
// SIGQUIT ignored, so a Ctrl-C at the terminal ends the program in front and
// not the utility half-way through a transition; SIGCHLD blocked, so no
// handler can reap the child before the wait does.  Undone when the scope
// ends, after the wait.
class CallerSignals {
public:
	CallerSignals()
	{
		struct sigaction ignore{};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		sigaction(SIGINT, &ignore, &int_);
		// While a transition runs, its handler only notes a Ctrl-C: kept,
		// so the utility learns of it and undoes the transition once the
		// program (which gets SIGINT at its default) has finished.
		if (int_.sa_handler != SIG_IGN && int_.sa_handler != SIG_DFL)
			sigaction(SIGINT, &int_, nullptr);
		sigaction(SIGQUIT, &ignore, &quit_);
		sigset_t chld;
		sigemptyset(&chld);
		sigaddset(&chld, SIGCHLD);
		sigprocmask(SIG_BLOCK, &chld, &mask_);
	}
	CallerSignals(const CallerSignals&) = delete;
	CallerSignals& operator=(const CallerSignals&) = delete;
	~CallerSignals()
	{
		sigaction(SIGINT, &int_, nullptr);
		sigaction(SIGQUIT, &quit_, nullptr);
		sigprocmask(SIG_SETMASK, &mask_, nullptr);
	}

	// The program starts as it would from the utility before the call: the
	// two signals ignored here back to default (unless the utility itself
	// was started with them ignored, as a background job of a script is)
	// and the mask as it was.
	int set_child(posix_spawnattr_t* attr) const
	{
		sigset_t to_default;
		sigemptyset(&to_default);
		if (int_.sa_handler != SIG_IGN)
			sigaddset(&to_default, SIGINT);
		if (quit_.sa_handler != SIG_IGN)
			sigaddset(&to_default, SIGQUIT);
		return set_child_defaults(attr, &to_default, &mask_);
	}

private:
	struct sigaction int_{};
	struct sigaction quit_{};
	sigset_t mask_{};
};

// posix_spawn of `file` with `args`; a file the kernel refuses with ENOEXEC
// (no binary, no "#!") runs through /bin/sh, as execvp and the shell run it.
// 0 or an error number, as posix_spawn gives them.
int spawn_file(const std::string& file, const std::vector<char*>& args,
               const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr, pid_t* pid)
{
	int error = posix_spawn(pid, file.c_str(), actions, attr, args.data(), environ);
	if (error != ENOEXEC)
		return error;
	std::vector<char*> shell_args;
	shell_args.reserve(args.size() + 1);
	shell_args.push_back(const_cast<char*>("/bin/sh"));
	shell_args.push_back(const_cast<char*>(file.c_str()));
	shell_args.insert(shell_args.end(), args.begin() + 1, args.end());
	return posix_spawn(pid, "/bin/sh", actions, attr, shell_args.data(), environ);
}

// 0 with `*pid` set, or -errno: the program found and started as execvp
// would start it.  A name with a '/' is used as it is; otherwise each
// directory of program_dirs() is tried in turn, passing over what is not
// there or not an executable file, and a refusal remembered as EACCES.
// `argv` is not empty.
int spawn(const Argv& argv, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
          pid_t* pid)
{
	std::vector<char*> args;
	args.reserve(argv.size() + 1);
	for (const auto& a : argv)
		args.push_back(const_cast<char*>(a.c_str()));
	args.push_back(nullptr);

	const std::string& name = argv[0];
	if (name.empty())
		return -ENOENT;
	if (name.find('/') != std::string::npos)
		return -spawn_file(name, args, actions, attr, pid);

	bool refused = false;
	for (const std::string& dir : program_dirs(std::getenv("PATH"))) {
		std::string file = dir;
		file.append("/").append(name);
		struct stat st{};
		if (::stat(file.c_str(), &st) != 0) {
			refused |= errno == EACCES;
			continue;
		}
		if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) {
			refused = true;
			continue;
		}
		const int error = spawn_file(file, args, actions, attr, pid);
		switch (error) {
		case EACCES:
			refused = true;
			continue;
		case ENOENT:  // its interpreter is missing: execvp goes on too
		case ENOTDIR:
		case ESTALE:
		case ENODEV:
		case ETIMEDOUT:
			continue;
		default:
			return -error;
		}
	}
	return refused ? -EACCES : -ENOENT;
}

// Starts `argv` for run_and_wait(), with its output as asked and its
// signals as system() gives them.
SpawnResult start(const Argv& argv, Output output, const CallerSignals& signals, pid_t* pid)
{
	FileActions actions;
	if (int error = actions.init_error())
		return {-error, true};
	if (output == Output::discard) {
		int error = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
		if (error == 0)
			error = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
		if (error != 0)
			return {-error, true};
	}
	SpawnAttributes attr;
	if (int error = attr.init_error())
		return {-error, true};
	if (int error = signals.set_child(attr.get()))
		return {-error, true};
	return {spawn(argv, actions.get(), attr.get(), pid), false};
}

}  // namespace

bool no_child_created(int error)
{
	// ENOMEM can also come from execve, but then too nothing of the program
	// ran, and -1 is the honest answer.
	return error == -EAGAIN || error == -ENOMEM;
}

int wait_for(pid_t pid)
{
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return status;
}

int run_and_wait(const Argv& argv, Output output)
{
	if (argv.empty()) {
		errno = EINVAL;
		return -1;
	}
	// The child writes straight to the descriptors; text still in our
	// buffers must come out before it, not after.
	std::fflush(stdout);
	std::fflush(stderr);

	const CallerSignals signals;
	pid_t pid = -1;
	const auto [error, setup] = start(argv, output, signals, &pid);
	if (error != 0) {
		print_cannot_run(stderr, argv[0], -error);
		errno = -error;
		return setup || no_child_created(error) ? -1 : STATUS_NOT_RUN;
	}
	return wait_for(pid);
}

SpawnResult spawn_writing_to(const Argv& argv, int writer, bool merge_stderr, pid_t* pid)
{
	FileActions actions;
	if (int error = actions.init_error())
		return {-error, true};
	int error = posix_spawn_file_actions_adddup2(actions.get(), writer, STDOUT_FILENO);
	if (error == 0 && merge_stderr)
		error = posix_spawn_file_actions_adddup2(actions.get(), writer, STDERR_FILENO);
	if (error != 0)
		return {-error, true};
	SpawnAttributes attr;
	error = attr.init_error();
	if (error == 0)
		error = set_child_defaults(attr.get(), nullptr);
	if (error != 0)
		return {-error, true};
	return {spawn(argv, actions.get(), attr.get(), pid), false};
}

}  // namespace qz
