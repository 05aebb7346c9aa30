// SPDX-License-Identifier: Apache-2.0
// `verify`: a board with one fault each, found by its own line and status,
// and never a change on the way.
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/rtc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/context.h"
#include "qz/helpers.h"
#include "qz/hv7210e.h"
#include "qz/standby_log.h"
#include "qz/units.h"
#include "journal.h"
#include "rows.h"
#include "sim_fixture.h"

namespace qz::sim {

namespace {

// Runs the utility against a simulated board and compares what `verify` prints, what it returns
// and which programs and ioctls it leaves in the journal. The expected program starts and the
// lines for a lost interface tool both derive from the stock board's steps through tool_queries().
// In the table-driven test a row breaks the board, a snapshot is taken, `verify` runs, and its
// output is filtered by not_ok() while the journal goes through only_asks(). The other tests cover
// the exact programs started, state left by an earlier `set`, a run without root, and the JSON
// form. Where a test runs the utility twice, clear_effects() stands between the runs so that the
// second is judged alone.
const std::string VERIFY_CONF = SAMPLE_CONF_PATH;
const std::string TOOL_PATH = "/usr/bin/qz-interface-mgmt";
const std::string QSPI_DRIVER_DIR = std::string("/sys/bus/platform/drivers/") + HV7210E_QSPI_DRIVER;
// sysfs names a GPIO chip's directory after the chip's first line number, so the base alone gives
// the path.
const std::string VERIFY_GPIO_CHIP = "/sys/class/gpio/gpiochip" + std::to_string(HV7210E_GPIO_CHIP_BASE);
// Must stay above STOCK_PROGRAMS and VERIFY_CASES: their initialisers call tool_queries() before
// main(), and constants of one source file are initialised in the order they are written. The
// trailing space keeps a longer program name from matching.
const std::string TOOL_QUERY = "run qz-interface-mgmt ";

// The interface manager's presence query of each port and device ("run
// qz-interface-mgmt KIND NAME"), as the stock board's steps of every
// peripheral ask them, in their order.
Lines tool_queries()
{
	Lines queries;
	// A query has just a kind and a name after the prefix, so one space: "wifi WiFi1" is kept,
	// while a step with a further argument has two spaces or more and is dropped. starts_with()
	// has to be tested first, since the iterator sum is valid only for a step at least as long as
	// the prefix.
	for (const std::string& step : stock_section("steps", "all.peripherals.off"))
		if (step.starts_with(TOOL_QUERY) && std::count(step.begin() + TOOL_QUERY.size(), step.end(), ' ') == 1)
			queries.push_back(step);
	return queries;
}

// What verify says of each of those ports and devices without the tool.
Lines tool_skipped()
{
	Lines lines;
	for (const std::string& query : tool_queries()) {
		// "run qz-interface-mgmt wifi WiFi1" leaves "wifi WiFi1" here. The text after its space is
		// the bare name, giving "skipped peripheral WiFi1 (wifi WiFi1): ...".
		const std::string port = query.substr(TOOL_QUERY.size());
		lines.push_back("skipped peripheral " + port.substr(port.find(' ') + 1) + " (" + port +
			"): not checked without the interface tool");
	}
	return lines;
}

// The programs a verify of the stock board starts, each a question: the
// model, the units and the timer, each peripheral's presence, the sleep
// locks.
const Lines STOCK_PROGRAMS = cat({
	{"run /usr/bin/qz-ver -s",
		std::string("run systemctl show --property=LoadState,ActiveState ModemManager.service avahi-daemon.service ") +
			WAKEUP_TIMER},
	tool_queries(),
	{"run busctl --json=short call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager "
	 "ListInhibitors"},
});
// What a verify may do on the board: start one of those programs, or ask
// an ioctl that only reads.
bool only_asks(const std::string& entry)
{
	// A program has to match a whole entry, arguments included, so a listed program started with
	// other arguments is refused. Number and order of starts are not judged here;
	// StartsOnlyItsQuestions does that.
	if (entry.starts_with("run "))
		return std::find(STOCK_PROGRAMS.begin(), STOCK_PROGRAMS.end(), entry) != STOCK_PROGRAMS.end();
	for (const char* reading : {"ioctl rtc0 RTC_RD_TIME ", "ioctl rtc0 RTC_WKALM_RD "})
		if (entry.starts_with(reading))
			return true;
	// SIOCETHTOOL carries reading and setting commands alike, so the request's name is not enough
	// and the subcommand has to be ETHTOOL_GWOL. Any entry that gets this far and is not such a
	// query counts as a change.
	return entry.starts_with("ioctl SIOCETHTOOL ") && entry.find(" ETHTOOL_GWOL ") != std::string::npos;
}

class VerifyTest : public SimTest {
protected:
	// The package makes the utility's state directory.
	void SetUp() override { board.dirs.insert(PATH_STATE_DIR); }

