// SPDX-License-Identifier: Apache-2.0
// The simulated board itself: what it keeps between runs of
// qz-pwr-mgmt-sim, and the kernel behaviour the utility relies on.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "rows.h"
#include "sim_fixture.h"
#include "qz/wake_report.h"

namespace qz::sim {
namespace {

class BoardStateTest : public SimTest {};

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

	ASSERT_TRUE(board.save(path));
	Board copy;
	EXPECT_EQ("", copy.load(path));
	EXPECT_EQ(board.state_text(), copy.state_text());
	EXPECT_TRUE(board.state() == copy.state());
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

struct StoreCase {
	const char* name;
	std::string path;
	std::string value;
	int error;
	std::string after;  // the attribute's content afterwards
};

void PrintTo(const StoreCase& c, std::ostream* os)
{
	*os << c.name;
}

class StoreTest : public BoardStateTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreTest, AttributesStoreAsTheKernelDoes)
{
	const StoreCase& c = GetParam();
	EXPECT_EQ(c.error, board.store(c.path, c.value)) << c.path << " " << c.value;
	EXPECT_EQ(c.after, board.read(c.path)) << c.path << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Writes, StoreTest,
	::testing::Values(StoreCase{"GovernorOffered", PATH_GOVERNOR, "powersave\n", 0, "powersave\n"},
		StoreCase{"GovernorNotOffered", PATH_GOVERNOR, "turbo\n", EINVAL, "performance\n"},
		StoreCase{"WakeupDisabled", LAN1_WAKEUP, "disabled\n", 0, "disabled\n"},
		StoreCase{"WakeupUnknownWord", LAN1_WAKEUP, "off\n", EINVAL, "enabled\n"},
		StoreCase{"SleepStateNotOffered", PATH_POWER_STATE, "disk\n", EINVAL, "freeze mem\n"}),
	RowName());

// The GPIO class as the kernel runs it, on the stock board's one chip
// (lines 322 to 457; 322, 323, 364, 454 and 457 exported as outputs at 1).
// A row writes one attribute and reads back one line: its direction and
// value, or "absent" while it is not exported.
const std::string GPIO_DIR = "/sys/class/gpio/";

struct GpioCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::string attribute;  // under /sys/class/gpio/
	std::string value;
	int error;
	int line;
	std::string after;
};

void PrintTo(const GpioCase& c, std::ostream* os)
{
	*os << c.name;
}

std::string line_state(const Board& board, int gpio)
{
	const std::string dir = GPIO_DIR + "gpio" + std::to_string(gpio);
	if (!board.exists(dir))
		return "absent";
	std::string state = board.read(dir + "/direction") + " " + board.read(dir + "/value");
	std::erase(state, '\n');
	return state;
}

void store_ok(Board& board, const std::string& attribute, const std::string& value)
{
	ASSERT_EQ(0, board.store(GPIO_DIR + attribute, value)) << attribute << " " << value;
}

void export_400(Board& b)
{
	store_ok(b, "export", "400\n");
}

class GpioTest : public BoardStateTest, public ::testing::WithParamInterface<GpioCase> {};

TEST_P(GpioTest, LinesBehaveAsTheKernelsGpioClass)
{
	const GpioCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	board.clear_effects();
	const int error = board.store(GPIO_DIR + c.attribute, c.value);
	EXPECT_EQ(c.error, error) << c.attribute << " " << c.value;
	EXPECT_EQ(c.after, line_state(board, c.line));
	// Only what the kernel takes is written; a refusal says why.
	ASSERT_EQ(1u, board.journal.size());
	EXPECT_EQ(error == 0, board.journal[0].find(" refused: ") == std::string::npos) << board.journal[0];
}

