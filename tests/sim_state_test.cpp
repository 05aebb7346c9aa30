// SPDX-License-Identifier: Apache-2.0
// The simulated board's saved state: every field kept, and a state file
// loaded whole or refused whole, as qz-pwr-mgmt-sim keeps it between runs.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "rows.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

// Counts an aggregate's fields: the most initializers it takes, each one
// converting to whatever its field is.
struct AnyField {
	template <typename T>
	operator T() const;  // only ever named in unevaluated operands
};

template <typename T, typename... Fields>
constexpr size_t field_count()
{
	if constexpr (requires { T{Fields{}..., AnyField{}}; })
		return field_count<T, Fields..., AnyField>();
	else
		return sizeof...(Fields);
}

template <typename Record>
void expect_fields_saved()
{
	EXPECT_EQ(field_count<Record>(), nlohmann::json(Record{}).size()) << typeid(Record).name();
}

template <typename... Records>
void expect_every_field_saved()
{
	(expect_fields_saved<Records>(), ...);
}

// Every field of the board's state and of each record in it is in the list
// it is saved by: a field left out would come back from a file with its
// default, and no run would say so.
TEST(BoardStateFields, EveryFieldIsSaved)
{
	expect_every_field_saved<BoardState, File, Device, NetDev, Rtc, Timer, GpioLine, rtc_wkalrm, rtc_time>();
}

// A board kept in a file: the file is made in SetUp and gone after.
class SavedBoardTest : public BoardStateTest {
protected:
	std::string path;

	void SetUp() override
	{
		char name[] = "/tmp/qz-board-XXXXXX";
		const int fd = mkstemp(name);
		ASSERT_GE(fd, 0);
		::close(fd);
		path = name;
	}
	void TearDown() override
	{
		unlink(path.c_str());
		BoardStateTest::TearDown();
	}
};

// A board with every field of its state changed from the stock board's (or
// the field's default) is the same board after save and load.
TEST_F(SavedBoardTest, SaveAndLoadKeepTheWholeBoard)
{
	board.put_file("/sys/odd file", std::string("a%b c\n\t\r\0z", 11), true);
	board.files["/sys/odd file"].open_errno = EACCES;
	board.files["/sys/odd file"].open_write_errno = EPERM;
	board.files["/sys/odd file"].read_errno = EIO;
	board.files["/sys/odd file"].write_errno = EINVAL;
	board.files["/sys/odd file"].uid = 1000;
	board.files["/sys/odd file"].mode |= 0022;
	board.dirs.insert("/sys/odd dir");
	board.model = "HV-7211";
	board.devices["disk USB"] = {false, "disabled", "sdb", ""};
	board.leds["status"] = "off";
	board.devices["cellular Cellular1"].power = "off";
	board.units["x.service; touch /tmp/y"] = false;
	board.timers["qz-pwr-wakeup.timer"] = {board.now + 600, "qz-pwr-mgmt set -m active", true};
	board.modules["moal"] = false;
	board.netdevs["eth0"] = {0x1002, true, 3, 0x1940, WAKE_MAGIC, WAKE_MAGIC, EOPNOTSUPP, {{SIOCETHTOOL, EIO}}};
	board.platform_devices["fa10000.mmc"] = "sdhci-am654";
	board.gpio_released[454] = {"out\n", "1\n"};
	board.rtc.present = false;
	board.rtc.offset = -3600;
	board.rtc.alarm = {1, 1, {1, 2, 3, 4, 5, 126, 6, 7, 1}};
	board.rtc.ioctl_errno[RTC_RD_TIME] = EIO;
	board.rtc.ioctl_fault_after[RTC_WKALM_SET] = 1;
	board.script_status[PATH_SUSPEND_SCRIPT] = 3;
	board.fail_command("systemctl stop a.service", 5);
	board.command_prints("qz-interface-mgmt led x", "");
	board.tty = true;
	board.pending_input = 2;
	board.now += 1;
	board.wake_event_after = 30;
	board.wake_event_source = "LAN1";
	board.wake_event_in_preparation = "LAN2";
	board.wake_event_before_sleep = "RTC0";
	board.suspend_not_counted = true;
	board.monotonic_ns += 7;
	board.asleep_ns = 60000000000;
	board.socket_errno[AF_INET] = EACCES;
	board.inhibitors.push_back({"shutdown:sleep", "Who", "why", "block", 1000, 4242});

	ASSERT_TRUE(board.save(path));
	Board copy;
	EXPECT_EQ("", copy.load(path));
	EXPECT_EQ(board.state_text(), copy.state_text());
	EXPECT_TRUE(board.state() == copy.state());
}

