// The info report.
#include <cerrno>
#include <string>

#include "rows.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

const char STOCK_REPORT[] =
	"Current Power Mode:\n"
	"  Active\n"
	"Current CPU Frequency:\n"
	"  1400000\n"
	"Current Scaling Governor:\n"
	"  performance\n"
	"\n"
	"Supported Power Mode:\n"
	"  Active Conservation Standby\n"
	"\n"
	"Peripherals are turned off in Conservation mode:\n"
	"  WiFi1 Cellular1 USB SD \n"
	"Peripherals are turned off in Standby mode:\n"
	"  WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs \n"
	"LEDs are Turned off in Conservation or Standby modes:\n"
	"  status wwan \n"
	"\n";

class InfoTest : public SimTest {};

TEST_F(InfoTest, StockBoard)
{
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ(STOCK_REPORT, out());
	EXPECT_EQ("", err());
	// A report changes nothing: the model query is the only program run.
	EXPECT_EQ(std::vector<std::string>{"run /usr/bin/qz-ver -s"}, board.journal);
}

TEST_F(InfoTest, AnotherGovernorShowsConservation)
{
	board.put_file(PATH_GOVERNOR, "ondemand\n");
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ("Current Power Mode:\n  Conservation\nCurrent CPU Frequency:\n  1400000\n"
		  "Current Scaling Governor:\n  ondemand\n\n",
		out().substr(0, out().find("Supported")));
}

TEST_F(InfoTest, NoPeripheralSectionNoLedsNoFreeze)
{
	configure("[conservation_mode]\ngovernor = powersave\n");
	board.put_file(PATH_POWER_STATE, "mem\n");
	EXPECT_EQ(0, run({"info"}));
	EXPECT_EQ("Supported Power Mode:\n  Active Conservation\n\n"
		  "Peripherals are turned off in Conservation mode:\n"
		  "  WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs \n"
		  "Peripherals are turned off in Standby mode:\n"
		  "  WiFi1 Cellular1 LAN1 LAN2 USB SD LEDs \n"
		  "\n",
		out().substr(out().find("Supported")));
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
	void SetUp() override { pwr_init(&ctl); }
	void TearDown() override
	{
		pwr_release(&ctl);
		SimTest::TearDown();
	}
};

TEST_F(OpmInfoTest, GovernorFileMissingEndsTheReport)
{
	board.remove_file(PATH_GOVERNOR);
	ctl.cur_mode = MODE_CONSERVATION;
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

TEST(PrintPeripherals, BitsInOrderHigherBitsIgnored)
{
	Board board;
	ScopedPlatform on(board);
	print_peripherals(0xffffff80u | PERIPH_LED | PERIPH_WIFI1);
	print_peripherals(0);
	EXPECT_EQ("WiFi1 LEDs \n\n", board.out_text());
}

}  // namespace
}  // namespace qz::sim