INSTANTIATE_TEST_SUITE_P(Lines, GpioTest,
	::testing::Values(
		// export: only a line on a chip, read as the kernel's kstrtol reads it.
		GpioCase{"ExportOnTheChip", nullptr, "export", "400\n", 0, 400, "in 0"},
		GpioCase{"ExportHexadecimal", nullptr, "export", "0x1c8\n", 0, 456, "in 0"},
		GpioCase{"ExportFirstLineAgain", [](Board& b) { store_ok(b, "unexport", "322\n"); }, "export", "322\n", 0,
			322, "out 1"},
		GpioCase{"ExportBelowTheChip", nullptr, "export", "321\n", EINVAL, 321, "absent"},
		GpioCase{"ExportAboveTheChip", nullptr, "export", "458\n", EINVAL, 458, "absent"},
		GpioCase{"ExportFarOffTheChip", nullptr, "export", "100\n", EINVAL, 100, "absent"},
		GpioCase{"ExportNegative", nullptr, "export", "-1\n", EINVAL, -1, "absent"},
		GpioCase{"ExportNotANumber", nullptr, "export", "gpio400\n", EINVAL, 400, "absent"},
		GpioCase{"ExportLeadingBlank", nullptr, "export", " 400\n", EINVAL, 400, "absent"},
		GpioCase{"ExportExported", nullptr, "export", "322\n", EBUSY, 322, "out 1"},
		GpioCase{"ExportExportedLastLine", nullptr, "export", "457\n", EBUSY, 457, "out 1"},
		// unexport: the chip keeps driving the line.
		GpioCase{"Unexport", nullptr, "unexport", "454\n", 0, 454, "absent"},
		GpioCase{"UnexportNotExported", nullptr, "unexport", "400\n", EINVAL, 400, "absent"},
		GpioCase{"UnexportOffTheChip", nullptr, "unexport", "458\n", EINVAL, 458, "absent"},
		GpioCase{"UnexportTwice", [](Board& b) { store_ok(b, "unexport", "454\n"); }, "unexport", "454\n", EINVAL,
			454, "absent"},
		// direction: "out" is an output at low, "high" and "low" set the level
		// in the same write.
		GpioCase{"DirectionOutDrivesLow", nullptr, "gpio322/direction", "out\n", 0, 322, "out 0"},
		GpioCase{"DirectionOutOfAnInput", export_400, "gpio400/direction", "out\n", 0, 400, "out 0"},
		GpioCase{"DirectionHigh", export_400, "gpio400/direction", "high\n", 0, 400, "out 1"},
		GpioCase{"DirectionLow", nullptr, "gpio322/direction", "low\n", 0, 322, "out 0"},
		GpioCase{"DirectionInKeepsTheLevel", nullptr, "gpio322/direction", "in\n", 0, 322, "in 1"},
		GpioCase{"DirectionUnknown", nullptr, "gpio322/direction", "sideways\n", EINVAL, 322, "out 1"},
		GpioCase{"DirectionUpperCase", nullptr, "gpio322/direction", "OUT\n", EINVAL, 322, "out 1"},
		// value: only an output's level can be set.
		GpioCase{"ValueOfAnOutput", nullptr, "gpio322/value", "0\n", 0, 322, "out 0"},
		GpioCase{"ValueNonzeroIsHigh",
			[](Board& b) { store_ok(b, "gpio322/direction", "low\n"); }, "gpio322/value", "5\n", 0, 322, "out 1"},
		GpioCase{"ValueNotANumber", nullptr, "gpio322/value", "off\n", EINVAL, 322, "out 1"},
		GpioCase{"ValueOfAnInput", export_400, "gpio400/value", "1\n", EPERM, 400, "in 0"},
		GpioCase{"ValueOfAnInputNotANumber", export_400, "gpio400/value", "off\n", EPERM, 400, "in 0"},
		GpioCase{"ValueOfALineMadeInput", [](Board& b) { store_ok(b, "gpio322/direction", "in\n"); },
			"gpio322/value", "0\n", EPERM, 322, "in 1"}),
	RowName());

// Binding as the driver core does it: the device is looked up, then the
// driver asked whether it matches it, and only then is a driver already
// bound a refusal.  A row writes one device to one driver's attribute and
// reads back which driver holds the device.
const std::string DRIVERS_DIR = "/sys/bus/platform/drivers/";

struct BindCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::string attribute;  // under /sys/bus/platform/drivers/
	std::string device;
	int error;
	std::string driver_after;  // "" for none
};

void PrintTo(const BindCase& c, std::ostream* os)
{
	*os << c.name;
}

std::string driver_of(const Board& board, const std::string& device)
{
	std::string holders;
	for (const char* driver : {"cadence-qspi", "sdhci-am654"})
		if (board.exists(DRIVERS_DIR + driver + "/" + device))
			holders += (holders.empty() ? "" : " ") + std::string(driver);
	return holders;
}

void wifi_host_unbound(Board& b)
{
	ASSERT_EQ(0, b.store(DRIVERS_DIR + "sdhci-am654/unbind", "fa20000.mmc\n"));
}

class BindTest : public BoardStateTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, DevicesBindAsTheDriverCoreBindsThem)
{
	const BindCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	EXPECT_EQ(c.error, board.store(DRIVERS_DIR + c.attribute, c.device + "\n")) << c.attribute << " " << c.device;
	EXPECT_EQ(c.driver_after, driver_of(board, c.device));
}