// A save that fails says so and leaves the kept board as it was: here
// something a run must not remove stands at the temporary name, and there
// the directory is missing.
TEST_F(SavedBoardTest, ASaveThatFailsKeepsTheOldFile)
{
	ASSERT_TRUE(board.save(path));
	const std::string kept = board.state_text();
	const std::string temp = path + ".new";
	ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
	std::ofstream(temp + "/inside") << "x\n";
	board.model = "HV-7211";

	EXPECT_FALSE(board.save(path));
	Board copy;
	EXPECT_EQ("", copy.load(path));
	EXPECT_EQ(kept, copy.state_text());
	EXPECT_FALSE(board.save(path + ".missing/board.state"));

	unlink((temp + "/inside").c_str());
	rmdir(temp.c_str());
}

// Every value a file holds for the stock board, each changed at once (a
// number moved by one, a flag turned, a text lengthened), loads as changed
// and saves back as loaded: a field added to any record is covered here
// without being named, as long as the stock board holds one of it.  The
// members of a set are names, not values, and keep their order only
// unchanged.
TEST_F(SavedBoardTest, EveryValueOfTheStockBoardLoadsAsChanged)
{
	size_t changed = 0;
	const std::function<void(nlohmann::json&)> change = [&](nlohmann::json& value) {
		if (value.is_object()) {
			for (auto& inner : value)
				change(inner);
			return;
		}
		if (value.is_array() || value.is_null())
			return;
		changed++;
		if (value.is_boolean())
			value = !value.get<bool>();
		else if (value.is_number_unsigned())
			value = value.get<uint64_t>() + 1;
		else if (value.is_number_integer())
			value = value.get<int64_t>() + 1;
		else
			value = value.get<std::string>() + "~";
	};
	nlohmann::json text = nlohmann::json::parse(board.state_text());
	change(text);
	ASSERT_GT(changed, 100U);  // the stock board's files, devices, lines and clocks
	{
		std::ofstream f(path);
		f << text.dump(2) << "\n";
	}
	EXPECT_EQ("", board.load(path));
	EXPECT_EQ(text.dump(2) + "\n", board.state_text());
}

// A state file as a person may leave it: edited, misspelt, or kept by an
// older qz-pwr-mgmt-sim.  `edit` makes the file's text from the stock
// board's; nullopt leaves no file.  `why` is part of the refusal, empty
// when the file loads and the board holds exactly what it says.
struct LoadCase {
	const char* name;
	std::function<std::optional<std::string>(const std::string&)> edit;
	std::string why;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
	*os << c.name;
}

// `text` with its first `from` made `to`; a row whose `from` is not there
// tests nothing and fails.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
	const size_t at = text.find(from);
	if (at == std::string::npos) {
		ADD_FAILURE() << "no " << from << " in the state";
		return text;
	}
	return text.replace(at, from.size(), to);
}

class LoadTest : public SavedBoardTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, AFileLoadsWholeOrNotAtAll)
{
	const LoadCase& c = GetParam();
	const std::optional<std::string> text = c.edit(board.state_text());
	if (text) {
		std::ofstream f(path);
		f << *text;
	} else {
		unlink(path.c_str());
	}
	board.model = "left as it was";
	const BoardState before = board.state();

	const std::string why = board.load(path);

	if (c.why.empty()) {
		EXPECT_EQ("", why);
		EXPECT_EQ(*text, board.state_text());
	} else {
		EXPECT_NE(std::string::npos, why.find(c.why)) << why;
		EXPECT_TRUE(before == board.state());
	}
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTest,
	::testing::Values(
		LoadCase{"EditedByHand",
			[](const std::string& saved) { return replaced(saved, "\"model\": \"HV-7210E\"", "\"model\": \"HV-7211\""); }, ""},
		LoadCase{"NoFile", [](const std::string&) { return std::nullopt; }, "cannot open"},
		LoadCase{"OlderTextFormat",
			[](const std::string&) {
				return "# qz-pwr-mgmt-sim board state: one item a line; fields %-encoded\nclock 1781676000\n";
			},
			"parse error"},
		LoadCase{"MisspeltField",
			[](const std::string& saved) { return replaced(saved, "\"command_status\"", "\"command_statsu\""); },
			"unknown name: command_statsu"},
		LoadCase{"MisspeltFieldOfARecord",
			[](const std::string& saved) { return replaced(saved, "\"write_errno\"", "\"write_erno\""); },
			"unknown name: files /bin/sh write_erno"},
		LoadCase{"WrongType", [](const std::string& saved) { return replaced(saved, "\"now\": 1781676000", "\"now\": \"later\""); },
			"type_error"},
		LoadCase{"NotAnObject", [](const std::string&) { return "[]"; }, "holds no JSON object"}),
	RowName());

}  // namespace
}  // namespace qz::sim
