// SPDX-License-Identifier: Apache-2.0
// `wakeupctl`: listing the wake-up sources and enabling or disabling one,
// run whole on the simulated board.
#include <linux/ethtool.h>
#include <syslog.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_fixture.h"

namespace qz::sim {
namespace {

const std::string NO_MORE = "Warning: No more wakeup devices exist\n";

class WakeupctlTest : public SimTest {
protected:
	// The kernel's attribute of each source, in table order.
	void attributes(const char* rtc0, const char* lan1, const char* lan2)
	{
		board.put_file(RTC_WAKEUP, std::string(rtc0) + "\n");
		board.put_file(LAN1_WAKEUP, std::string(lan1) + "\n");
		board.put_file(LAN2_WAKEUP, std::string(lan2) + "\n");
	}

	// The run's syslog records, at LOG_INFO through the connection it opened.
	std::vector<std::string> logged() const { return effects("syslog"); }
};

// The listing hides a LAN port the interface manager does not offer; RTC0
// is always there.
struct ListCase {
	const char* name;
	const char* rtc0;
	const char* lan1;
	const char* lan2;
	std::function<void(Board&)> setup;
	std::string out;
	std::string json;  // the same rows, from --json
};

void PrintTo(const ListCase& c, std::ostream* os)
{
	*os << c.name;
}

class WakeupctlListTest : public WakeupctlTest, public ::testing::WithParamInterface<ListCase> {};

const ListCase LIST_CASES[] = {
	{"AllPresentAndEnabled", "enabled", "enabled", "enabled", [](Board&) {},
		"NAME  STATE\nRTC0  enabled\nLAN1  enabled\nLAN2  enabled\n",
		R"({"wakeup_sources":[{"name":"RTC0","enabled":true},{"name":"LAN1","enabled":true},)"
		R"({"name":"LAN2","enabled":true}]})"},
	{"MixedStates", "disabled", "enabled", "disabled", [](Board&) {},
		"NAME  STATE\nRTC0  disabled\nLAN1  enabled\nLAN2  disabled\n",
		R"({"wakeup_sources":[{"name":"RTC0","enabled":false},{"name":"LAN1","enabled":true},)"
		R"({"name":"LAN2","enabled":false}]})"},
	{"Lan1Absent", "enabled", "enabled", "enabled", [](Board& b) { b.devices["ethernet LAN1"].present = false; },
		"NAME  STATE\nRTC0  enabled\nLAN2  enabled\n",
		R"({"wakeup_sources":[{"name":"RTC0","enabled":true},{"name":"LAN2","enabled":true}]})"},
	{"Lan2NotEnabled", "enabled", "enabled", "disabled",
		[](Board& b) { b.devices["ethernet LAN2"].io_state = "disabled"; }, "NAME  STATE\nRTC0  enabled\nLAN1  enabled\n",
		R"({"wakeup_sources":[{"name":"RTC0","enabled":true},{"name":"LAN1","enabled":true}]})"},
	{"NoLanPortOffered", "disabled", "enabled", "enabled",
		[](Board& b) {
			b.devices["ethernet LAN1"].present = false;
			b.devices["ethernet LAN2"].io_state = "error";
		},
		"NAME  STATE\nRTC0  disabled\n", R"({"wakeup_sources":[{"name":"RTC0","enabled":false}]})"},
};

TEST_P(WakeupctlListTest, ListsTheSourcesInTableOrder)
{
	const ListCase& c = GetParam();
	attributes(c.rtc0, c.lan1, c.lan2);
	c.setup(board);

	EXPECT_EQ(0, run({"wakeupctl"}));

	EXPECT_EQ(c.out, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(std::vector<std::string>(), effects("write"));
	EXPECT_EQ(std::vector<std::string>(), logged());
}

TEST_P(WakeupctlListTest, ListsTheSameSourcesAsJson)
{
	const ListCase& c = GetParam();
	attributes(c.rtc0, c.lan1, c.lan2);
	c.setup(board);

	EXPECT_EQ(0, run({"wakeupctl", "--json"}));

	EXPECT_EQ(c.json + "\n", out());
	EXPECT_EQ("", err());
	// What a consumer sees: one object whose rows are the listing's.
	const auto parsed = nlohmann::json::parse(out());
	ASSERT_TRUE(parsed.is_object());
	EXPECT_EQ(1U, parsed.size());
	board.clear_effects();
	run({"wakeupctl"});
	std::string listing = "NAME  STATE\n";
	for (const auto& row : parsed.at("wakeup_sources"))
		listing += row.at("name").get<std::string>() + "  " + (row.at("enabled").get<bool>() ? "enabled\n" : "disabled\n");
	EXPECT_EQ(out(), listing);
}

TEST_F(WakeupctlTest, JsonWithAChangeChangesAsWithout)
{
	EXPECT_EQ(0, run({"wakeupctl", "--json", "--disable", "LAN1"}));
	EXPECT_EQ("", out());
	EXPECT_EQ("disabled\n", board.read(LAN1_WAKEUP));
}

INSTANTIATE_TEST_SUITE_P(Boards, WakeupctlListTest, ::testing::ValuesIn(LIST_CASES),
	[](const ::testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

// A change writes the one attribute and logs it with the attribute's path;
// disabling warns when no other source's flag is set, and goes on.  It
// never asks the interface manager about the port.
struct ChangeCase {
	const char* name;
	const char* rtc0;
	const char* lan1;
	const char* lan2;
	std::function<void(Board&)> setup;
	std::vector<std::string> args;
	std::string out;
	std::string attr;
	std::string written;
	std::string record;
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
	*os << c.name;
}

class WakeupctlChangeTest : public WakeupctlTest, public ::testing::WithParamInterface<ChangeCase> {};

const ChangeCase CHANGE_CASES[] = {
	{"EnableLan1", "enabled", "disabled", "enabled", [](Board&) {}, {"--enable", "LAN1"}, "", LAN1_WAKEUP, "enabled",
		"Enable Wakeup Source: " + LAN1_WAKEUP},
	{"EnableNeverWarns", "disabled", "disabled", "disabled", [](Board&) {}, {"--enable", "RTC0"}, "", RTC_WAKEUP,
		"enabled", "Enable Wakeup Source: " + RTC_WAKEUP},
	{"DisableWithOthersEnabled", "enabled", "enabled", "enabled", [](Board&) {}, {"--disable", "LAN1"}, "",
		LAN1_WAKEUP, "disabled", "Disable Wakeup Source: " + LAN1_WAKEUP},
	{"DisableTheLastEnabled", "enabled", "disabled", "disabled", [](Board&) {}, {"--disable", "RTC0"}, NO_MORE,
		RTC_WAKEUP, "disabled", "Disable Wakeup Source: " + RTC_WAKEUP},
	{"DisableAnAlreadyDisabledOneWithNoneEnabled", "disabled", "disabled", "disabled", [](Board&) {},
		{"--disable", "LAN2"}, NO_MORE, LAN2_WAKEUP, "disabled", "Disable Wakeup Source: " + LAN2_WAKEUP},
	// LAN2's flag counts even though the listing would hide the port.
	{"OtherEnabledSourceCountsWhateverItsPort", "disabled", "enabled", "enabled",
		[](Board& b) { b.devices["ethernet LAN2"].present = false; }, {"--disable", "LAN1"}, "", LAN1_WAKEUP,
		"disabled", "Disable Wakeup Source: " + LAN1_WAKEUP},
	{"PortAbsentIsChangedAllTheSame", "enabled", "enabled", "enabled",
		[](Board& b) { b.devices["ethernet LAN1"].present = false; }, {"--disable", "LAN1"}, "", LAN1_WAKEUP,
		"disabled", "Disable Wakeup Source: " + LAN1_WAKEUP},
	{"DryRunChangesAllTheSame", "enabled", "enabled", "enabled", [](Board&) {}, {"--disable", "LAN2", "--dry-run"},
		"", LAN2_WAKEUP, "disabled", "Disable Wakeup Source: " + LAN2_WAKEUP},
};

TEST_P(WakeupctlChangeTest, WritesTheAttributeAndLogsItsPath)
{
	const ChangeCase& c = GetParam();
	attributes(c.rtc0, c.lan1, c.lan2);
	c.setup(board);
	std::vector<std::string> args = {"wakeupctl"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	EXPECT_EQ(0, run(args));

	EXPECT_EQ(c.out, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(std::vector<std::string>({"write " + c.attr + " \"" + c.written + "\\n\""}), effects("write"));
	EXPECT_EQ(c.written + "\n", board.read(c.attr));
	// Logged only once the kernel took the text: after the write.
	std::vector<std::string> order;
	for (const std::string& e : board.journal)
		if (e.starts_with("syslog") || e.starts_with("write"))
			order.push_back(e);
	EXPECT_EQ(std::vector<std::string>({"write " + c.attr + " \"" + c.written + "\\n\"", "syslog info \"" + c.record + "\""}),
		order);
	EXPECT_EQ(std::vector<std::string>({"run /usr/bin/qz-ver -s"}), effects("run"));
}

INSTANTIATE_TEST_SUITE_P(Sources, WakeupctlChangeTest, ::testing::ValuesIn(CHANGE_CASES),
	[](const ::testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

// A name must match a source exactly, case included.  One that does not is
// an error decided before the run lock: one line naming the valid sources,
// status 1, no lock taken, nothing written or logged, not even the warning.
struct UnknownNameCase {
	const char* name;
	std::vector<std::string> args;
};

void PrintTo(const UnknownNameCase& c, std::ostream* os)
{
	*os << c.name;
}

class UnknownNameTest : public WakeupctlTest, public ::testing::WithParamInterface<UnknownNameCase> {};

TEST_P(UnknownNameTest, UnknownOrWrongCaseNameIsAnErrorThatChangesNothing)
{
	const UnknownNameCase& c = GetParam();
	attributes("disabled", "disabled", "disabled");
	SCOPED_TRACE(c.args[1] + " " + c.args[2]);

	EXPECT_EQ(1, run(c.args));

	EXPECT_EQ("", out());
	EXPECT_EQ("unknown wakeup source '" + c.args[2] + "': valid names are RTC0, LAN1, LAN2\n", err());
	EXPECT_EQ(std::vector<std::string>(), effects("write"));
	EXPECT_EQ(std::vector<std::string>(), effects("lock"));
	EXPECT_EQ(std::vector<std::string>(), effects("wait for lock"));
	EXPECT_EQ(std::vector<std::string>(), logged());
	EXPECT_EQ(std::vector<std::string>(), effects("syslog"));
}

INSTANTIATE_TEST_SUITE_P(Names, UnknownNameTest,
	::testing::Values(UnknownNameCase{"LowerCase", {"wakeupctl", "--enable", "lan1"}},
		UnknownNameCase{"MixedCase", {"wakeupctl", "--disable", "Rtc0"}},
		UnknownNameCase{"Prefix", {"wakeupctl", "--disable", "LAN"}},
		UnknownNameCase{"Longer", {"wakeupctl", "--enable", "LAN12"}},
		UnknownNameCase{"NoWakeupSource", {"wakeupctl", "--disable", "WiFi1"}},
		UnknownNameCase{"Empty", {"wakeupctl", "--enable", ""}}),
	[](const ::testing::TestParamInfo<UnknownNameCase>& p) { return std::string(p.param.name); });

// A known name takes the lock before it changes anything; the same run
// with a typo (above) never asks for it.
TEST_F(WakeupctlTest, KnownNameTakesTheRunLock)
{
	EXPECT_EQ(0, run({"wakeupctl", "--enable", "LAN2"}));
	EXPECT_EQ(std::vector<std::string>({"lock " + std::string(PATH_RUN_LOCK)}), effects("lock"));
}

// The kernel's refusal, at open or at write: the message names the file
// and the reason, the attribute keeps its value, and syslog records the
// failure instead of the change.
struct RefusedCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::vector<std::string> args;
	std::string err;
	std::vector<std::string> writes;
	std::string record;
	std::string attr;
	std::string kept;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
	*os << c.name;
}

class RefusedChangeTest : public WakeupctlTest, public ::testing::WithParamInterface<RefusedCase> {};

const RefusedCase REFUSED_CASES[] = {
	{"WriteRefused", [](Board& b) { b.files[LAN1_WAKEUP].write_errno = EINVAL; }, {"--disable", "LAN1"},
		"write error: " + LAN1_WAKEUP + ": Invalid argument\n",
		{"write " + LAN1_WAKEUP + " \"disabled\\n\" refused: Invalid argument"},
		"Disable Wakeup Source failed: " + LAN1_WAKEUP + ": Invalid argument", LAN1_WAKEUP, "enabled\n"},
	{"OpenRefused", [](Board& b) { b.files[RTC_WAKEUP].open_write_errno = EACCES; }, {"--enable", "RTC0"},
		"cannot open: " + RTC_WAKEUP + ": Permission denied\n", {},
		"Enable Wakeup Source failed: " + RTC_WAKEUP + ": Permission denied", RTC_WAKEUP, "disabled\n"},
};

TEST_P(RefusedChangeTest, IsReportedWithFileAndReasonAndLoggedAsAFailure)
{
	const RefusedCase& c = GetParam();
	attributes("disabled", "enabled", "enabled");
	c.setup(board);
	std::vector<std::string> args = {"wakeupctl"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	EXPECT_EQ(1, run(args));

	EXPECT_EQ("", out());
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.writes, effects("write"));
	EXPECT_EQ(std::vector<std::string>({"syslog priority " + std::to_string(LOG_ERR) + " \"" + c.record + "\""}),
		effects("syslog"));
	EXPECT_EQ(c.kept, board.read(c.attr));
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedChangeTest, ::testing::ValuesIn(REFUSED_CASES),
	[](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

// Disabling the last source warns before the attribute is tried, even when
// the attribute then does not open.
TEST_F(WakeupctlTest, WarningComesBeforeAnAttributeThatCannotBeOpened)
{
	attributes("disabled", "disabled", "disabled");
	board.files[LAN2_WAKEUP].open_write_errno = EACCES;

	EXPECT_EQ(1, run({"wakeupctl", "--disable", "LAN2"}));

	EXPECT_EQ(NO_MORE, out());
	EXPECT_EQ("cannot open: " + LAN2_WAKEUP + ": Permission denied\n", err());
	EXPECT_EQ(std::vector<std::string>(), effects("write"));
	EXPECT_EQ("disabled\n", board.read(LAN2_WAKEUP));
}

// The next run reads the attribute afresh: a port disabled as a wake-up
// source gets no Wake-on-LAN in the following Standby cycle.
TEST_F(WakeupctlTest, NextStandbyArmsWakeOnLanOnlyOnTheSourcesStillEnabled)
{
	ASSERT_EQ(0, run({"wakeupctl", "--disable", "LAN1"}));
	board.clear_effects();

	EXPECT_EQ(0, run({"wakeupctl"}));
	EXPECT_EQ("NAME  STATE\nRTC0  enabled\nLAN1  disabled\nLAN2  enabled\n", out());
	board.clear_effects();

	EXPECT_EQ(0, run({"set", "--mode", "standby", "--dry-run", "--seconds", "60"}));

	EXPECT_EQ(std::vector<std::string>({"ioctl SIOCETHTOOL eth1 ETHTOOL_GWOL -> supported 0x0021 wolopts 0x0000",
			  "ioctl SIOCETHTOOL eth1 ETHTOOL_SWOL wolopts 0x0020"}),
		effects("ioctl SIOCETHTOOL"));
	EXPECT_EQ(0u, board.netdevs["eth0"].wolopts);
	EXPECT_EQ(static_cast<uint32_t>(WAKE_MAGIC), board.netdevs["eth1"].wolopts);
}

}  // namespace
}  // namespace qz::sim