INSTANTIATE_TEST_SUITE_P(Drivers, BindTest,
	::testing::Values(BindCase{"Bind", wifi_host_unbound, "sdhci-am654/bind", "fa20000.mmc", 0, "sdhci-am654"},
		BindCase{"BindBound", nullptr, "sdhci-am654/bind", "fa00000.mmc", EBUSY, "sdhci-am654"},
		BindCase{"BindNoDevice", nullptr, "sdhci-am654/bind", "fa10000.mmc", ENODEV, ""},
		BindCase{"BindToTheWrongDriver", wifi_host_unbound, "cadence-qspi/bind", "fa20000.mmc", ENODEV, ""},
		BindCase{"BindBoundToTheWrongDriver", nullptr, "cadence-qspi/bind", "fa00000.mmc", ENODEV, "sdhci-am654"},
		BindCase{"BindQspiToTheMmcDriver",
			[](Board& b) { ASSERT_EQ(0, b.store(DRIVERS_DIR + "cadence-qspi/unbind", "fc40000.spi\n")); },
			"sdhci-am654/bind", "fc40000.spi", ENODEV, ""},
		BindCase{"Unbind", nullptr, "sdhci-am654/unbind", "fa20000.mmc", 0, ""},
		BindCase{"UnbindUnbound", wifi_host_unbound, "sdhci-am654/unbind", "fa20000.mmc", ENODEV, ""},
		BindCase{"UnbindOtherDriver", nullptr, "cadence-qspi/unbind", "fa00000.mmc", ENODEV, "sdhci-am654"},
		BindCase{"UnbindNoDevice", nullptr, "sdhci-am654/unbind", "fa10000.mmc", ENODEV, ""}),
	RowName());

// A stream on a refusing attribute behaves as glibc's on sysfs: the flush
// that carries the text fails with the kernel's error and sets the error
// flag, and the close after it succeeds, so no caller can lean on the close.
struct RefusalCase {
	const char* name;
	std::string path;
	int injected;  // the fault asked for, or 0 for the kernel's own refusal
	int error;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
	*os << c.name;
}

class RefusalTest : public BoardStateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedWriteFailsTheFlushAndTheCloseSucceeds)
{
	const RefusalCase& c = GetParam();
	board.files[c.path].write_errno = c.injected;
	FILE* f = board.fopen(c.path.c_str(), "w");
	ASSERT_NE(nullptr, f) << c.name;
	fputs(c.injected ? "low\n" : "turbo\n", f);
	errno = 0;
	EXPECT_EQ(EOF, fflush(f)) << c.name;
	EXPECT_EQ(c.error, errno) << c.name;
	EXPECT_NE(0, ferror(f)) << c.name;
	EXPECT_EQ(0, fclose(f)) << c.name;
	EXPECT_EQ(std::vector<std::string>{}, board.open_handles()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest,
	::testing::Values(RefusalCase{"UnknownGovernor", PATH_GOVERNOR, 0, EINVAL},
		RefusalCase{"InjectedBusy", PATH_GOVERNOR, EBUSY, EBUSY},
		RefusalCase{"SleepStateNotOffered", PATH_POWER_STATE, 0, EINVAL},
		RefusalCase{"InjectedIoError", "/sys/class/gpio/gpio322/direction", EIO, EIO}),
	RowName());

TEST_F(BoardStateTest, TheRtcAdmitsOneOpenerAtATime)
{
	const int first = board.open("/dev/rtc0", O_RDONLY);
	ASSERT_LE(0, first);
	errno = 0;
	EXPECT_EQ(-1, board.open("/dev/rtc0", O_RDONLY));
	EXPECT_EQ(EBUSY, errno);
	EXPECT_EQ(0, board.close(first));
	const int again = board.open("/dev/rtc0", O_RDONLY);
	EXPECT_LE(0, again);
	EXPECT_EQ(0, board.close(again));
}

TEST_F(BoardStateTest, GpioExportAndDriverBindingsChangeTheTree)
{
	EXPECT_EQ(0, board.store("/sys/class/gpio/export", "400\n"));
	EXPECT_TRUE(board.exists("/sys/class/gpio/gpio400"));
	EXPECT_EQ("in\n", board.read("/sys/class/gpio/gpio400/direction"));
	EXPECT_EQ(0, board.store("/sys/class/gpio/gpio400/direction", "high\n"));
	EXPECT_EQ("1\n", board.read("/sys/class/gpio/gpio400/value"));
	EXPECT_EQ(0, board.store("/sys/class/gpio/unexport", "400\n"));
	EXPECT_FALSE(board.exists("/sys/class/gpio/gpio400"));
	EXPECT_FALSE(board.exists("/sys/class/gpio/gpio400/value"));

	EXPECT_EQ(0, board.store("/sys/bus/platform/drivers/sdhci-am654/unbind", "fa00000.mmc\n"));
	EXPECT_FALSE(board.exists("/sys/bus/platform/drivers/sdhci-am654/fa00000.mmc"));
	EXPECT_EQ(0, board.store("/sys/bus/platform/drivers/sdhci-am654/bind", "fa00000.mmc\n"));
	EXPECT_TRUE(board.exists("/sys/bus/platform/drivers/sdhci-am654/fa00000.mmc"));
}

TEST_F(BoardStateTest, ProgramsAreFoundOnThePathAndRunByName)
{
	EXPECT_EQ(1 << 8, board.run({"rmmod", "mlan"}, Output::discard));
	EXPECT_EQ("", err());  // discarded: the module is in use by moal
	EXPECT_TRUE(board.modules["mlan"]);
}

// kmod's modprobe and rmmod: their words and exit status, and the modules
// loaded afterwards.
struct ModuleCase {
	const char* name;
	std::function<void(Board&)> setup;
	Argv argv;
	int status;
	std::string err;
	std::string loaded_after;  // the loaded modules, in name order
};

void PrintTo(const ModuleCase& c, std::ostream* os)
{
	*os << c.name;
}

std::string loaded_modules(const Board& board)
{
	std::string loaded;
	for (const auto& [name, is_loaded] : board.modules)
		if (is_loaded)
			loaded += (loaded.empty() ? "" : " ") + name;
	return loaded;
}

void wifi_modules_out(Board& b)
{
	b.set_module("moal", false);
	b.set_module("mlan", false);
}

class ModuleTest : public BoardStateTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleTest, ModuleToolsAnswerAsKmodDoes)
{
	const ModuleCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	EXPECT_EQ(c.status, board.run(c.argv, Output::inherit));
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.loaded_after, loaded_modules(board));
}

