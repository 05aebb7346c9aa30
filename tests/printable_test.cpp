// SPDX-License-Identifier: Apache-2.0
// Text from outside the utility (the kernel's names, the configuration's,
// the kept files') as every rendering shows it: escaped in the lines of
// text, valid UTF-8 in the JSON and the metrics, and never a line or a
// terminal command of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rows.h"
#include "modes_fixture.h"
#include "sim_fixture.h"
#include "standby_fixture.h"
#include "qz/interface_tool.h"
#include "qz/metrics.h"
#include "qz/printable.h"
#include "qz/standby_log.h"
#include "qz/transition.h"

namespace qz::sim {
namespace {

// ---- the escape itself

struct EscapeCase {
	const char* name;
	std::string text;
	std::string shown;  // printable()
	std::string valid;  // valid_utf8()
};

void PrintTo(const EscapeCase& c, std::ostream* os)
{
	*os << c.name;
}

const std::string FFFD = "\xEF\xBF\xBD";

const EscapeCase ESCAPE_CASES[] = {
	{"PlainText", "rtc0, uart-pl011", "rtc0, uart-pl011", "rtc0, uart-pl011"},
	{"Utf8LeftAsItIs", "Lämpchen €", "Lämpchen €", "Lämpchen €"},
	{"Empty", "", "", ""},
	// A tab is a blank, as between the units of an entry.
	{"LineEndsAndTab", "a\nb\rc\td", "a\\nb\\rc\td", "a\nb\rc\td"},
	{"OtherControls", "\x01\x0b\x0c\x1f", "\\x01\\x0b\\x0c\\x1f", "\x01\x0b\x0c\x1f"},
	{"EscapeAndDelete", "\x1b[2J\x7f", "\\x1b[2J\\x7f", "\x1b[2J\x7f"},
	{"NulInside", std::string("a\0b", 3), "a\\x00b", std::string("a\0b", 3)},
	// A backslash is doubled, so a name that spells an escape is told from
	// the character it spells.
	{"BackslashDoubled", "a\\nb", "a\\\\nb", "a\\nb"},
	{"ByteThatIsNoUtf8", "a\xff", "a\\xff", "a" + FFFD},
	{"SequenceCutShort", "a\xe2\x82", "a\\xe2\\x82", "a" + FFFD + FFFD},
	{"StrayContinuation", "\x80z", "\\x80z", FFFD + "z"},
	{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf", FFFD + FFFD},
	{"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", FFFD + FFFD + FFFD},
	{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", FFFD + FFFD + FFFD},
	{"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", FFFD + FFFD + FFFD + FFFD},
	{"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
	// Valid UTF-8 that a terminal acts on: the C1 control sequence
	// introducer, the line separator, a right-to-left override.
	{"C1Control", "a\xc2\x9b" "2J", "a\\xc2\\x9b" "2J", "a\xc2\x9b" "2J"},
	{"LineSeparator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z", "a\xe2\x80\xa8z"},
	{"RightToLeftOverride", "\xe2\x80\xaegnp.exe", "\\xe2\\x80\\xaegnp.exe", "\xe2\x80\xaegnp.exe"},
	{"NoBreakSpaceShown", "a\xc2\xa0z", "a\xc2\xa0z", "a\xc2\xa0z"},
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ShowsEveryByteAndKeepsText)
{
	const EscapeCase& c = GetParam();
	EXPECT_EQ(c.shown, printable(c.text));
	EXPECT_EQ(c.valid, valid_utf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(Texts, EscapeTest, ::testing::ValuesIn(ESCAPE_CASES), RowName{});

// ---- outside text through every rendering

// The outside text: a terminal's "clear the screen", and a byte that is not
// UTF-8.  Each place also tries a newline where its reader can take one.
const std::string HOSTILE = "\x1b[2J\xff";
// As the lines of text show it, and as the JSON and the metrics carry it.
const std::string SHOWN = "\\x1b[2J\\xff";
const std::string AS_UTF8 = "\x1b[2J" + FFFD;

// What the real tools make of a text: the exit status of `command`, given
// `input` on its standard input, and what it printed.
std::pair<int, std::string> run_tool(const std::string& command, const std::string& input)
{
	char path[] = "/tmp/qz-printable-test-XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return {-1, "mkstemp failed"};
	const bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
	::close(fd);
	std::string output;
	int status = -1;
	if (FILE* p = written ? ::popen((command + " <" + path + " 2>&1").c_str(), "r") : nullptr) {
		char chunk[4096];
		size_t n = 0;
		while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0)
			output.append(chunk, n);
		status = ::pclose(p);
	}
	::unlink(path);
	return {status, output};
}

// Empty when `doc` is valid against the shipped schema `name`, as
// tests/schema_test.py checks it (python3-jsonschema); the problems
// otherwise.  Standard input is decoded as strict UTF-8 first.
std::string schema_problems(const std::string& name, const std::string& doc)
{
	const std::string script =
		"import json, sys\n"
		"from jsonschema import Draft202012Validator\n"
		"schema = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
		"doc = json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))\n"
		"found = [e.message for e in Draft202012Validator(schema).iter_errors(doc)]\n"
		"print(\"; \".join(found))\n"
		"sys.exit(1 if found else 0)\n";
	const auto [status, output] =
		run_tool("python3 -c '" + script + "' " QZ_SCHEMA_DIR "/" + name + ".schema.json", doc);
	return status == 0 ? "" : "status " + std::to_string(status) + ": " + output;
}

// Empty when promtool's check passes the exposition; its complaint
// otherwise.
std::string promtool_problems(const std::string& text)
{
	const auto [status, output] = run_tool("promtool check metrics", text);
	return status == 0 ? "" : "status " + std::to_string(status) + ": " + output;
}

// The bytes of `text` that no line of text may hold raw: a control
// character other than the line's end and the tab the utility's own lines
// hold, or a text that is not UTF-8.
std::string raw_in(const std::string& text)
{
	std::string found;
	for (const char c : text)
		if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == '\x7f')
			found += printable(std::string(1, c));
	if (valid_utf8(text) != text)
		found += " (not UTF-8)";
	return found;
}

size_t count_of(const std::string& text, const std::string& what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

bool has_line(const std::string& text, const std::string& line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

const char* const STARTED_TEXT = "Last Standby: 2026-06-17 06:00:00, slept 10.0 s of 60, woken by ";

void wake_by_irq_42(Board& b)
{
	b.wake_event_source = "IRQ 42";
	b.wake_event_after = 10;
}

struct PlaceCase {
	const char* name;
	std::function<void(Board&)> setup;
	// The run that meets the text first (none when only `info` shows it),
	// its status, and the line of its standard output or error that names
	// it.
	std::vector<std::string> set_args;
	int set_status;
	std::string set_line;
	// The line of `info` that shows it; the key of `info --json` that
	// carries it, and its value there; the metric sample that carries it
	// (empty when none).
	std::string info_line;
	const char* json_pointer;
	nlohmann::ordered_json json_value;
	std::string metric;
};

void PrintTo(const PlaceCase& c, std::ostream* os)
{
	*os << c.name;
}

const std::vector<std::string> STANDBY_60 = {"set", "--mode", "standby", "--seconds", "60"};

const PlaceCase PLACE_CASES[] = {
	// The interrupt's handler names, as /sys/kernel/irq/N/actions gives
	// them: the newline ends what the kernel's line holds.  The kept
	// cycle holds U+FFFD for the byte, which `info` shows as it is.
	{"IrqNameOfTheWakeReport",
		[](Board& b) {
			b.dirs.insert(PATH_STATE_DIR);
			b.put_file("/sys/kernel/irq/42/actions", "uart" + HOSTILE + "\nCurrent Power Mode:\n");
			wake_by_irq_42(b);
		},
		STANDBY_60, 0, "Woke up after 10.0 s: IRQ 42 (uart" + SHOWN + ")",
		STARTED_TEXT + std::string("IRQ 42 (uart\\x1b[2J") + FFFD + ")", "/last_standby/wake_irq", 42,
		"qz_pwr_mgmt_last_standby_woken_by{source=\"IRQ 42 (uart" + AS_UTF8 + ")\"} 1"},
	// An LED the interface manager fails to switch: the failure names it.
	{"LedNameOfTheConfiguration",
		[](Board& b) {
			b.put_file(SAMPLE_CONF_PATH, sample_conf_with("leds", "leds = status x" + HOSTILE));
			for (const char* power : {"off", "on"})
				b.command_status[std::string(INTERFACE_TOOL) + " led 'x" + HOSTILE + "' set_state " + power] = 1;
		},
		STANDBY_60, 255, "Failed to power LED x" + SHOWN + ".", "  status x" + SHOWN + " ", "/leds/1",
		"x" + AS_UTF8, ""},
	// A unit entry, stopped, then left on the record of a run killed just
	// after: `info` names what is still off.
	{"UnitNameOfTheConfigurationAndTheRecord",
		[](Board& b) {
			b.put_file(SAMPLE_CONF_PATH, sample_conf_with("unit2", "unit2 = avahi" + HOSTILE + ".service"));
			b.units["avahi" + HOSTILE + ".service"] = true;
			b.fault = StepFault::kill;
			b.fault_after = "run systemctl stop 'avahi";
		},
		{"set", "--mode", "conservation"}, 128 + 9, "Stop avahi" + SHOWN + ".service systemd.",
		"  Still off: ModemManager.service avahi" + SHOWN + ".service", "/interrupted/still_off/1",
		"avahi" + AS_UTF8 + ".service", ""},
	{"GovernorOfTheKernel",
		[](Board& b) { b.put_file(PATH_GOVERNOR, "performance" + HOSTILE + "\nCurrent Power Mode:\n"); }, {}, 0,
		"", "  performance" + SHOWN, "/governor", "performance" + AS_UTF8, ""},
	// The kept cycle is JSON, so its text is UTF-8, but it may spell any
	// control character, a newline included.
	{"WhatOfTheKeptStandby",
		[](Board& b) {
			b.put_file(PATH_LAST_STANDBY,
				R"k({"started":1781676000,"asked_seconds":60,"slept_seconds":10.0,"woken_by":null,)k"
				R"k("wake_irq":42,"what":"IRQ 42 (a\nCurrent Power Mode:\n  Active\u001b[2J)"})k");
		},
		{}, 0, "", STARTED_TEXT + std::string("IRQ 42 (a\\nCurrent Power Mode:\\n  Active\\x1b[2J)"),
		"/last_standby/wake_irq", 42,
		"qz_pwr_mgmt_last_standby_woken_by{source=\"IRQ 42 (a\\nCurrent Power Mode:\\n  Active\x1b[2J)\"} 1"},
};

class OutsideTextTest : public StandbyTest, public ::testing::WithParamInterface<PlaceCase> {
protected:
	// Runs `args` afresh; its standard output, with its standard error
	// checked for raw text on the way.
	std::string shown_by(const std::vector<std::string>& args, int status = 0)
	{
		board.clear_effects();
		EXPECT_EQ(status, run(args)) << args[0];
		EXPECT_EQ("", raw_in(err())) << args[0] << ": " << err();
		return out();
	}
};

TEST_P(OutsideTextTest, NeverRawInTextValidInJsonAndMetrics)
{
	const PlaceCase& c = GetParam();
	c.setup(board);
	if (!c.set_args.empty()) {
		board.clear_effects();
		EXPECT_EQ(c.set_status, run(c.set_args));
		const std::string said = out() + err();
		EXPECT_TRUE(has_line(said, c.set_line)) << said;
		EXPECT_EQ("", raw_in(said)) << said;
		for (const std::string& logged : effects("syslog"))
			EXPECT_EQ("", raw_in(logged)) << logged;
		board.fault = StepFault::none;
	}

	const std::string report = shown_by({"info"});
	EXPECT_TRUE(has_line(report, c.info_line)) << report;
	EXPECT_EQ("", raw_in(report)) << report;
	EXPECT_EQ(1u, count_of("\n" + report, "\nCurrent Power Mode:\n")) << report;

	const std::string json = shown_by({"info", "--json"});
	EXPECT_EQ("", schema_problems("info", json)) << json;
	const auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
	ASSERT_FALSE(parsed.is_discarded()) << json;
	EXPECT_EQ(c.json_value, parsed.at(nlohmann::ordered_json::json_pointer(c.json_pointer)));

	const std::string metrics = shown_by({"info", "--prometheus"});
	EXPECT_EQ("", promtool_problems(metrics)) << metrics;
	if (!c.metric.empty()) {
		EXPECT_TRUE(has_line(metrics, c.metric)) << metrics;
	}

	const std::string listing = shown_by({"wakeupctl"});
	EXPECT_EQ("", raw_in(listing)) << listing;
	const std::string listed = shown_by({"wakeupctl", "--json"});
	EXPECT_EQ("", schema_problems("wakeupctl", listed)) << listed;
}

INSTANTIATE_TEST_SUITE_P(Places, OutsideTextTest, ::testing::ValuesIn(PLACE_CASES), RowName{});

// What the kept cycle names reaches the metrics only as JSON gave it,
// UTF-8 already: the exposition itself still takes any text, as the format
// quotes it and with U+FFFD for what is not UTF-8, which the format refuses.
TEST(MetricsLabelTest, QuotedAsTheFormatSaysAndUtf8)
{
	Exposition e;
	e.family("last_standby_woken_by", "gauge", "What woke the board from the last Standby cycle.");
	e.sample({{"source", "a\"b\\c\nd" + HOSTILE}}, "1");
	const std::string text = e.text();
	EXPECT_TRUE(has_line(text, "qz_pwr_mgmt_last_standby_woken_by{source=\"a\\\"b\\\\c\\nd" + AS_UTF8 + "\"} 1"))
		<< text;
	EXPECT_EQ("", promtool_problems(text)) << text;
}

// ---- the lines of a refusal that name outside text

struct OutsideRefusalCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::vector<std::string> args;
	std::string line;  // on standard error
};

void PrintTo(const OutsideRefusalCase& c, std::ostream* os)
{
	*os << c.name;
}

const OutsideRefusalCase OUTSIDE_REFUSAL_CASES[] = {
	// The interface manager's DEVICE_NAME of a LAN port, too long for the
	// kernel.
	{"InterfaceNameOfTheTool",
		[](Board& b) { b.devices["ethernet LAN1"].device_name = "eth0" + HOSTILE + "-of-the-tool"; },
		STANDBY_60, "LAN eth0" + SHOWN + "-of-the-tool, exceeds 16"},
	{"WakeupSourceAsked", STOCK, {"wakeupctl", "--enable", "RTC0\n" + HOSTILE},
		"unknown wakeup source 'RTC0\\n" + SHOWN + "': valid names are RTC0, LAN1, LAN2"},
};

class OutsideTextRefusalTest : public SimTest, public ::testing::WithParamInterface<OutsideRefusalCase> {};

TEST_P(OutsideTextRefusalTest, NamesItEscaped)
{
	const OutsideRefusalCase& c = GetParam();
	c.setup(board);
	EXPECT_NE(0, run(c.args));
	EXPECT_TRUE(has_line(err(), c.line)) << err();
	EXPECT_EQ("", raw_in(out() + err())) << out() << err();
}

INSTANTIATE_TEST_SUITE_P(Lines, OutsideTextRefusalTest, ::testing::ValuesIn(OUTSIDE_REFUSAL_CASES), RowName{});

// ---- a whole Standby woken by an interrupt whose name is not UTF-8

// The cycle ends as any other: restored, kept and counted, its name kept
// with U+FFFD for the byte.
TEST_F(StandbyTest, WokenByAnInterruptWhoseNameIsNotUtf8IsKeptAndCounted)
{
	board.dirs.insert(PATH_STATE_DIR);
	board.put_file("/sys/kernel/irq/42/actions", "uart\xff\n");
	wake_by_irq_42(board);
	EXPECT_EQ(0, standby());

	EXPECT_TRUE(out().ends_with("Woke up after 10.0 s: IRQ 42 (uart\\xff)\n")) << out();
	EXPECT_EQ("", err());
	const auto kept = nlohmann::ordered_json::parse(board.read(PATH_LAST_STANDBY));
	EXPECT_EQ("IRQ 42 (uart" + FFFD + ")", kept.at("what"));
	EXPECT_EQ(42, kept.at("wake_irq"));
	EXPECT_EQ(1, nlohmann::ordered_json::parse(board.read(PATH_COUNTS)).at("standby").at("done"));
}

}  // namespace
}  // namespace qz::sim
