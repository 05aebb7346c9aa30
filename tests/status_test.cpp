// SPDX-License-Identifier: Apache-2.0
// The info report.
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "rows.h"
#include "sim_fixture.h"
#include "qz/standby_log.h"
#include "qz/status.h"
#include "qz/transition_record.h"

namespace qz::sim {
namespace {

const std::string STOCK_REPORT = stock_report("Active", "performance");

class InfoTest : public SimTest {};

TEST_F(InfoTest, StockBoard)
{
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ(STOCK_REPORT, out());
	EXPECT_EQ("", err());
	// A report changes nothing: the model query is the only program run.
	EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, journal());
}

TEST_F(InfoTest, AnotherGovernorShowsConservation)
{
	board.put_file(PATH_GOVERNOR, "ondemand\n");
	EXPECT_EQ(0, run({"info"}));
	const std::string report = stock_report("Conservation", "ondemand");
	EXPECT_EQ(report.substr(0, report.find("Supported")), out().substr(0, out().find("Supported")));
}

TEST_F(InfoTest, NoPeripheralSectionNoLedsNoFreeze)
{
	configure("[conservation_mode]\ngovernor = powersave\n");
	board.put_file(PATH_POWER_STATE, "mem\n");
	EXPECT_EQ(0, run({"info"}));
	const std::string report = out();
	EXPECT_NE(std::string::npos, report.find("\nSupported Power Mode:\n  Active Conservation\n\n")) << report;
	// Every peripheral of the board, in both modes.
	EXPECT_NE(std::string::npos,
		report.find("\nPeripherals are turned off in Conservation mode:\n  " + table_words(true) +
			"\nPeripherals are turned off in Standby mode:\n  " + table_words(true) + "\n"))
		<< report;
	EXPECT_EQ(std::string::npos, report.find("LEDs are")) << report;
}

TEST_F(InfoTest, EmptyMaskGivesABlankLine)
{
	configure("[spnd_peripheral]\nconservation = none\nstandby = USB\n");
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ("Peripherals are turned off in Conservation mode:\n  \n"
		  "Peripherals are turned off in Standby mode:\n  USB \n\n",
		out().substr(out().find("Peripherals")));
}

struct FrequencyCase {
	const char* name;
	const char* text;  // nullptr: the file is absent
	int read_errno;
	const char* shown;
	const char* err;
};

void PrintTo(const FrequencyCase& c, std::ostream* os)
{
	*os << c.name;
}

class FrequencyTest : public InfoTest, public ::testing::WithParamInterface<FrequencyCase> {};

TEST_P(FrequencyTest, Frequency)
{
	const FrequencyCase& c = GetParam();
	if (c.text) {
		board.put_file(PATH_CUR_FREQ, c.text);
		board.files[PATH_CUR_FREQ].read_errno = c.read_errno;
	} else {
		board.remove_file(PATH_CUR_FREQ);
	}
	EXPECT_EQ(0, run({"info"})) << c.name;
	EXPECT_EQ(std::string("Current CPU Frequency:\n  ") + c.shown + "\n",
		out().substr(out().find("Current CPU"), out().find("Current Scaling") - out().find("Current CPU")))
		<< c.name;
	EXPECT_EQ(c.err, err()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Files, FrequencyTest,
	::testing::Values(FrequencyCase{"TrailingText", "1200000 kHz\n", 0, "1200000", ""},
		FrequencyCase{"NoDigits", "n/a\n", 0, "0", ""},
		FrequencyCase{"UnknownToTheKernel", "<unknown>\n", 0, "0", ""},
		FrequencyCase{"LeadingBlanksAndSign", "  -42\n", 0, "-42", ""},
		FrequencyCase{"Absent", nullptr, 0, "-1",
			"ERR: cannot open /sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq\n"},
		FrequencyCase{"Unreadable", "1\n", EIO, "-1", "ERR: failed to get cpu frequency: Input/output error\n"},
		FrequencyCase{"Empty", "", 0, "-1", "ERR: failed to get cpu frequency: Success\n"}),
	RowName());

// The governor file can vanish between start-up and the report; the
// handler is called directly to show what it does then.
class OpmInfoTest : public SimTest {
protected:
	pwr_control ctl;
};

TEST_F(OpmInfoTest, GovernorFileMissingEndsTheReport)
{
	board.remove_file(PATH_GOVERNOR);
	ctl.board.cur_mode = MODE_CONSERVATION;
	EXPECT_EQ(-1, opm_info(&ctl));
	EXPECT_EQ("Current Power Mode:\n  Conservation\n", out());
	EXPECT_EQ("ERR: cannot open /sys/devices/system/cpu/cpufreq/policy0/scaling_governor\n", err());
	EXPECT_TRUE(board.open_handles().empty());
}

TEST_F(OpmInfoTest, UnreadableGovernorShowsNoText)
{
	board.files[PATH_GOVERNOR].read_errno = EIO;
	EXPECT_EQ(0, opm_info(&ctl));
	EXPECT_EQ("ERR: failed to get current governor: Input/output error\n", err());
	EXPECT_NE(std::string::npos, out().find("Current Scaling Governor:\n  \n\n"));
	EXPECT_TRUE(board.open_handles().empty());
}

TEST_F(OpmInfoTest, PeripheralsInBitOrderHigherBitsIgnored)
{
	ctl.conf.spnd_peripheral[MODE_CONSERVATION] = PeriphSet(~TABLE_BITS | PERIPH_LED | PERIPH_WIFI1);
	ctl.conf.spnd_peripheral[MODE_STANDBY] = {};
	EXPECT_EQ(0, opm_info(&ctl));
	EXPECT_EQ("Peripherals are turned off in Conservation mode:\n  WiFi1 LEDs \n"
		  "Peripherals are turned off in Standby mode:\n  \n\n",
		out().substr(out().find("Peripherals")));
}

// ---- info --json

const std::string STOCK_JSON = stock_text("info.json");

using Json = nlohmann::ordered_json;

std::vector<std::string> keys_of(const Json& object)
{
	std::vector<std::string> keys;
	for (const auto& item : object.items())
		keys.push_back(item.key());
	return keys;
}

// Every token of the board's table, in its order.
const Json TABLE_TOKENS = [] {
	Json tokens = Json::array();
	for (const PeriphDesc& row : PERIPH_TABLE)
		tokens.push_back(row.token);
	return tokens;
}();

// The report's keys as the schema that ships with the utility names them:
// its properties, which its required keys follow (tests/schema_test.py
// holds the man page to the same order).
const Json INFO_SCHEMA = [] {
	std::ifstream in(QZ_SCHEMA_DIR "/info.schema.json");
	return Json::parse(in);  // no schema ends the tests at once
}();
const std::vector<std::string> SCHEMA_KEYS = keys_of(INFO_SCHEMA.at("properties"));

TEST_F(InfoTest, JsonOfTheStockBoard)
{
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ(STOCK_JSON, out());
	EXPECT_EQ("", err());
	EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, journal());
	// The keys the shipped schema agrees to, in the output's order.
	EXPECT_EQ(SCHEMA_KEYS, keys_of(Json::parse(out())));
	EXPECT_EQ(keys_of(Json::parse(out())), INFO_SCHEMA.at("required").get<std::vector<std::string>>());
}

// Boards that differ from the stock one, and the values that show it.
struct JsonCase {
	const char* name;
	std::function<void(Board&)> setup;
	const char* key;
	Json value;
	std::string err;
};

class InfoJsonTest : public InfoTest, public testing::WithParamInterface<JsonCase> {};

TEST_P(InfoJsonTest, ShowsTheBoard)
{
	const JsonCase& c = GetParam();
	c.setup(board);
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ(c.err, err());
	const Json parsed = Json::parse(out());
	EXPECT_EQ(c.value, parsed.at(c.key));
	EXPECT_EQ(SCHEMA_KEYS, keys_of(parsed));
}

INSTANTIATE_TEST_SUITE_P(Boards, InfoJsonTest,
	testing::Values(
		JsonCase{"Conservation", [](Board& b) { b.put_file(PATH_GOVERNOR, "powersave\n"); }, "mode",
			"conservation", ""},
		// A clean mode's record names the mode over the governor, which
		// someone has set back by hand.
		JsonCase{"ModeOfAHoldingRecord",
			[](Board&) {
				TransitionRecord rec;
				rec.mode = MODE_CONSERVATION;
				rec.holds = true;
				ASSERT_EQ(0, write_transition(rec));
			},
			"mode", "conservation", ""},
		JsonCase{"GovernorUnreadable", [](Board& b) { b.files[PATH_GOVERNOR].read_errno = EIO; },
			"governor", nullptr,
			"ERR: failed to get current governor: Input/output error\n"
			"ERR: failed to get current governor: Input/output error\n"},
		JsonCase{"FrequencyMissing", [](Board& b) { b.remove_file(PATH_CUR_FREQ); }, "cpu_frequency_khz",
			nullptr, "ERR: cannot open /sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq\n"},
		JsonCase{"FrequencyUnreadable", [](Board& b) { b.files[PATH_CUR_FREQ].read_errno = EIO; },
			"cpu_frequency_khz", nullptr, "ERR: failed to get cpu frequency: Input/output error\n"},
		// What the kernel prints when cpufreq cannot tell: no number, so
		// null, not the 0 a parse would make of it.
		JsonCase{"FrequencyUnknownToTheKernel", [](Board& b) { b.put_file(PATH_CUR_FREQ, "<unknown>\n"); },
			"cpu_frequency_khz", nullptr, ""},
		JsonCase{"FrequencyWithTrailingText", [](Board& b) { b.put_file(PATH_CUR_FREQ, "1200000 kHz\n"); },
			"cpu_frequency_khz", 1200000, ""},
		JsonCase{"FrequencyNegative", [](Board& b) { b.put_file(PATH_CUR_FREQ, "-42\n"); }, "cpu_frequency_khz",
			nullptr, ""},
		JsonCase{"NoFreeze", [](Board& b) { b.put_file(PATH_POWER_STATE, "mem\n"); }, "supported_modes",
			Json::array({"active", "conservation"}), ""},
		JsonCase{"NoLedList",
			[](Board& b) { b.put_file(SAMPLE_CONF_PATH, "[spnd_peripheral]\nconservation = LED\n"); },
			"leds", Json::array(), ""},
		JsonCase{"DefaultMasks",
			[](Board& b) { b.put_file(SAMPLE_CONF_PATH, "[LED]\nleds = a\n"); },
			"peripherals_off",
			Json{{"conservation", TABLE_TOKENS}, {"standby", TABLE_TOKENS}},
			""},
		JsonCase{"WakeupSourcesAsProbed",
			[](Board& b) {
				b.put_file(LAN1_WAKEUP, "disabled\n");
				// The listing would leave LAN2 out; the report shows every row.
				b.devices["ethernet LAN2"].present = false;
			},
			"wakeup_sources",
			Json::array({{{"name", "RTC0"}, {"enabled", true}}, {{"name", "LAN1"}, {"enabled", false}},
				{{"name", "LAN2"}, {"enabled", true}}}),
			""}),
	[](const testing::TestParamInfo<JsonCase>& i) { return std::string(i.param.name); });

TEST_F(InfoTest, JsonEscapesWhatTheBoardHolds)
{
	// Quotes, a backslash, control bytes and bytes that are not UTF-8 (a
	// lone continuation byte, a cut sequence), in the governor and in LED
	// names from the configuration.
	board.put_file(PATH_GOVERNOR, "gov\"er\\nor\x01\x1f\x7f\xff\xc3\n");
	configure("[LED]\nleds = a\"b c\\d e\x02\x80 f\xc3\xa9\n");
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ("", err());
	const Json parsed = Json::parse(out());  // throws, and fails the test, on anything malformed
	EXPECT_EQ("gov\"er\\nor\x01\x1f\x7f\xEF\xBF\xBD\xEF\xBF\xBD", parsed.at("governor").get<std::string>());
	EXPECT_EQ(Json::array({"a\"b", "c\\d", "e\x02\xEF\xBF\xBD", "f\xc3\xa9"}), parsed.at("leds"));
	// Every byte below 0x20 is escaped: none appears raw in the output.
	const std::string text = out();
	EXPECT_EQ(text.size() - 1, text.find_first_of(std::string("\x00\x01\x02\x1f\n", 5)));
}

// The kept seconds slept are shown to the millisecond, halves away from
// zero; a value too large to have any fraction is shown as it is.
TEST_F(InfoTest, JsonRoundsTheSecondsSleptToTheMillisecond)
{
	board.dirs.insert(PATH_STATE_DIR);
	for (const auto& [kept, shown] : std::vector<std::pair<std::string, double>>{{"59.9996", 60.0},
		     {"0.0004", 0.0}, {"0.0625", 0.063}, {"3.25", 3.25}, {"999999999.9996", 1e9}}) {
		board.put_file(PATH_LAST_STANDBY, R"({"started":1781676000,"asked_seconds":60,"slept_seconds":)" + kept +
			R"(,"woken_by":"RTC0","wake_irq":38,"what":"RTC0"})" + "\n");
		board.clear_effects();
		ASSERT_EQ(0, run({"info", "--json"})) << kept;
		EXPECT_EQ(shown, Json::parse(out()).at("last_standby").at("slept_seconds").get<double>()) << kept;
	}
}

TEST_F(OpmInfoTest, JsonGovernorFileMissingPrintsNothing)
{
	board.remove_file(PATH_GOVERNOR);
	ctl.opts.json = true;
	EXPECT_EQ(-1, opm_info(&ctl));
	EXPECT_EQ("", out());
	EXPECT_EQ("ERR: cannot open /sys/devices/system/cpu/cpufreq/policy0/scaling_governor\n", err());
	EXPECT_TRUE(board.open_handles().empty());
}

TEST_F(InfoTest, JsonHasNoEffectOnOtherCommands)
{
	EXPECT_EQ(0, run({"set", "--json", "--mode", "conservation"}));
	const std::string with = out();
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ(std::string::npos, with.find('{'));
	EXPECT_EQ("System goes into Conservation mode\n", with.substr(with.rfind("System")));
}

// ---- info --prometheus

// The samples of a family in an exposition: its lines that start with the
// family's full name.
std::vector<std::string> samples(const std::string& text, const std::string& family)
{
	std::vector<std::string> picked;
	size_t at = 0;
	while (at < text.size()) {
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		if (line.starts_with("qz_pwr_mgmt_" + family + "{") || line.starts_with("qz_pwr_mgmt_" + family + " "))
			picked.push_back(line);
		at = end == std::string::npos ? text.size() : end + 1;
	}
	return picked;
}

class PrometheusTest : public InfoTest {
protected:
	std::string metrics()
	{
		board.clear_effects();
		EXPECT_EQ(0, run({"info", "--prometheus"}));
		EXPECT_EQ("", err());
		return out();
	}
};

// The current frequency is root's alone to read (the kernel's 0400): a
// user's report says so and shows none, while the metrics, which show no
// frequency, are root's to the byte and quiet, as the metrics service's
// user runs them every minute.
TEST_F(PrometheusTest, AsAUserTheMetricsAreRootsAndQuiet)
{
	board.dirs.insert(PATH_STATE_DIR);
	board.umask = 077;
	ASSERT_EQ(0, run({"set", "--mode", "standby", "--seconds", "60"}));
	ASSERT_EQ(0, run({"set", "--mode", "conservation"}));
	const std::string roots = metrics();
	board.euid = 1000;
	EXPECT_EQ(roots, metrics());
	board.clear_effects();
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ(std::string("ERR: cannot open ") + PATH_CUR_FREQ + "\n", err());
	EXPECT_NE(std::string::npos, out().find("Current CPU Frequency:\n  -1\n")) << out();
}

TEST_F(PrometheusTest, EveryFamilyHasItsHelpAndTypeBeforeItsSamples)
{
	board.dirs.insert(PATH_STATE_DIR);
	ASSERT_EQ(0, run({"set", "--mode", "standby", "--seconds", "60"}));
	const std::string text = metrics();
	for (const auto& [family, type] : std::vector<std::pair<std::string, std::string>>{{"mode", "gauge"},
		     {"wakeup_source_enabled", "gauge"}, {"peripheral_off", "gauge"},
		     {"last_standby_asked_seconds", "gauge"}, {"last_standby_slept_seconds", "gauge"},
		     {"last_standby_end_timestamp_seconds", "gauge"}, {"last_standby_woken_by", "gauge"},
		     {"transitions_total", "counter"}}) {
		const std::string name = "qz_pwr_mgmt_" + family;
		const size_t help = text.find("# HELP " + name + " ");
		const size_t typed = text.find("\n# TYPE " + name + " " + type + "\n");
		const size_t first = text.find("\n" + name + (samples(text, family)[0][name.size()] == '{' ? "{" : " "));
		EXPECT_NE(std::string::npos, help) << family;
		EXPECT_LT(help, typed) << family;
		EXPECT_LT(typed, first) << family;
	}
	EXPECT_EQ(std::vector<std::string>{"qz_pwr_mgmt_last_standby_asked_seconds 60"},
		samples(text, "last_standby_asked_seconds"));
	EXPECT_EQ(std::vector<std::string>{"qz_pwr_mgmt_last_standby_slept_seconds 60.000"},
		samples(text, "last_standby_slept_seconds"));
	// 2026-06-17 06:01:00 UTC, the wake-up.
	EXPECT_EQ(std::vector<std::string>{"qz_pwr_mgmt_last_standby_end_timestamp_seconds 1781676060.000"},
		samples(text, "last_standby_end_timestamp_seconds"));
	EXPECT_EQ(std::vector<std::string>{"qz_pwr_mgmt_last_standby_woken_by{source=\"RTC0\"} 1"},
		samples(text, "last_standby_woken_by"));
}

// The states the metrics show: each mode and wake-up source one sample,
// the peripherals a transition's record says it switched off.
TEST_F(PrometheusTest, ShowsTheModeTheSourcesAndThePeripheralsOffNow)
{
	const std::string stock = metrics();
	EXPECT_EQ((std::vector<std::string>{"qz_pwr_mgmt_mode{mode=\"active\"} 1", "qz_pwr_mgmt_mode{mode=\"conservation\"} 0",
"qz_pwr_mgmt_mode{mode=\"interrupted\"} 0"}),
		samples(stock, "mode"));
	// No Standby kept: no samples of the last one at all.
	EXPECT_EQ(std::string::npos, stock.find("last_standby"));

	board.put_file(wakeup_attribute(WAKEUP_SOURCES[1]), "disabled\n");
	board.put_file(PATH_TRANSITION, "qz-pwr-mgmt transition 1\nmode conservation\nseconds 0\ndry-run 0\n"
					 "governor performance\ndid off WiFi1\ndid off Cellular1\nend\n");
	const std::string interrupted = metrics();
	EXPECT_EQ((std::vector<std::string>{"qz_pwr_mgmt_mode{mode=\"active\"} 0", "qz_pwr_mgmt_mode{mode=\"conservation\"} 0",
"qz_pwr_mgmt_mode{mode=\"interrupted\"} 1"}),
		samples(interrupted, "mode"));
	EXPECT_EQ((std::vector<std::string>{"qz_pwr_mgmt_wakeup_source_enabled{source=\"RTC0\"} 1",
			  "qz_pwr_mgmt_wakeup_source_enabled{source=\"LAN1\"} 0",
			  "qz_pwr_mgmt_wakeup_source_enabled{source=\"LAN2\"} 1"}),
		samples(interrupted, "wakeup_source_enabled"));
	// One sample for each peripheral of the board, in the table's order.
	std::vector<std::string> off;
	for (const PeriphDesc& row : PERIPH_TABLE) {
		const std::string token = row.token;
		off.push_back("qz_pwr_mgmt_peripheral_off{peripheral=\"" + token + "\"} " +
			(token == "WiFi1" || token == "Cellular1" ? "1" : "0"));
	}
	EXPECT_EQ(off, samples(interrupted, "peripheral_off"));
}

// Each transition's outcome is counted once, by the kind the result is; a
// dry run is not counted.
struct CountCase {
	const char* name;
	std::vector<std::string> args;
	std::function<void(Board&)> setup;
	std::string counted;  // the sample that reads 1; empty for none
};

void PrintTo(const CountCase& c, std::ostream* os)
{
	*os << c.name;
}

class PrometheusCountTest : public PrometheusTest, public testing::WithParamInterface<CountCase> {};

std::string counted(const char* transition, const char* outcome)
{
	return std::string("qz_pwr_mgmt_transitions_total{transition=\"") + transition + "\",outcome=\"" + outcome + "\"} 1";
}

const CountCase COUNT_CASES[] = {
	{"ConservationDone", {"set", "--mode", "conservation"}, [](Board&) {}, counted("conservation", "done")},
	{"ActiveAlreadyRefused", {"set", "--mode", "active"}, [](Board&) {}, counted("active", "refused")},
	{"StandbyNothingToWakeRefused", {"set", "--mode", "standby", "--seconds", "60"},
		[](Board& b) {
			for (const wakeup_src& src : WAKEUP_SOURCES)
				b.put_file(wakeup_attribute(src), "disabled\n");
		},
		counted("standby", "refused")},
	{"StandbyFailed", {"set", "--mode", "standby", "--seconds", "60"},
		[](Board& b) { b.script_status[PATH_RESUME_SCRIPT] = 1; }, counted("standby", "failed")},
	// The kernel refuses the unbind with the error a refusal is told by.
	{"StandbyQspiUnbindFailed", {"set", "--mode", "standby", "--seconds", "60"},
		[](Board& b) { b.files["/sys/bus/platform/drivers/cadence-qspi/unbind"].write_errno = ENODEV; },
		counted("standby", "failed")},
	{"ConservationInterrupted", {"set", "--mode", "conservation"},
		[](Board& b) {
			b.fault = StepFault::sigterm;
			b.fault_after = "run systemctl stop ModemManager.service";
		},
		counted("conservation", "interrupted")},
	{"DryRunNotCounted", {"set", "--mode", "standby", "--dry-run", "--seconds", "60"}, [](Board&) {}, ""},
};

TEST_P(PrometheusCountTest, CountsTheOutcome)
{
	const CountCase& c = GetParam();
	board.dirs.insert(PATH_STATE_DIR);
	c.setup(board);
	run(c.args);
	board.fault = StepFault::none;

	std::vector<std::string> ones;
	for (const std::string& line : samples(metrics(), "transitions_total"))
		if (line.ends_with("} 1"))
			ones.push_back(line);
		else
			EXPECT_TRUE(line.ends_with("} 0")) << line;
	EXPECT_EQ(c.counted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.counted}, ones);
	EXPECT_EQ(12U, samples(metrics(), "transitions_total").size());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PrometheusCountTest, testing::ValuesIn(COUNT_CASES),
	[](const testing::TestParamInfo<CountCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qz::sim
