// SPDX-License-Identifier: Apache-2.0
// What woke the board from Standby, as the kernel counted it: the line the
// cycle prints and logs, and the cycle kept for `info` to show.
#include <ctime>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "sim_fixture.h"
#include "standby_fixture.h"
#include "qz/standby_log.h"

namespace qz::sim {
namespace {

// ---- what woke the board, as the kernel counted it

struct WokenCase {
	const char* name;
	std::function<void(Board&)> setup;
	int status;
	std::string line;  // the line after the restoration; empty for none
	// `info --json`'s last_standby after the run, and `info`'s line.
	nlohmann::ordered_json last_standby;
	std::string info_line;
};

void PrintTo(const WokenCase& c, std::ostream* os)
{
	*os << c.name;
}

class StandbyWokenTest : public StandbyTest, public ::testing::WithParamInterface<WokenCase> {};

nlohmann::ordered_json kept(const char* started, double slept, nlohmann::ordered_json woken_by,
	nlohmann::ordered_json irq)
{
	return {{"started", started}, {"asked_seconds", 60}, {"slept_seconds", slept}, {"woken_by", woken_by},
		{"wake_irq", irq}};
}

void wake_by(Board& b, const std::string& source, int64_t after)
{
	b.wake_event_source = source;
	b.wake_event_after = after;
}

const char* const STARTED = "2026-06-17T06:00:00+00:00";

const WokenCase WOKEN_CASES[] = {
	{"RtcAlarm", [](Board&) {}, 0, "Woke up after 60.0 s: RTC0", kept(STARTED, 60.0, "RTC0", 38),
		"Last Standby: 2026-06-17 06:00:00, slept 60.0 s of 60, woken by RTC0\n"},
	{"Lan1", [](Board& b) { wake_by(b, "LAN1", 20); }, 0, "Woke up after 20.0 s: LAN1",
		kept(STARTED, 20.0, "LAN1", 39), "Last Standby: 2026-06-17 06:00:00, slept 20.0 s of 60, woken by LAN1\n"},
	{"Lan2EarlyAfterFiveSeconds", [](Board& b) { wake_by(b, "LAN2", 5); }, 0, "Woke up after 5.0 s: LAN2",
		kept(STARTED, 5.0, "LAN2", 40), "Last Standby: 2026-06-17 06:00:00, slept 5.0 s of 60, woken by LAN2\n"},
	// An interrupt no wake-up source of the board counts: named by its
	// number and, where the kernel lists it, its handler.
	{"ConsoleIrq", [](Board& b) { wake_by(b, "IRQ 42", 10); }, 0, "Woke up after 10.0 s: IRQ 42 (uart-pl011)",
		kept(STARTED, 10.0, nullptr, 42),
		"Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by IRQ 42 (uart-pl011)\n"},
	{"IrqWithoutHandlerName",
		[](Board& b) {
			b.remove_file("/sys/kernel/irq/42/actions");
			wake_by(b, "IRQ 42", 10);
		},
		0, "Woke up after 10.0 s: IRQ 42", kept(STARTED, 10.0, nullptr, 42),
		"Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by IRQ 42\n"},
	// An interrupt the kernel does not name as the one that woke it.
	{"NothingTheKernelNames", [](Board& b) { wake_by(b, "IRQ 77", 10); }, 0, "Woke up after 10.0 s: unknown",
		kept(STARTED, 10.0, nullptr, nullptr),
		"Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by unknown\n"},
	// The sleep write returned, but the kernel counted no suspend: the
	// board never slept, and nothing is kept.
	{"SuspendNotCounted", [](Board& b) { b.suspend_not_counted = true; }, 255, "", nullptr, ""},
	// An event while the board was prepared: the handshake's write-back is
	// refused and the cycle ends at once, woken by that source.
	{"EventDuringPreparation", [](Board& b) { b.wake_event_in_preparation = "LAN2"; }, 0,
		"Woke up after 0.0 s: LAN2", kept(STARTED, 0.0, "LAN2", nullptr),
		"Last Standby: 2026-06-17 06:00:00, slept 0.0 s of 60, woken by LAN2\n"},
	// An event after the handshake, just before the sleep state is
	// written: the kernel refuses the sleep, and the cycle names the event.
	{"EventJustBeforeTheSleep", [](Board& b) { b.wake_event_before_sleep = "LAN1"; }, 0,
		"Woke up after 0.0 s: LAN1", kept(STARTED, 0.0, "LAN1", nullptr),
		"Last Standby: 2026-06-17 06:00:00, slept 0.0 s of 60, woken by LAN1\n"},
	// The start in the board's own zone, with its offset.
	{"LocalZone", [](Board& b) { b.time_zone = TZ_BERLIN; }, 0, "Woke up after 60.0 s: RTC0",
		kept("2026-06-17T08:00:00+02:00", 60.0, "RTC0", 38),
		"Last Standby: 2026-06-17 08:00:00, slept 60.0 s of 60, woken by RTC0\n"},
};

TEST_P(StandbyWokenTest, SaysKeepsAndShowsWhatWokeTheBoard)
{
	const WokenCase& c = GetParam();
	board.dirs.insert(PATH_STATE_DIR);
	c.setup(board);
	const time_t start = board.now;

	EXPECT_EQ(c.status, standby());

	const std::string printed = out();
	std::vector<std::string> logged = LOGGED;
	if (c.line.empty()) {
		EXPECT_EQ(std::string::npos, printed.find("Woke up"));
		EXPECT_EQ(NO_SLEEP, err());
		EXPECT_EQ(start, board.now);
	} else {
		EXPECT_TRUE(printed.ends_with(UNITS_START_OUT + c.line + "\n")) << printed;
		EXPECT_EQ("", err());
		logged.push_back("syslog info \"" + c.line + "\"");
	}
	EXPECT_EQ(logged, effects("syslog"));

	board.clear_effects();
	ASSERT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ(c.last_standby, nlohmann::ordered_json::parse(out()).at("last_standby"));
	board.clear_effects();
	ASSERT_EQ(0, run({"info"}));
	const std::string report = out();
	if (c.info_line.empty())
		EXPECT_EQ(std::string::npos, report.find("Last Standby"));
	else
		EXPECT_NE(std::string::npos, report.find("  status wwan \n" + c.info_line + "\n")) << report;
}

INSTANTIATE_TEST_SUITE_P(Wakes, StandbyWokenTest, ::testing::ValuesIn(WOKEN_CASES),
	[](const ::testing::TestParamInfo<WokenCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
