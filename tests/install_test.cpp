// SPDX-License-Identifier: Apache-2.0
// What `cmake --install` lays out is enough for a fresh board: with the
// simulated board's own configuration and user scripts taken away and the
// installed ones (from the DESTDIR tree QZ_INSTALL_ROOT) put in their place,
// the board enters Conservation and returns to Active.  The installed
// scripts are run for real, so a script that fails, or one that is not
// executable, fails the transition here as it would on the board.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>

#include "sim_fixture.h"
#include "qz/helpers.h"

namespace qz::sim {
namespace {

const std::string ROOT = QZ_INSTALL_ROOT;

class InstallTest : public SimTest {
protected:
	void SetUp() override
	{
		install(SAMPLE_CONF_PATH, 0644);
		install(PATH_SUSPEND_SCRIPT, 0755);
		install(PATH_RESUME_SCRIPT, 0755);
	}

	// Replaces the board's file at `path` by the installed one, with the
	// permissions a package must give it.
	void install(const std::string& path, mode_t mode)
	{
		board.remove_file(path);
		const std::string file = ROOT + path;
		struct stat st;
		ASSERT_EQ(0, stat(file.c_str(), &st)) << file << " was not installed";
		EXPECT_EQ(mode, st.st_mode & 07777) << file << " has mode " << std::oct << (st.st_mode & 07777);
		std::ifstream in(file);
		std::ostringstream text;
		text << in.rdbuf();
		const bool executable = (st.st_mode & S_IXUSR) != 0;
		board.put_file(path, text.str(), executable);
		if (executable)
			board.script_status[path] = run_script(file);
	}

	// Runs an installed script as the utility does, through the shell; its
	// exit code.
	static int run_script(const std::string& file)
	{
		const int status = std::system(("'" + file + "' >/dev/null 2>&1").c_str());
		if (status == -1 || !WIFEXITED(status))
			return 128;
		return WEXITSTATUS(status);
	}
};

TEST_F(InstallTest, FreshInstallEntersConservationAndReturnsToActive)
{
	ASSERT_FALSE(HasFatalFailure());

	ASSERT_EQ(0, run({"set", "--mode", "conservation"})) << err();
	// The units are the ones the installed configuration names.
	EXPECT_EQ("Stop ModemManager.service systemd.\n"
		  "Stop avahi-daemon.service systemd.\n"
		  "System goes into Conservation mode\n",
		out());
	EXPECT_EQ("", err());
	EXPECT_EQ("powersave\n", board.read(PATH_GOVERNOR));
	EXPECT_FALSE(board.units.at("ModemManager.service"));
	EXPECT_EQ(1u, effects("run /bin/sh -c " + std::string(PATH_SUSPEND_SCRIPT)).size());

	board.clear_effects();
	ASSERT_EQ(0, run({"set", "--mode", "active"})) << err();
	EXPECT_EQ("Start avahi-daemon.service systemd.\n"
		  "Start ModemManager.service systemd.\n"
		  "System goes into Active mode\n",
		out());
	EXPECT_EQ("", err());
	EXPECT_EQ("performance\n", board.read(PATH_GOVERNOR));
	EXPECT_TRUE(board.units.at("ModemManager.service"));
	EXPECT_EQ(1u, effects("run /bin/sh -c " + std::string(PATH_RESUME_SCRIPT)).size());
}

}  // namespace
}  // namespace qz::sim