INSTANTIATE_TEST_SUITE_P(Kmod, ModuleTest,
	::testing::Values(ModuleCase{"ModprobeLoaded", nullptr, {"modprobe", "sa2ul"}, 0, "", "mlan moal sa2ul"},
		ModuleCase{"ModprobeLoadsWhatItNeeds", wifi_modules_out, {"modprobe", "moal"}, 0, "", "mlan moal sa2ul"},
		ModuleCase{"ModprobeWithParameters", wifi_modules_out, {"modprobe", "mlan", "debug=1"}, 0, "",
			"mlan sa2ul"},
		ModuleCase{"ModprobeUnknown", nullptr, {"modprobe", "nosuchmodule"}, 1 << 8,
			"modprobe: FATAL: Module nosuchmodule not found in directory /lib/modules/6.1.0-58-arm64\n",
			"mlan moal sa2ul"},
		ModuleCase{"ModprobeNoName", nullptr, {"modprobe"}, 1 << 8, "modprobe: ERROR: missing parameters. See -h.\n",
			"mlan moal sa2ul"},
		ModuleCase{"Rmmod", nullptr, {"rmmod", "sa2ul"}, 0, "", "mlan moal"},
		ModuleCase{"RmmodNotLoaded", wifi_modules_out, {"rmmod", "moal"}, 1 << 8,
			"rmmod: ERROR: Module moal is not currently loaded\n", "sa2ul"},
		ModuleCase{"RmmodUnknown", nullptr, {"rmmod", "nosuchmodule"}, 1 << 8,
			"rmmod: ERROR: Module nosuchmodule is not currently loaded\n", "mlan moal sa2ul"},
		ModuleCase{"RmmodInUse", nullptr, {"rmmod", "mlan"}, 1 << 8, "rmmod: ERROR: Module mlan is in use by: moal\n",
			"mlan moal sa2ul"}),
	RowName());

// moal registers the WiFi interfaces as it loads and unregisters them as it
// goes: meanwhile an interface ioctl on one is refused with ENODEV, and a
// load brings them back down.  A row runs its programs in order and reads
// the three interfaces' flags.
struct WifiIfaceCase {
	const char* name;
	std::vector<Argv> programs;  // each must succeed
	std::string flags;           // "mlan0 ... p2p0 ... uap0 ...": flags in hex, or the error
};

void PrintTo(const WifiIfaceCase& c, std::ostream* os)
{
	*os << c.name;
}

class WifiIfaceTest : public BoardStateTest, public ::testing::WithParamInterface<WifiIfaceCase> {};

TEST_P(WifiIfaceTest, WifiInterfacesExistOnlyWhileMoalIsLoaded)
{
	const WifiIfaceCase& c = GetParam();
	for (const Argv& program : c.programs)
		ASSERT_EQ(0, board.run(program, Output::inherit)) << command_text(program) << ": " << err();
	const int sock = board.socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(sock, 0);
	std::string flags;
	for (const char* iface : {"mlan0", "p2p0", "uap0"}) {
		ifreq ifr{};
		snprintf(ifr.ifr_name, IFNAMSIZ, "%s", iface);
		errno = 0;
		char text[32];
		if (board.ioctl(sock, SIOCGIFFLAGS, &ifr) == 0)
			snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(static_cast<uint16_t>(ifr.ifr_flags)));
		else
			snprintf(text, sizeof text, "%s", strerrorname_np(errno));
		flags += (flags.empty() ? "" : " ") + std::string(iface) + " " + text;
		// Setting the flags of an absent interface fails the same way.
		if (errno == ENODEV) {
			ifr.ifr_flags = IFF_UP;
			EXPECT_EQ(-1, board.ioctl(sock, SIOCSIFFLAGS, &ifr)) << iface;
			EXPECT_EQ(ENODEV, errno) << iface;
		}
	}
	board.close(sock);
	EXPECT_EQ(c.flags, flags);
	EXPECT_TRUE(board.netdevs.count("eth0"));  // no other interface is touched
}

const Argv RMMOD_MOAL = {"rmmod", "moal"}, RMMOD_MLAN = {"rmmod", "mlan"};
const Argv MODPROBE_MOAL = {"modprobe", "moal"}, MODPROBE_MLAN = {"modprobe", "mlan"};