	// The lines of standard output that do not begin with "ok".
	Lines not_ok() const
	{
		Lines lines;
		// out() is called through a const_cast so that this helper can stay const. What remains
		// are the FAIL, warn and skipped lines, in the order printed.
		for (const std::string& line : words_of(const_cast<VerifyTest*>(this)->out(), "\n"))
			if (!line.starts_with("ok "))
				lines.push_back(line);
		return lines;
	}

	// Uses EXPECT, not ASSERT, so one run reports every offending entry. The journal must hold
	// only verify's own entries: after an earlier `set`, call clear_effects() first.
	void expect_read_only()
	{
		for (const std::string& entry : journal())
			EXPECT_TRUE(only_asks(entry)) << entry;
	}
};

// One row of the table. The status follows from the lines: 1 as soon as one of them is a FAIL, 0
// when there are only warnings or none at all.
struct VerifyCase {
	const char* name;
	std::function<void(Board&)> fault;
	Lines lines;  // every line that is not "ok", in order
	int status;
};

void configure_governor(Board& b, const std::string& governor)
{
	std::string text = SAMPLE_CONF;
	// The pattern is 22 characters long but 21 are replaced, so the line's final newline stays and
	// the new value needs none. The newlines at both ends make it match a whole line. If the
	// sample configuration loses this line, find() returns npos and replace() throws
	// std::out_of_range.
	text.replace(text.find("\ngovernor = powersave\n"), 21, "\ngovernor = " + governor);
	b.put_file(VERIFY_CONF, text);
}

// Messages are compared in full, so a changed wording in the utility has to be changed here too.
// Some values are worked out from the fault: a script of mode 0755 with 0002 added reads 0757. The
// overlong entry is 7 + 200 = 207 characters, above the limit of 199, and stands two lines after
// the sample's last, its own section header being the first: hence the newline count plus 2.
const VerifyCase VERIFY_CASES[] = {
	{"stock_board", STOCK, {}, 0},
	{"governor_misspelt", [](Board& b) { configure_governor(b, "powersafe"); },
		{"FAIL    governor: Conservation's \"powersafe\" is not offered by the kernel (policy0 offers: conservative "
		 "ondemand userspace powersave performance schedutil); set [conservation_mode] governor in " + VERIFY_CONF +
		 " to one of them"},
		1},
	{"an_entry_the_reader_refuses",
		[](Board& b) { b.put_file(VERIFY_CONF, std::string(SAMPLE_CONF) + "[spnd_peripheral]\nactive = WiFi1\n"); },
		{"FAIL    config: Undefined suspend peripheral active in configuration; correct " + VERIFY_CONF}, 1},
	{"an_entry_of_an_unknown_section",
		[](Board& b) { b.put_file(VERIFY_CONF, std::string(SAMPLE_CONF) + "[LEDs]\nleds = status\n"); },
		{"FAIL    config: Entry leds in unknown section [LEDs]; correct " + VERIFY_CONF}, 1},
	{"a_line_over_the_reader_s_limit",
		[](Board& b) { b.put_file(VERIFY_CONF, std::string(SAMPLE_CONF) + "[LED]\nleds = " + std::string(200, 'x') + "\n"); },
		{"FAIL    config: Warning: " + VERIFY_CONF + ":" +
		 std::to_string(std::count(SAMPLE_CONF, SAMPLE_CONF + strlen(SAMPLE_CONF), '\n') + 2) +
		 ": longer than 199 characters; the rest is read as a line of its own; correct " + VERIFY_CONF},
		1},
	{"a_unit_systemd_does_not_know", [](Board& b) { b.units.erase("avahi-daemon.service"); },
		{"FAIL    unit: avahi-daemon.service: systemd reports LoadState=not-found; install the unit or remove it "
		 "from [spnd_systemd] in " + VERIFY_CONF},
		1},
	{"suspend_script_missing", [](Board& b) { b.remove_file(PATH_SUSPEND_SCRIPT); },
		{std::string("FAIL    suspend script ") + PATH_SUSPEND_SCRIPT +
		 ": No such file or directory; install it (an executable owned by root that exits 0): every transition "
		 "runs it"},
		1},
	{"resume_script_missing", [](Board& b) { b.remove_file(PATH_RESUME_SCRIPT); },
		{std::string("FAIL    resume script ") + PATH_RESUME_SCRIPT +
		 ": No such file or directory; install it (an executable owned by root that exits 0): every transition "
		 "runs it"},
		1},
	{"suspend_script_not_executable", [](Board& b) { b.files[PATH_SUSPEND_SCRIPT].executable = false; },
		{std::string("FAIL    suspend script ") + PATH_SUSPEND_SCRIPT + ": not executable (mode 0644); chmod 0755 " +
		 PATH_SUSPEND_SCRIPT},
		1},
	{"resume_script_writable_by_anyone", [](Board& b) { b.files[PATH_RESUME_SCRIPT].mode |= 0002; },
		{std::string("FAIL    resume script ") + PATH_RESUME_SCRIPT +
		 ": writable by others than root (mode 0757), and run as root; chmod go-w " + PATH_RESUME_SCRIPT},
		1},
	{"suspend_script_a_user_s", [](Board& b) { b.files[PATH_SUSPEND_SCRIPT].uid = 1000; },
		{std::string("FAIL    suspend script ") + PATH_SUSPEND_SCRIPT +
		 ": owned by uid 1000, and run as root; chown root:root " + PATH_SUSPEND_SCRIPT},
		1},
	{"interface_tool_missing", [](Board& b) { b.remove_file(TOOL_PATH); },
		cat({{"FAIL    interface tool: qz-interface-mgmt is not found in PATH or the system directories; install "
		      "the maker's interface manager"},
			tool_skipped(),
			{"skipped wake-on-lan LAN1: not checked without the interface tool",
				"skipped wake-on-lan LAN2: not checked without the interface tool"}}),
		1},
	{"WiFi_absent", [](Board& b) { b.devices["wifi WiFi1"].present = false; },
		{"warn    peripheral WiFi1 (wifi WiFi1): not found by the interface manager; the low-power modes pass it "
		 "over"},
		0},
	{"a_GPIO_line_on_no_chip", [](Board& b) { b.put_file(VERIFY_GPIO_CHIP + "/ngpio", "135\n"); },
		{"FAIL    gpio: line 457 of USB is on no GPIO chip the kernel has; its GPIO driver (hv7210e-gpio) is "
		 "missing from the running kernel"},
		1},
	{"a_driver_missing",
		[](Board& b) {
			// The attribute files, the host's entry and the driver's directory are each taken out,
			// so that no trace of the driver is left for verify to find.
			for (const char* file : {"/bind", "/unbind"})
				b.remove_file(QSPI_DRIVER_DIR + file);
			b.dirs.erase(QSPI_DRIVER_DIR + "/" + HV7210E_QSPI_HOST);
			b.dirs.erase(QSPI_DRIVER_DIR);
		},
		{"FAIL    driver: cadence-qspi of QSPI: not in the running kernel; install or load its module"}, 1},
	{"a_module_not_installed", [](Board& b) { b.modules.erase(HV7210E_QSPI_MODULE); },
		{"FAIL    module: sa2ul of QSPI: neither loaded nor installed for the running kernel; install it"}, 1},
	{"a_module_installed_not_loaded", [](Board& b) { b.set_module(HV7210E_QSPI_MODULE, false); }, {}, 0},
	{"no_freeze", [](Board& b) { b.put_file(PATH_POWER_STATE, "mem\n"); },
		{"FAIL    suspend: no \"freeze\" in /sys/power/state (mem); Standby needs a kernel with suspend to idle"}, 1},
	{"no_RTC", [](Board& b) { b.rtc.present = false; },
		{"FAIL    rtc: /dev/rtc0 does not open: No such file or directory; Standby wakes by its alarm"}, 1},
	{"an_RTC_that_refuses_the_alarm_read", [](Board& b) { b.rtc.ioctl_errno[RTC_WKALM_RD] = EINVAL; },
		{"FAIL    rtc alarm: RTC_WKALM_RD refused: Invalid argument; this RTC has no wake alarm, and a Standby "
		 "could not end by itself"},
		1},
	{"an_RTC_two_minutes_ahead", [](Board& b) { b.rtc.offset = 120; },
		{"warn    rtc drift: 120 s from the system clock, more than 60; a Standby's alarm comes that much early or "
		 "late: run hwclock --systohc"},
		0},
	{"every_wake_up_source_disabled",
		[](Board& b) {
			// Every source has to go: the failure is about having none enabled, and one left on
			// would prevent it. With the LAN sources off as well, no wake-on-lan line is expected
			// beside it.
			for (const wakeup_src& src : WAKEUP_SOURCES)
				b.put_file(wakeup_attribute(src), "disabled\n");
		},
		{"FAIL    wakeup: no wake-up source is enabled, and a Standby would be refused; run qz-pwr-mgmt wakeupctl "
		 "--enable RTC0"},
		1},
	{"a_LAN_NIC_without_magic_packet_Wake_on_LAN", [](Board& b) { b.netdevs["eth0"].wol_supported = WAKE_PHY; },
		{"FAIL    wake-on-lan LAN1: eth0 offers no magic-packet Wake-on-LAN; run qz-pwr-mgmt wakeupctl --disable "
		 "LAN1"},
		1},
	{"a_LAN_source_whose_port_is_disabled", [](Board& b) { b.devices["ethernet LAN2"].io_state = "disabled"; },
		{"warn    peripheral LAN2 (ethernet LAN2): not enabled by the interface manager; the low-power modes pass "
		 "it over",
			"FAIL    wake-on-lan LAN2: its port is not enabled by the interface manager, so it cannot wake the board; "
			"enable the port, or run qz-pwr-mgmt wakeupctl --disable LAN2"},
		1},
	{"a_record_that_cannot_be_read", [](Board& b) { b.put_file(PATH_TRANSITION, "not a record\n"); },
		{"FAIL    record: /run/qz-pwr-mgmt.transition cannot be read; run \"qz-pwr-mgmt set --mode active\""}, 1},
	{"a_sleep_inhibitor_held",
		[](Board& b) {
			// The lock's first field is a colon-separated list, and "sleep" is one of its items
			// here. The second lock covers only "idle" and must not be reported, so the row
			// expects a single line.
			b.inhibitors.push_back({"shutdown:sleep", "ModemManager", "ModemManager needs to reset devices", "delay",
				0, 728});
			b.inhibitors.push_back({"idle", "GNOME Shell", "screen saver", "block", 1000, 900});
		},
		{"warn    inhibitor: ModemManager holds a sleep delay lock (ModemManager needs to reset devices, pid 728); "
		 "Standby writes the sleep state itself and passes over it"},
		0},
	{"a_wake_up_timer_no_record_names",
		[](Board& b) { b.timers[WAKEUP_TIMER] = {b.now + 600, "qz-pwr-mgmt set -m active"}; },
		{std::string("warn    timer: ") + WAKEUP_TIMER +
		 " is pending but no record names it: it will run \"qz-pwr-mgmt set --mode active\""},
		0},
};

class VerifyFaultTest : public VerifyTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyFaultTest, FindsItsFaultAndChangesNothing)
{
	const VerifyCase& c = GetParam();
	c.fault(board);
	// Taken after the fault is applied, so the fault itself does not count as a change made by
	// verify.
	const Lines before = snapshot();
	EXPECT_EQ(c.status, run({"verify"}));
	EXPECT_EQ(c.lines, not_ok());
	expect_read_only();
	EXPECT_EQ(Lines{}, changed_since(before));
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// unique; a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Boards, VerifyFaultTest, ::testing::ValuesIn(VERIFY_CASES), RowName());

TEST_F(VerifyTest, StartsOnlyItsQuestions)
{
	ASSERT_EQ(0, run({"verify"}));
	Lines programs;
	for (const std::string& entry : journal())
		if (entry.starts_with("run "))
			programs.push_back(entry);
	// Stricter than expect_read_only(): a question left out, asked twice or asked in another order
	// fails here.
	EXPECT_EQ(STOCK_PROGRAMS, programs);
	for (const auto& [program, holder] : board.program_holders)
		EXPECT_EQ("<unset>", holder) << program;
	EXPECT_FALSE(board.exists(PATH_RUN_LOCK));
}

TEST_F(VerifyTest, AnInterruptedTransitionIsAFailure)
{
	// Ends the `set` at its first systemctl stop, which leaves a record of a transition begun and
	// not finished.
	board.fault_after = "run systemctl stop";
	board.fault = StepFault::kill;
	// 137 is 128 + 9, the shell's status for a process ended by SIGKILL.
	ASSERT_EQ(137, run({"set", "--mode", "conservation"}));
	// Without this reset the fault would stay armed for the verify below.
	board.fault = StepFault::none;
	board.clear_effects();
	EXPECT_EQ(1, run({"verify"}));
	EXPECT_EQ(Lines{"FAIL    record: a transition to Conservation mode did not finish; run \"qz-pwr-mgmt set --mode "
			"active\""},
		not_ok());
	expect_read_only();
}

TEST_F(VerifyTest, AConservationWithItsTimerIsWhatItsRecordSays)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	board.clear_effects();
	EXPECT_EQ(0, run({"verify"}));
	EXPECT_EQ(Lines{}, not_ok());
	// not_ok() drops this line, so it is looked for in the whole output. "ok" is padded to seven
	// columns and followed by a space, hence the six spaces.
	EXPECT_NE(std::string::npos, out().find(std::string("ok      timer: ") + WAKEUP_TIMER +
					       " pending, as the mode's record says\n"));
	board.timers.clear();  // the timer lost, the record kept
	board.clear_effects();
	EXPECT_EQ(0, run({"verify"}));
	EXPECT_EQ(Lines{std::string("warn    timer: the mode's record names ") + WAKEUP_TIMER +
			", which is not pending: the board will not come back to Active by itself"},
		not_ok());
}

TEST_F(VerifyTest, AsAUserWhatNeedsRootIsSkipped)
{
	board.euid = 1000;
	EXPECT_EQ(0, run({"verify"}));
	// The outer parentheses are needed: the preprocessor does not treat braces as grouping, and
	// the commas in the list would split the macro's arguments. Skipped checks leave the status at
	// 0.
	EXPECT_EQ((Lines{
			  "skipped rtc: /dev/rtc0: not checked: it needs root, and this run is uid 1000",
			  "skipped wake-on-lan LAN1: not checked: it needs root, and this run is uid 1000",
			  "skipped wake-on-lan LAN2: not checked: it needs root, and this run is uid 1000",
			  std::string("skipped state: ") + PATH_STATE_DIR + ": not checked: it needs root, and this run is uid 1000",
		  }),
		not_ok());
	expect_read_only();
	// The rest is checked all the same: a fault found as a user too.
	board.files[PATH_SUSPEND_SCRIPT].mode |= 0002;
	board.clear_effects();
	EXPECT_EQ(1, run({"verify"}));
}

TEST_F(VerifyTest, JsonHoldsTheLinesOfTheText)
{
	// One warning and one failure, so that with the passing checks three different statuses go
	// through the comparison below.
	board.devices["wifi WiFi1"].present = false;
	board.netdevs["eth1"].wol_supported = 0;
	ASSERT_EQ(1, run({"verify"}));
	// Copied before the second run, whose output replaces this one.
	const Lines text = words_of(out(), "\n");
	board.clear_effects();
	ASSERT_EQ(1, run({"verify", "--json"}));
	const nlohmann::json doc = nlohmann::json::parse(out());
	EXPECT_EQ(false, doc.at("ok"));
	// An ASSERT, because the loop indexes both lists with the same i.
	ASSERT_EQ(text.size(), doc.at("checks").size());
	std::set<std::string> statuses;
	for (size_t i = 0; i < text.size(); i++) {
		const nlohmann::json& row = doc["checks"][i];
		const std::string status = row.at("status");
		statuses.insert(status);
		const std::string word = status == "fail" ? "FAIL" : status;
		char head[16];
		// Rebuilds the text line's head from the JSON status: "ok" gives two letters and six
		// spaces, "fail" becomes "FAIL" and four. The detail must then complete the line exactly.
		snprintf(head, sizeof(head), "%-7s ", word.c_str());
		EXPECT_EQ(text[i], head + row.at("detail").get<std::string>());
		EXPECT_FALSE(row.at("check").get<std::string>().empty());
	}
	EXPECT_EQ((std::set<std::string>{"ok", "warn", "fail"}), statuses);
	// ETHTOOL_GWOL without the driver's answer: a failure, named.
	EXPECT_NE(std::string::npos, out().find("eth1 answers no Wake-on-LAN query (ETHTOOL_GWOL: Operation not "
						"supported)"));
}

}  // namespace

}  // namespace qz::sim
