// SPDX-License-Identifier: Apache-2.0
// The run lock and nested runs, through whole runs on the simulated board:
// who waits, what a waiter reads again, who is named, and what a run nested
// in the holder may do.
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "help_texts.h"
#include "rows.h"
#include "qz/transition_record.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

constexpr const char* LOCK = PATH_RUN_LOCK;

class RunLockTest : public SimTest {
protected:
	// Another run holds the lock, with `file` as the lock file's content,
	// and does `work` to the board before it lets go.
	void held_elsewhere(const std::string& file, std::function<void(Board&)> work)
	{
		board.put_file(LOCK, file);
		board.lock_held_elsewhere = true;
		board.other_run = std::move(work);
		board.processes[4242] = 0;
	}
};

TEST_F(RunLockTest, SecondSetWaitsThenFindsTheBoardAsTheFirstLeftIt)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	// The other run is a `set --mode active` half done when this one starts.
	held_elsewhere("4242\n", [](Board& b) { b.put_file(PATH_GOVERNOR, "performance\n"); });

	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ("Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n", err());
	EXPECT_EQ("Warning: System is already in Active mode!\n", out());
	EXPECT_EQ((Lines{"run /usr/bin/qz-ver -s", std::string("wait for lock ") + LOCK, std::string("lock ") + LOCK,
			  R"(syslog info "Entering Active mode")", std::string("unlock ") + LOCK}),
		journal());
	// Cleared on letting go: the next waiter finds no holder named.
	EXPECT_EQ("", board.read(LOCK));
}

TEST_F(RunLockTest, WakeupSourcesAreReadAgainAfterTheWait)
{
	// While this run waited, the other one disabled RTC0 and LAN1: LAN2 is
	// now the last source, which the warning must say.
	held_elsewhere("4242\n", [](Board& b) {
		b.put_file(RTC_WAKEUP, "disabled\n");
		b.put_file(LAN1_WAKEUP, "disabled\n");
	});

	EXPECT_EQ(0, run({"wakeupctl", "--disable", "LAN2"}));
	EXPECT_EQ("Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n", err());
	EXPECT_EQ("Warning: No more wakeup devices exist\n", out());
	EXPECT_EQ("disabled\n", board.read(LAN2_WAKEUP));
}

TEST_F(RunLockTest, ModeIsTheRecordTheHolderLeft)
{
	// While this run waited, the other one left the record of a Conservation
	// that holds, the governor set back by hand since: the record, read
	// after the wait, names the mode.
	held_elsewhere("4242\n", [](Board&) {
		TransitionRecord rec;
		rec.mode = MODE_CONSERVATION;
		rec.holds = true;
		ASSERT_EQ(0, write_transition(rec));
	});

	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("Warning: System is already in Conservation mode!\n", out());
}

struct HolderFileCase {
	const char* name;
	const char* file;  // the lock file's content
};

void PrintTo(const HolderFileCase& c, std::ostream* os)
{
	*os << c.name;
}

class HolderFileTest : public RunLockTest, public ::testing::WithParamInterface<HolderFileCase> {};