INSTANTIATE_TEST_SUITE_P(Moal, WifiIfaceTest,
	::testing::Values(WifiIfaceCase{"StockBoardUp", {}, "mlan0 0x1043 p2p0 0x1043 uap0 0x1043"},
		WifiIfaceCase{"GoneWithMoal", {RMMOD_MOAL}, "mlan0 ENODEV p2p0 ENODEV uap0 ENODEV"},
		WifiIfaceCase{"MlanAloneMakesNone", {RMMOD_MOAL, RMMOD_MLAN, MODPROBE_MLAN},
			"mlan0 ENODEV p2p0 ENODEV uap0 ENODEV"},
		WifiIfaceCase{"BackDownWithMoal", {RMMOD_MOAL, RMMOD_MLAN, MODPROBE_MOAL},
			"mlan0 0x1002 p2p0 0x1002 uap0 0x1002"},
		// modprobe of a loaded module does nothing: the interfaces stay up.
		WifiIfaceCase{"ModprobeOfLoadedMoalKeepsThem", {MODPROBE_MOAL}, "mlan0 0x1043 p2p0 0x1043 uap0 0x1043"}),
	RowName());

// systemctl as systemd 252 answers it: start looks a unit up by its file
// ("not found"), stop acts only on a loaded unit ("not loaded"); both exit 5
// and go on with the other units named.
struct SystemctlCase {
	const char* name;
	std::function<void(Board&)> setup;
	Argv argv;
	int status;
	std::string err;
	std::map<std::string, bool> units_after;
};

void PrintTo(const SystemctlCase& c, std::ostream* os)
{
	*os << c.name;
}

class SystemctlTest : public BoardStateTest, public ::testing::WithParamInterface<SystemctlCase> {};

TEST_P(SystemctlTest, SystemctlAnswersAsSystemdDoes)
{
	const SystemctlCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	EXPECT_EQ(c.status, board.run(c.argv, Output::inherit));
	EXPECT_EQ(c.err, err());
	EXPECT_EQ(c.units_after, board.units);
}

const std::string WAKEUP_TIMER = "qz-pwr-wakeup.timer";
const std::map<std::string, bool> STOCK_UNITS = {{"ModemManager.service", true}, {"avahi-daemon.service", true}};

void pending_timer(Board& b)
{
	b.timers[WAKEUP_TIMER] = {b.now + 600, "qz-pwr-mgmt set -m active"};
}

INSTANTIATE_TEST_SUITE_P(Units, SystemctlTest,
	::testing::Values(
		SystemctlCase{"StopUnknownService", nullptr, {"systemctl", "stop", "nosuch.service"}, 5 << 8,
			"Failed to stop nosuch.service: Unit nosuch.service not loaded.\n", STOCK_UNITS},
		SystemctlCase{"StartUnknownService", nullptr, {"systemctl", "start", "nosuch.service"}, 5 << 8,
			"Failed to start nosuch.service: Unit nosuch.service not found.\n", STOCK_UNITS},
		SystemctlCase{"StopTimerNotLoaded", nullptr, {"systemctl", "stop", WAKEUP_TIMER}, 5 << 8,
			"Failed to stop qz-pwr-wakeup.timer: Unit qz-pwr-wakeup.timer not loaded.\n", STOCK_UNITS},
		SystemctlCase{"StopLoadedTimer", pending_timer, {"systemctl", "stop", WAKEUP_TIMER}, 0, "", STOCK_UNITS},
		SystemctlCase{"StopTimerIgnoringItsOrdering", pending_timer,
			{"systemctl", "stop", "--job-mode=ignore-dependencies", WAKEUP_TIMER}, 0, "", STOCK_UNITS},
		SystemctlCase{"UnknownOptionSwitchesNothing", nullptr,
			{"systemctl", "stop", "--frobnicate", "avahi-daemon.service"}, 1 << 8,
			"systemctl: unrecognized option '--frobnicate'\n", STOCK_UNITS},
		SystemctlCase{"StopInactiveUnit", [](Board& b) { b.units["avahi-daemon.service"] = false; },
			{"systemctl", "stop", "avahi-daemon.service"}, 0, "",
			{{"ModemManager.service", true}, {"avahi-daemon.service", false}}},
		SystemctlCase{"StopUnknownAmongOthers", nullptr,
			{"systemctl", "stop", "nosuch.service", "avahi-daemon.service"}, 5 << 8,
			"Failed to stop nosuch.service: Unit nosuch.service not loaded.\n",
			{{"ModemManager.service", true}, {"avahi-daemon.service", false}}},
		SystemctlCase{"IsActiveOfTimerNotLoaded", nullptr, {"systemctl", "is-active", "--quiet", WAKEUP_TIMER},
			3 << 8, "", STOCK_UNITS},
		SystemctlCase{"IsActiveOfPendingTimer", pending_timer, {"systemctl", "is-active", "--quiet", WAKEUP_TIMER},
			0, "", STOCK_UNITS}),
	RowName());

