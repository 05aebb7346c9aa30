// SPDX-License-Identifier: Apache-2.0
// The simulated board's kernel: attributes stored as the kernel stores them,
// GPIO lines, driver binding, the RTC's one opener and the wakeup_count handshake.
#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

#include "rows.h"
#include "sim_fixture.h"
#include "qz/wake_report.h"

namespace qz::sim {
namespace {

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
