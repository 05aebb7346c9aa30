// SPDX-License-Identifier: Apache-2.0
// How run() and popen() on the real platform find a program named without a
// '/', as the shell finds it, and the line they leave for one they cannot run.
#include "platform/program_lookup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux_fixture.h"
#include "qz/platform.h"
#include "rows.h"

using namespace qz::test;

namespace {

using qz::Argv;
using qz::Output;

// Sets PATH, or unsets it, for one scope.
class PathScope {
public:
	// A value of nullopt unsets PATH, which is not the same as an empty string: that leaves PATH
	// set to "".
	explicit PathScope(const std::optional<std::string>& value)
	{
		// Copied into a string before PATH changes, since the pointer getenv() returns may not
		// outlive setenv() or unsetenv().
		if (const char* old = std::getenv("PATH"))
			old_ = old;
		if (value)
			setenv("PATH", value->c_str(), 1);
		else
			unsetenv("PATH");
	}
	// A PATH that was absent goes back to being absent, not empty: program_dirs() puts "." first
	// for an empty one and not for an absent one.
	~PathScope()
	{
		if (old_)
			setenv("PATH", old_->c_str(), 1);
		else
			unsetenv("PATH");
	}
	// A copy would put the old PATH back a second time, when its own scope ends.
	PathScope(const PathScope&) = delete;
	PathScope& operator=(const PathScope&) = delete;

private:
	// nullopt when PATH was not set on entry.
	std::optional<std::string> old_;
};

TEST(ProgramDirs, PathFirstThenTheSystemDirectoriesItLacks)
{
	using V = std::vector<std::string>;
	const V system = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
	EXPECT_EQ(system, qz::program_dirs(nullptr));
	// The two directories PATH names keep their place at the front; the other four follow in the
	// system order.
	EXPECT_EQ(V({"/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/sbin"}),
	          qz::program_dirs("/usr/bin:/bin"));
	// Splits into "/opt/x", "", "/usr/sbin" and "": each empty entry becomes ".", even twice, and
	// /usr/sbin is not added again at the end.
	EXPECT_EQ(V({"/opt/x", ".", "/usr/sbin", ".", "/usr/local/sbin", "/usr/local/bin", "/usr/bin", "/sbin", "/bin"}),
	          qz::program_dirs("/opt/x::/usr/sbin:"));
	EXPECT_EQ(V({".", "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}),
	          qz::program_dirs(""));
}

// The program lookup, by run() and popen(): "@" is the case's own
// directory.  A file's mode 0 makes a directory.
struct LookupFile {
	std::string name;
	std::string text;
	mode_t mode;
};

// One row serves both run() and popen(), which must agree on the status, the output and the error
// line.
struct LookupCase {
	const char* name;
	// nullopt runs the case with PATH unset.
	std::optional<std::string> path;
	std::vector<LookupFile> files;
	Argv argv;
	// A wait status, not an exit code: exit 5 is 5 << 8.
	int status;
	std::optional<std::string> out;  // nullopt: the program's own text, not compared
	std::string line;                // on the utility's standard error
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
	*os << c.name;
}

class LookupTest : public PlatformLinux, public ::testing::WithParamInterface<LookupCase> {};

// printf repeats its format for each argument, so "qz-tool" with the one argument "x y" prints
// "qz-tool|x y|"; a split argument would show as "x|y|".
const std::string SCRIPT = "#!/bin/sh\nprintf '%s|' \"${0##*/}\" \"$@\"\n";
// Prints $0 whole, to show which path the shell was given, and exits 5 to show that the program's
// own status comes through.
const std::string NO_SHEBANG = "printf '%s|' \"$0\" \"$@\"\nexit 5\n";

TEST_P(LookupTest, ProgramsAreFoundAsTheShellFindsThem)
{
	SKIP_UNDER_USER_EMULATOR();
	const LookupCase& c = GetParam();
	SCOPED_TRACE(c.name);
	const std::string home = path(c.name);
	// The search resumes after the inserted directory, so an '@' within that path is not expanded
	// again.
	auto expand = [&home](std::string text) {
		for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + home.size()))
			text.replace(at, 1, home);
		return text;
	};
	std::filesystem::create_directories(home + "/a");
	std::filesystem::create_directories(home + "/b");
	for (const LookupFile& f : c.files) {
		const std::string name = home + "/" + f.name;
		if (f.mode == 0) {
			std::filesystem::create_directory(name);
			continue;
		}
		FILE* w = std::fopen(name.c_str(), "w");
		ASSERT_NE(nullptr, w);
		std::fputs(f.text.c_str(), w);
		std::fclose(w);
		// fopen() creates a file without execute permission, so the row's mode has to be set
		// explicitly.
		chmod(name.c_str(), f.mode);
	}
	Argv argv;
	for (const std::string& a : c.argv)
		argv.push_back(expand(a));
	// Declared at test level, so that the row's PATH holds for both the run() and the popen()
	// below.
	const PathScope scope(c.path ? std::optional<std::string>(expand(*c.path)) : std::nullopt);

	int status = -1;
	const std::string seen = output_of_run(p, home + "/captured", argv, Output::inherit, &status);
	EXPECT_EQ(c.status, status);
	if (c.out) {
		EXPECT_EQ("before " + expand(*c.out) + expand(c.line), seen);
	}

	// popen() finds and reports the same way; the line is the
	// utility's, not the pipe's.
	const std::string err_file = home + "/stderr";
	int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	// Start values that make a null stream fail the test: rows with an output expect other text,
	// and the rows without one expect status 0.
	std::string piped = "<no stream>";
	int pipe_status = -1;
	{
		// The inner block ends the redirection before the checks below read the file and report.
		RedirectFd err(STDERR_FILENO, fd);
		if (FILE* f = p.popen(argv, true)) {
			// Read to the end before closing, so the program is not cut off while it still writes.
			piped = read_all(f);
			pipe_status = p.pclose(f);
		}
	}
	::close(fd);
	EXPECT_EQ(c.status, pipe_status);
	if (c.out) {
		EXPECT_EQ(expand(*c.out), piped);
	}
	// Compared in every row, so a program that does run must leave standard error empty.
	EXPECT_EQ(expand(c.line), read_file(err_file));
}

// In OnlyNotExecutable the expected error stays "Permission denied", although the system
// directories searched after "@/a" have no qz-tool at all. In InterpreterMissing the file is there
// and executable; "No such file or directory" is about the interpreter its first line names.
INSTANTIATE_TEST_SUITE_P(Lookups, LookupTest,
	::testing::Values(
		// cron's PATH: chroot lives in /usr/sbin only.
		LookupCase{"CronsPath", "/usr/bin:/bin", {}, {"chroot", "--version"}, 0, std::nullopt, ""},
		LookupCase{"PathUnsetSbin", std::nullopt, {}, {"chroot", "--version"}, 0, std::nullopt, ""},
		LookupCase{"PathUnsetBin", std::nullopt, {}, {"sh", "-c", "echo found"}, 0, "found\n", ""},
		LookupCase{"PathFirst", "@/a:/usr/bin", {{"a/qz-tool", SCRIPT, 0755}}, {"qz-tool", "x y"}, 0, "qz-tool|x y|",
			""},
		LookupCase{"NotExecutablePassedOver", "@/a:@/b", {{"a/qz-tool", SCRIPT, 0644}, {"b/qz-tool", SCRIPT, 0755}},
			{"qz-tool"}, 0, "qz-tool|", ""},
		LookupCase{"DirectoryPassedOver", "@/a:@/b", {{"a/qz-tool", "", 0}, {"b/qz-tool", SCRIPT, 0755}},
			{"qz-tool"}, 0, "qz-tool|", ""},
		LookupCase{"OnlyNotExecutable", "@/a", {{"a/qz-tool", SCRIPT, 0644}}, {"qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run qz-tool: Permission denied\n"},
		LookupCase{"NotFound", "@/a", {}, {"qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run qz-tool: No such file or directory\n"},
		LookupCase{"InterpreterMissing", "@/a", {{"a/qz-tool", "#!/nonexistent/sh\n", 0755}}, {"qz-tool"}, NOT_RUN,
			"", "qz-pwr-mgmt: cannot run qz-tool: No such file or directory\n"},
		// No binary and no "#!": /bin/sh runs it, with the file as $0.
		LookupCase{"NoShebangLine", "@/a", {{"a/qz-tool", NO_SHEBANG, 0755}}, {"qz-tool", "a b", "c"}, 5 << 8,
			"@/a/qz-tool|a b|c|", ""},
		LookupCase{"NoShebangLineByPath", "/usr/bin", {{"a/qz-tool", NO_SHEBANG, 0755}}, {"@/a/qz-tool", "x"}, 5 << 8,
			"@/a/qz-tool|x|", ""},
		LookupCase{"AbsentByPath", "/usr/bin", {}, {"@/a/qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run @/a/qz-tool: No such file or directory\n"},
		LookupCase{"NotExecutableByPath", "/usr/bin", {{"a/qz-tool", SCRIPT, 0644}}, {"@/a/qz-tool"}, NOT_RUN, "",
			"qz-pwr-mgmt: cannot run @/a/qz-tool: Permission denied\n"}),
	qz::RowName());

}  // namespace