// One query for several units: a line each, in order, and 0 only when all
// are active ("inactive" for a unit systemd does not know).
TEST_F(BoardStateTest, IsActiveOfSeveralUnitsPrintsALineEach)
{
	board.units["avahi-daemon.service"] = false;
	EXPECT_EQ(3 << 8, board.run({"systemctl", "is-active", "ModemManager.service", "avahi-daemon.service",
				   "nosuch.service"},
				  Output::inherit));
	EXPECT_EQ("active\ninactive\ninactive\n", out());
	board.clear_effects();
	EXPECT_EQ(0, board.run({"systemctl", "is-active", "ModemManager.service"}, Output::inherit));
	EXPECT_EQ("active\n", out());
}

// The kernel's objects the repeat-safe steps look at: /sys/module/NAME while
// the module is loaded, a platform device's directory, and its "driver"
// link while a driver holds it.
struct KernelObjectCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::string path;
	bool exists;
};

void PrintTo(const KernelObjectCase& c, std::ostream* os)
{
	*os << c.name;
}

class KernelObjectTest : public BoardStateTest, public ::testing::WithParamInterface<KernelObjectCase> {};

TEST_P(KernelObjectTest, ModulesAndDriverLinksShowAsTheKernelShowsThem)
{
	const KernelObjectCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	errno = 0;
	EXPECT_EQ(c.exists ? 0 : -1, board.access(c.path.c_str(), F_OK));
	EXPECT_EQ(c.exists ? 0 : ENOENT, errno);
}

INSTANTIATE_TEST_SUITE_P(Objects, KernelObjectTest,
	::testing::Values(KernelObjectCase{"LoadedModule", nullptr, "/sys/module/moal", true},
		KernelObjectCase{"RemovedModule", [](Board& b) { b.set_module("moal", false); }, "/sys/module/moal", false},
		KernelObjectCase{"UnknownModule", nullptr, "/sys/module/nosuch", false},
		KernelObjectCase{"ModulesDirectory", nullptr, "/sys/module", true},
		KernelObjectCase{"Device", nullptr, "/sys/bus/platform/devices/fa20000.mmc", true},
		KernelObjectCase{"BoundDriverLink", nullptr, "/sys/bus/platform/devices/fa20000.mmc/driver", true},
		KernelObjectCase{"UnboundHasNoLink",
			[](Board& b) {
				FILE* f = b.fopen("/sys/bus/platform/drivers/sdhci-am654/unbind", "w");
				fputs("fa20000.mmc\n", f);
				fclose(f);
			},
			"/sys/bus/platform/devices/fa20000.mmc/driver", false},
		KernelObjectCase{"UnknownDevice", nullptr, "/sys/bus/platform/devices/nosuch/driver", false}),
	RowName());

// systemd's side of the wake-up timer.  While its service runs the command
// the timer stays loaded and active (running), so the run that ends
// Conservation finds it and stops it, which unloads it under --collect.
TEST_F(BoardStateTest, TheTimersOwnRunFindsItActiveAndStopsIt)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	EXPECT_EQ(std::vector<std::string>{}, board.fire_due_timers());  // not due yet
	board.now += 600;
	EXPECT_EQ(std::vector<std::string>{WAKEUP_TIMER}, board.fire_due_timers());
	EXPECT_EQ(std::vector<std::string>{}, board.fire_due_timers());  // its service runs once

	board.clear_effects();
	EXPECT_EQ(0, run({"set", "-m", "active"}));
	EXPECT_EQ("", err());  // the stop succeeded: no "Failed to stop"
	EXPECT_EQ(Lines{"run systemctl is-active --quiet qz-pwr-wakeup.timer"}, effects("run systemctl is-active"));
	EXPECT_EQ(Lines{"run systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer"}, effects("run systemctl stop"));
	EXPECT_EQ(0U, board.timers.count(WAKEUP_TIMER));
	board.timer_service_ended(WAKEUP_TIMER);
	EXPECT_EQ(0U, board.timers.count(WAKEUP_TIMER));
}