TEST_P(HolderFileTest, HolderThatNamesNoPidIsStillWaitedFor)
{
	const HolderFileCase& c = GetParam();
	held_elsewhere(c.file, nullptr);
	EXPECT_EQ(0, run({"wakeupctl", "--enable", "LAN1"}));
	EXPECT_EQ("Waiting for another qz-pwr-mgmt run to finish...\n", err());
	EXPECT_FALSE(board.lock_held_elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Files, HolderFileTest,
	::testing::Values(HolderFileCase{"Empty", ""}, HolderFileCase{"Garbage", "garbage\n"},
		HolderFileCase{"NegativeNumber", "-7\n"}, HolderFileCase{"TwoLines", "4242\n\n"}),
	RowName());

// The file keeps the pid of a holder killed before it could clear it, and
// a waiter names only a holder that is still there.
struct HolderPidCase {
	const char* name;
	int kill_error;  // what kill(4242, 0) gives; -1: no such process
	const char* message;
};

void PrintTo(const HolderPidCase& c, std::ostream* os)
{
	*os << c.name;
}

class HolderPidTest : public RunLockTest, public ::testing::WithParamInterface<HolderPidCase> {};

TEST_P(HolderPidTest, HolderIsNamedOnlyWhileItIsThere)
{
	const HolderPidCase& c = GetParam();
	held_elsewhere("4242\n", nullptr);
	if (c.kill_error < 0)
		board.processes.erase(4242);
	else
		board.processes[4242] = c.kill_error;
	EXPECT_EQ(0, run({"wakeupctl", "--disable", "LAN1"}));
	EXPECT_EQ(c.message, err());
	EXPECT_EQ("disabled\n", board.read(LAN1_WAKEUP));
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderPidTest,
	::testing::Values(HolderPidCase{"Alive", 0, "Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n"},
		HolderPidCase{"AliveButNotOurs", EPERM, "Waiting for another qz-pwr-mgmt run to finish (pid 4242)...\n"},
		HolderPidCase{"Gone", -1, "Waiting for another qz-pwr-mgmt run to finish...\n"}),
	RowName());

// ---- nested runs: the utility started by a program of a run that holds
// the lock

const char HOLDER[] = "4242:/run/qz-pwr-mgmt.lock";

class NestedRunTest : public RunLockTest {
protected:
	// Run 4242 holds the lock and waits for the program that starts this
	// run: waiting for it would never end.
	void under_holder(const std::string& variable, const std::string& file)
	{
		held_elsewhere(file, [](Board&) { ADD_FAILURE() << "the run waited for the run that waits for it"; });
		board.env[ENV_RUN_HOLDER] = variable;
	}
};

TEST_F(NestedRunTest, WakeupSourceChangeUnderItsHolderGoesAheadWithoutTheLock)
{
	under_holder(HOLDER, "4242\n");
	EXPECT_EQ(0, run({"wakeupctl", "--disable", "LAN2"}));
	EXPECT_EQ("", err());
	EXPECT_EQ("disabled\n", board.read(LAN2_WAKEUP));
	EXPECT_EQ(Lines{}, effects("lock"));
	EXPECT_EQ(Lines{}, effects("wait"));
	// The holder's lock and its variable are the holder's: left alone.
	EXPECT_TRUE(board.lock_held_elsewhere);
	EXPECT_EQ("4242\n", board.read(LOCK));
	EXPECT_EQ(HOLDER, board.env[ENV_RUN_HOLDER]);
}

TEST_F(NestedRunTest, SetUnderItsHolderIsRefusedAtOnceAndChangesNothing)
{
	under_holder(HOLDER, "4242\n");
	const Lines before = snapshot();
	EXPECT_EQ(255, run({"set", "--mode", "conservation"}));
	EXPECT_EQ("Refused: qz-pwr-mgmt set runs under qz-pwr-mgmt (pid 4242), which holds the board until its "
		  "programs end; run it after that run.\n",
		err());
	EXPECT_EQ("", out());
	EXPECT_EQ(Lines{"run " + VER_TOOL}, board.journal);
	EXPECT_EQ(Lines{}, changed_since(before));
	EXPECT_TRUE(board.syslog_records.empty());
}

TEST_F(NestedRunTest, ReadOnlyRunsUnderItsHolderAreAsEver)
{
	under_holder(HOLDER, "4242\n");
	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("NAME  STATE\nRTC0  enabled\nLAN1  enabled\nLAN2  enabled\n", out());
	board.clear_effects();
	EXPECT_EQ(0, run({"set", "--help"}));
	EXPECT_EQ(HELP_SET, out());
	EXPECT_EQ("", err());
}

// A variable that outlived its run (a daemon a script started keeps it) or
// that names something else is no holder: the run waits for the lock.
struct StaleHolderCase {
	const char* name;
	const char* variable;
	const char* file;  // the lock file's content
	bool holder_alive;
};

void PrintTo(const StaleHolderCase& c, std::ostream* os)
{
	*os << c.name;
}

class StaleHolderTest : public RunLockTest, public ::testing::WithParamInterface<StaleHolderCase> {};

TEST_P(StaleHolderTest, RunWaitsAsEver)
{
	const StaleHolderCase& c = GetParam();
	board.put_file(PATH_GOVERNOR, "powersave\n");
	held_elsewhere(c.file, [](Board& b) { b.put_file(PATH_GOVERNOR, "performance\n"); });
	board.processes[4242] = 0;
	if (!c.holder_alive)
		board.processes.erase(4242);
	board.env[ENV_RUN_HOLDER] = c.variable;
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_EQ(std::string::npos, err().find("Refused")) << err();
	EXPECT_EQ(Lines{std::string("wait for lock ") + LOCK}, effects("wait"));
	EXPECT_EQ("Warning: System is already in Active mode!\n", out());
}

INSTANTIATE_TEST_SUITE_P(Holders, StaleHolderTest,
	::testing::Values(StaleHolderCase{"HolderGone", HOLDER, "4242\n", false},
		StaleHolderCase{"FileNamesAnotherRun", HOLDER, "5151\n", true},
		StaleHolderCase{"FileCleared", HOLDER, "", true},
		StaleHolderCase{"AnotherLockFile", "4242:/tmp/qz-pwr-mgmt.lock", "4242\n", true},
		StaleHolderCase{"NoPid", ":/run/qz-pwr-mgmt.lock", "4242\n", true},
		StaleHolderCase{"PidWithGarbage", "4242x:/run/qz-pwr-mgmt.lock", "4242\n", true}),
	RowName());

// The programs a run starts while it holds the lock know it, and no others.
TEST_F(RunLockTest, ProgramsOfTheHolderAndOnlyTheyCarryTheHolderVariable)
{
	EXPECT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	const std::string holder = "2001:/run/qz-pwr-mgmt.lock";
	ASSERT_LT(1U, board.program_holders.size());
	// The model check runs before the lock is asked for.
	EXPECT_EQ(std::make_pair(VER_TOOL, std::string("<unset>")), board.program_holders[0]);
	for (size_t i = 1; i < board.program_holders.size(); i++)
		EXPECT_EQ(holder, board.program_holders[i].second) << board.program_holders[i].first;
	EXPECT_EQ(0U, board.env.count(ENV_RUN_HOLDER));

	board.program_holders.clear();
	EXPECT_EQ(0, run({"info"}));
	ASSERT_FALSE(board.program_holders.empty());
	for (const auto& [program, seen] : board.program_holders)
		EXPECT_EQ("<unset>", seen) << program;
}

struct ReadOnlyRunCase {
	const char* name;
	std::vector<std::string> args;
};

void PrintTo(const ReadOnlyRunCase& c, std::ostream* os)
{
	*os << c.name;
}

class ReadOnlyRunTest : public RunLockTest, public ::testing::WithParamInterface<ReadOnlyRunCase> {};

TEST_P(ReadOnlyRunTest, ReadOnlyRunsNeverWait)
{
	const ReadOnlyRunCase& c = GetParam();
	held_elsewhere("4242\n", [](Board& b) { b.put_file(PATH_GOVERNOR, "powersave\n"); });
	run(c.args);
	EXPECT_EQ(std::string::npos, err().find("Waiting")) << err();
	EXPECT_EQ(Lines{}, effects("lock"));
	EXPECT_EQ(Lines{}, effects("wait"));
	EXPECT_TRUE(board.lock_held_elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReadOnlyRunTest,
	::testing::Values(ReadOnlyRunCase{"Info", {"info"}}, ReadOnlyRunCase{"WakeupctlListing", {"wakeupctl"}},
		ReadOnlyRunCase{"SetHelp", {"set", "--help"}}, ReadOnlyRunCase{"SetVersion", {"set", "-v"}},
		ReadOnlyRunCase{"WakeupctlHelp", {"wakeupctl", "-h"}},
		ReadOnlyRunCase{"SetWithABadMode", {"set", "--mode", "bogus"}},
		ReadOnlyRunCase{"NoCommand", {"--mode", "active"}}),
	RowName());

struct LockFailure {
	const char* name;
	std::function<void(Board&)> setup;
	const char* error;
	// The line after the error, if any.
	const char* then = "";
};

class RunLockFailureTest : public RunLockTest, public testing::WithParamInterface<LockFailure> {};

TEST_P(RunLockFailureTest, IsAnErrorAndChangesNothing)
{
	board.put_file(PATH_GOVERNOR, "powersave\n");
	GetParam().setup(board);
	for (const std::vector<std::string>& args :
		{std::vector<std::string>{"set", "--mode", "active"}, {"wakeupctl", "--disable", "RTC0"},
			{"wakeupctl", "--enable", "RTC0"}}) {
		SCOPED_TRACE(args[0]);
		board.clear_effects();
		EXPECT_EQ(255, run(args));
		EXPECT_EQ(std::string("ERR: cannot lock /run/qz-pwr-mgmt.lock: ") + GetParam().error + "\n" + GetParam().then,
			err());
		EXPECT_EQ("", out());
		EXPECT_EQ(Lines{"run /usr/bin/qz-ver -s"}, journal());
	}
	EXPECT_EQ("powersave\n", board.read(PATH_GOVERNOR));
	EXPECT_EQ("enabled\n", board.read(RTC_WAKEUP));
}

INSTANTIATE_TEST_SUITE_P(Table, RunLockFailureTest,
	testing::Values(
		LockFailure{"ReadOnlyRun", [](Board& b) { b.read_only_dirs.insert("/run"); }, "Read-only file system"},
		LockFailure{"ReadOnlyRunWithTheFile",
			[](Board& b) {
				b.put_file(LOCK, "");
				b.read_only_dirs.insert("/run");
			},
			"Read-only file system"},
		LockFailure{"DirectoryInItsPlace", [](Board& b) { b.dirs.insert(LOCK); }, "Is a directory"},
		LockFailure{"NoRunDirectory", [](Board& b) { b.dirs.erase("/run"); }, "No such file or directory"},
		// Root's lock file, opened by another user; or one an older
		// version left open to all, whose mode that user may not change.
		LockFailure{"FileRefusesOpening", [](Board& b) { b.files[LOCK].open_errno = EACCES; },
			"Permission denied", "Changing the board's power state needs root.\n"},
		LockFailure{"ModeCannotBeChanged", [](Board& b) { b.files[LOCK].open_errno = EPERM; },
			"Operation not permitted", "Changing the board's power state needs root.\n"}),
	[](const testing::TestParamInfo<LockFailure>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::sim