// A timer its command did not stop stays active until the service ends;
// then it elapsed for good (systemd-run's timers do not remain after
// elapsing) and --collect unloads it: is-active answers 3, stop "not
// loaded", and the name is free for a new timer.
TEST_F(BoardStateTest, ATimerItsRunLeavesIsUnloadedWhenTheServiceEnds)
{
	ASSERT_EQ(0, run({"set", "--mode", "conservation", "--seconds", "600"}));
	board.fail_command("systemctl stop --job-mode=ignore-dependencies qz-pwr-wakeup.timer", 1);
	board.now += 600;
	ASSERT_EQ(std::vector<std::string>{WAKEUP_TIMER}, board.fire_due_timers());

	EXPECT_EQ(255, run({"set", "-m", "active"}));
	board.command_status.clear();
	EXPECT_EQ(0, board.run({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}, Output::inherit));

	board.timer_service_ended(WAKEUP_TIMER);
	EXPECT_EQ(0U, board.timers.count(WAKEUP_TIMER));
	board.clear_effects();
	EXPECT_EQ(3 << 8, board.run({"systemctl", "is-active", "--quiet", WAKEUP_TIMER}, Output::inherit));
	EXPECT_EQ(5 << 8, board.run({"systemctl", "stop", WAKEUP_TIMER}, Output::inherit));
	EXPECT_EQ("Failed to stop qz-pwr-wakeup.timer: Unit qz-pwr-wakeup.timer not loaded.\n", err());
	EXPECT_EQ(0, board.run({"systemd-run", "--unit=qz-pwr-wakeup", "--quiet", "--collect", "--on-active=60",
				     "qz-pwr-mgmt", "set", "-m", "active"},
			     Output::inherit));
	EXPECT_EQ(board.now + 60, board.timers.at(WAKEUP_TIMER).due);
}

// The board finds programs as the real platform does: PATH, then the system
// directories PATH lacks; a program that cannot run leaves the utility's own
// line, which no redirection of the program's output hides, and status 127.
struct LookupCase {
	const char* name;
	std::function<void(Board&)> setup;
	Argv argv;
	int status;
	std::string err;
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
	*os << c.name;
}

class LookupTest : public BoardStateTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, RunsWhatTheRealPlatformWouldRun)
{
	const LookupCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	for (Output output : {Output::inherit, Output::discard}) {
		board.clear_effects();
		EXPECT_EQ(c.status, board.run(c.argv, output));
		EXPECT_EQ(c.err, err());
		EXPECT_EQ(Lines{"run " + command_text(c.argv)}, board.journal);
	}
	board.clear_effects();
	FILE* pipe = board.popen(c.argv, true);
	ASSERT_NE(nullptr, pipe);
	EXPECT_EQ(nullptr, std::fgets(std::array<char, 64>().data(), 64, pipe));
	EXPECT_EQ(c.status, board.pclose(pipe));
	EXPECT_EQ(c.err, err());
}

const std::string NOT_FOUND = "qz-pwr-mgmt: cannot run %s: No such file or directory\n";
const std::string REFUSED = "qz-pwr-mgmt: cannot run %s: Permission denied\n";

std::string line_for(const std::string& format, const std::string& program)
{
	return format.substr(0, format.find("%s")) + program + format.substr(format.find("%s") + 2);
}

INSTANTIATE_TEST_SUITE_P(Table, LookupTest,
	::testing::Values(
		LookupCase{"RootsPath", nullptr, {"systemctl", "start", "avahi-daemon.service"}, 0, ""},
		// cron's PATH: the module tools are still found in /usr/sbin.
		LookupCase{"CronPathFindsSbin", [](Board& b) { b.path_env = "/usr/bin:/bin"; }, {"modprobe", "sa2ul"}, 0,
			""},
		LookupCase{"UnsetPath", [](Board& b) { b.path_env = std::nullopt; }, {"modprobe", "sa2ul"}, 0, ""},
		LookupCase{"NotExecutablePassedOver",
			[](Board& b) {
				b.files["/usr/sbin/modprobe"].executable = false;
				b.put_file("/sbin/modprobe", "", true);
			},
			{"modprobe", "sa2ul"}, 0, ""},
		LookupCase{"NotFound", nullptr, {"no-such-tool"}, 127 << 8, line_for(NOT_FOUND, "no-such-tool")},
		LookupCase{"OnlyInADirectoryOffThePath",
			[](Board& b) {
				b.path_env = "/usr/bin";
				b.put_file("/opt/tools/qz-led", "", true);
			},
			{"qz-led"}, 127 << 8, line_for(NOT_FOUND, "qz-led")},
		LookupCase{"NotExecutable", [](Board& b) { b.files["/usr/sbin/rmmod"].executable = false; },
			{"rmmod", "moal"}, 127 << 8, line_for(REFUSED, "rmmod")},
		LookupCase{"AbsentByPath", nullptr, {"/usr/sbin/insmod"}, 127 << 8, line_for(NOT_FOUND, "/usr/sbin/insmod")},
		LookupCase{"NotExecutableByPath", [](Board& b) { b.files["/usr/bin/qz-ver"].executable = false; },
			{"/usr/bin/qz-ver", "-s"}, 127 << 8, line_for(REFUSED, "/usr/bin/qz-ver")}),
	[](const auto& row) { return std::string(row.param.name); });

TEST_F(BoardStateTest, ProgramsWithoutArgumentsAreNotStarted)
{
	errno = 0;
	EXPECT_EQ(-1, board.run({}, Output::inherit));
	EXPECT_EQ(EINVAL, errno);
	errno = 0;
	EXPECT_EQ(nullptr, board.popen({}, false));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(Lines{}, board.journal);
}

// The interface tool powers only the devices it powers, and only on or off;
// anything else is a bad command that changes nothing.
TEST_F(BoardStateTest, TheInterfaceToolPowersOnlyWhatItPowers)
{
	struct Row {
		Argv argv;
		int status;
		std::string err;
		std::string cellular_after;
	};
	const BoardState stock = board.state();
	for (const Row& row : {
		     Row{{"qz-interface-mgmt", "cellular", "Cellular1", "set_power", "off"}, 0, "", "off"},
		     Row{{"qz-interface-mgmt", "cellular", "Cellular1", "set_power", "low"}, 2 << 8,
			     "qz-interface-mgmt: cellular Cellular1: bad command\n", "on"},
		     Row{{"qz-interface-mgmt", "ethernet", "LAN1", "set_power", "off"}, 2 << 8,
			     "qz-interface-mgmt: ethernet LAN1: bad command\n", "on"},
	     }) {
		board.state() = stock;
		board.clear_effects();
		EXPECT_EQ(row.status, board.run(row.argv, Output::inherit)) << row.argv[1];
		EXPECT_EQ(row.err, err());
		EXPECT_EQ(row.cellular_after, board.devices.at("cellular Cellular1").power);
		EXPECT_EQ(stock.devices.at("ethernet LAN1"), board.devices.at("ethernet LAN1"));
	}
}

// A program writes its output line by line; closing its pipe before the
// last line was read kills it at its next write, as SIGPIPE does on a board.
TEST_F(BoardStateTest, APipeClosedBeforeItsEndKillsItsProgram)
{
	const Argv argv = {"qz-interface-mgmt", "ethernet", "LAN1"};
	char line[PWR_BUF];

	FILE* early = board.popen(argv, false);
	ASSERT_NE(nullptr, early);
	ASSERT_NE(nullptr, std::fgets(line, sizeof line, early));
	EXPECT_STREQ("NAME=LAN1\n", line);
	const int killed = board.pclose(early);
	EXPECT_TRUE(WIFSIGNALED(killed)) << killed;
	EXPECT_EQ(SIGPIPE, WTERMSIG(killed));

	FILE* drained = board.popen(argv, false);
	ASSERT_NE(nullptr, drained);
	while (std::fgets(line, sizeof line, drained)) {
	}
	EXPECT_EQ(0, board.pclose(drained));
}

// The kernel's wakeup_count handshake: the count written back is taken
// only while no wake-up event came in since it was read; an event during
// the preparation counts on its source's own wake-up source.
struct HandshakeCase {
	const char* name;
	std::string written;
	std::string event_in_preparation;
	int error;
	std::string lan1_events;  // LAN1's event_count after the write
};

void PrintTo(const HandshakeCase& c, std::ostream* os)
{
	*os << c.name;
}

class HandshakeTest : public BoardStateTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, TheCountIsTakenBackOnlyWhenNoEventCameIn)
{
	const HandshakeCase& c = GetParam();
	board.wake_event_in_preparation = c.event_in_preparation;
	const std::string events = std::string(WAKEUP_SOURCES[1].path) + "/wakeup/wakeup1/event_count";

	EXPECT_EQ(c.error, board.store(PATH_WAKEUP_COUNT, c.written));
	EXPECT_EQ(c.lan1_events, board.read(events));
	// The total counts every source's events.
	EXPECT_EQ(c.event_in_preparation.empty() ? "0\n" : "1\n", board.read(PATH_WAKEUP_COUNT));
}

// An event just before the sleep state is written aborts the suspend only
// after the handshake; without it the board sleeps on until the alarm.
TEST_F(BoardStateTest, AnEventBeforeTheSleepAbortsItOnlyAfterTheHandshake)
{
	board.rtc.alarm = {1, 0, {0, 1, 6, 17, 5, 126, 0, 0, 0}};
	board.wake_event_before_sleep = "LAN1";
	ASSERT_EQ(0, board.store(PATH_WAKEUP_COUNT, "0\n"));
	EXPECT_EQ(EBUSY, board.store(PATH_POWER_STATE, "freeze\n"));
	EXPECT_EQ("0\n", board.read("/sys/power/suspend_stats/success"));

	board.wake_event_before_sleep = "LAN1";
	EXPECT_EQ(0, board.store(PATH_POWER_STATE, "freeze\n"));
	EXPECT_EQ("1\n", board.read("/sys/power/suspend_stats/success"));
	EXPECT_EQ("2\n", board.read(std::string(WAKEUP_SOURCES[1].path) + "/wakeup/wakeup1/event_count"));
}

INSTANTIATE_TEST_SUITE_P(WakeupCount, HandshakeTest,
	::testing::Values(HandshakeCase{"CountAsRead", "0\n", "", 0, "0\n"},
		HandshakeCase{"StaleCount", "3\n", "", EINVAL, "0\n"},
		HandshakeCase{"NotANumber", "zero\n", "", EINVAL, "0\n"},
		HandshakeCase{"EventWhilePrepared", "0\n", "LAN1", EINVAL, "1\n"}),
	RowName());

}  // namespace
}  // namespace qz::sim
