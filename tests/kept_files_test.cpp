// SPDX-License-Identifier: Apache-2.0
// What the utility keeps, the transition record in /run and the counts and
// last Standby in /var/lib, and the metrics' textfile it writes: written
// whole whatever stands at the temporary name, on storage before the run
// ends, and read on no trust.
#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_fixture.h"
#include "standby_fixture.h"
#include "qz/context.h"
#include "qz/standby_log.h"

namespace qz::sim::kept_files {
namespace {

using Json = nlohmann::json;

const std::string COUNTS = PATH_COUNTS;
const std::string LAST = PATH_LAST_STANDBY;
const std::string RECORD = PATH_TRANSITION;
const std::string FLUSH_STATE_DIR = std::string("fsync ") + PATH_STATE_DIR;
// Where the metrics service writes: node_exporter's textfile directory.
const std::string TEXTFILE_DIR = "/var/lib/prometheus/node-exporter";
const std::string TEXTFILE = TEXTFILE_DIR + "/qz-pwr-mgmt.prom";

bool contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

// ---- whatever stands at the temporary name

// Each writer, and the run that makes it write.
struct Writer {
	const char* name;
	std::string path;
	std::vector<std::string> args;
};

const Writer WRITERS[] = {
	{"Record", RECORD, {"set", "--mode", "conservation"}},
	{"Counts", COUNTS, {"set", "--mode", "conservation"}},
	{"LastStandby", LAST, {"set", "--mode", "standby", "--seconds", "60"}},
	{"Textfile", TEXTFILE, {"info", "--prometheus", "--output", TEXTFILE}},
};

// What may stand at PATH.new when a run comes to write PATH: a FIFO
// (opened as a writer would wait for a reader forever), a directory, and
// links that a writer following them would turn onto another file.
struct Obstacle {
	const char* name;
	std::function<void(Board&, const std::string& temp)> put;
};

const std::string OUTSIDE = "/etc/hostname";

const Obstacle OBSTACLES[] = {
	{"Fifo", [](Board& b, const std::string& t) { b.files[t].kind = "fifo"; }},
	{"EmptyDirectory", [](Board& b, const std::string& t) { b.dirs.insert(t); }},
	{"SymlinkToAFileOutside",
		[](Board& b, const std::string& t) { b.files[t] = File{.data = OUTSIDE, .kind = "symlink"}; }},
	{"SymlinkToDevZero", [](Board& b, const std::string& t) { b.files[t] = File{.data = "/dev/zero", .kind = "symlink"}; }},
	{"DanglingSymlink",
		[](Board& b, const std::string& t) { b.files[t] = File{.data = "/var/lib/nowhere", .kind = "symlink"}; }},
};

struct TempCase {
	Writer writer;
	Obstacle obstacle;
};

void PrintTo(const TempCase& c, std::ostream* os)
{
	*os << c.writer.name << c.obstacle.name;
}

std::vector<TempCase> temp_cases()
{
	std::vector<TempCase> cases;
	for (const Writer& w : WRITERS)
		for (const Obstacle& o : OBSTACLES)
			cases.push_back({w, o});
	return cases;
}

class TempNameTest : public SimTest, public ::testing::WithParamInterface<TempCase> {};

// The run goes on as on a clean board: nothing is opened, followed or
// waited on at the temporary name, the file lands as a regular file, and
// what a link pointed at is as it was.
TEST_P(TempNameTest, IsRemovedAndNeverFollowed)
{
	const TempCase& c = GetParam();
	board.dirs.insert(PATH_STATE_DIR);
	board.dirs.insert(TEXTFILE_DIR);
	board.put_file(OUTSIDE, "hv7210e\n");
	board.files["/dev/zero"].kind = "device";
	const std::string temp = c.writer.path + ".new";
	c.obstacle.put(board, temp);

	EXPECT_EQ(0, run(c.writer.args)) << err();

	EXPECT_EQ("", err());
	ASSERT_TRUE(board.exists(c.writer.path));
	EXPECT_EQ("", board.files[c.writer.path].kind);
	EXPECT_FALSE(board.exists(temp));
	EXPECT_EQ(0u, board.dirs.count(temp));
	EXPECT_EQ("hv7210e\n", board.files[OUTSIDE].data);
	EXPECT_EQ("device", board.files["/dev/zero"].kind);
	EXPECT_EQ("", board.files["/dev/zero"].data);
}

INSTANTIATE_TEST_SUITE_P(Writers, TempNameTest, ::testing::ValuesIn(temp_cases()),
	[](const ::testing::TestParamInfo<TempCase>& p) {
		return std::string(p.param.writer.name) + p.param.obstacle.name;
	});

// A directory with something in it cannot be cleared: the write is not
// made, the file is as it was, and the run says why.
TEST_F(SimTest, TempNameThatCannotBeClearedKeepsTheOldFile)
{
	board.dirs.insert(PATH_STATE_DIR);
	const std::string before = R"({"conservation":{"done":4}})" "\n";
	board.put_file(COUNTS, before);
	board.dirs.insert(COUNTS + ".new");
	board.put_file(COUNTS + ".new/x", "");

	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));

	EXPECT_EQ("Warning: cannot keep " + COUNTS + ": Directory not empty\n", err());
	EXPECT_EQ(before, board.files[COUNTS].data);
}

// ---- the metrics' textfile

// The metrics `info --prometheus` prints, and nothing on standard output:
// written whole, every user's to read whatever the umask, on storage before
// the run ends; the version tool the one program the run starts.
TEST_F(SimTest, TextfileIsTheMetricsWrittenWhole)
{
	board.dirs.insert(PATH_STATE_DIR);
	board.dirs.insert(TEXTFILE_DIR);
	ASSERT_EQ(0, run({"set", "--mode", "conservation"}));
	board.clear_effects();
	ASSERT_EQ(0, run({"info", "--prometheus"}));
	const std::string metrics = out();
	ASSERT_TRUE(contains(metrics, "qz_pwr_mgmt_mode{mode=\"conservation\"} 1\n")) << metrics;
	board.put_file(TEXTFILE, "the last run's\n");
	board.umask = 077;
	board.clear_effects();

	EXPECT_EQ(0, run({"info", "--prometheus", "--output", TEXTFILE}));

	EXPECT_EQ("", out());
	EXPECT_EQ("", err());
	EXPECT_EQ(metrics, board.files[TEXTFILE].data);
	EXPECT_EQ(0644u, board.files[TEXTFILE].mode);
	std::vector<std::string> writes;
	std::vector<std::string> programs;
	for (const std::string& e : board.journal) {
		if (contains(e, TEXTFILE_DIR))
			writes.push_back(e.substr(0, e.find(" \"")));
		if (e.starts_with("run "))
			programs.push_back(e);
	}
	const std::string temp = TEXTFILE + ".new";
	EXPECT_EQ((Lines{"create " + temp, "chmod " + temp + " 0644", "write " + temp, "fsync " + temp,
		"rename " + temp + " " + TEXTFILE, "fsync " + TEXTFILE_DIR}), writes);
	EXPECT_EQ(Lines{"run " + VER_TOOL}, programs);
}

// A run that cannot write the file says so in one line and leaves the last
// run's metrics whole, nothing at the temporary name it did not find there.
struct UnwrittenCase {
	const char* name;
	std::function<void(Board&)> put;
	int status;
	std::string err;
};

void PrintTo(const UnwrittenCase& c, std::ostream* os)
{
	*os << c.name;
}

class UnwrittenTextfileTest : public SimTest, public ::testing::WithParamInterface<UnwrittenCase> {};

const std::string CANNOT_WRITE = "ERR: cannot write " + TEXTFILE + ": ";

TEST_P(UnwrittenTextfileTest, KeepsTheLastRunsFile)
{
	const UnwrittenCase& c = GetParam();
	const std::string before = "qz_pwr_mgmt_mode{mode=\"active\"} 1\n";
	board.put_file(TEXTFILE, before);
	c.put(board);
	const bool had_dir = board.dirs.count(TEXTFILE_DIR) != 0;
	const bool had_temp = board.exists(TEXTFILE + ".new/x");

	EXPECT_EQ(c.status, run({"info", "--prometheus", "--output", TEXTFILE}));

	EXPECT_EQ("", out());
	EXPECT_EQ(c.err, err());
	if (had_dir) {
		EXPECT_EQ(before, board.files[TEXTFILE].data);
	}
	EXPECT_EQ(0u, board.files.count(TEXTFILE + ".new"));
	EXPECT_EQ(had_temp, board.exists(TEXTFILE + ".new/x"));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwrittenTextfileTest,
	::testing::Values(
		UnwrittenCase{"NoDirectory",
			[](Board& b) {
				b.files.erase(TEXTFILE);
				b.dirs.erase(TEXTFILE_DIR);
			},
			1, CANNOT_WRITE + "No such file or directory\n"},
		UnwrittenCase{"ReadOnlyDirectory", [](Board& b) { b.read_only_dirs.insert(TEXTFILE_DIR); }, 1,
			CANNOT_WRITE + "Read-only file system\n"},
		UnwrittenCase{"DirectoryNotTheUsers", [](Board& b) { b.euid = 1000; }, 1,
			CANNOT_WRITE + "Permission denied\n"},
		UnwrittenCase{"TempNameCannotBeCleared",
			[](Board& b) {
				b.dirs.insert(TEXTFILE + ".new");
				b.put_file(TEXTFILE + ".new/x", "");
			},
			1, CANNOT_WRITE + "Directory not empty\n"},
		// No cpufreq, no metrics: the file is not emptied either.
		UnwrittenCase{"NoCpufreq", [](Board& b) { b.remove_file(PATH_GOVERNOR); }, 1,
			std::string("ERR: cannot open ") + PATH_GOVERNOR + "\n"}),
	[](const ::testing::TestParamInfo<UnwrittenCase>& p) { return std::string(p.param.name); });

// ---- on storage before the run ends

// The kept file is flushed before the rename and its directory after
// it, so a power cut after the run's exit finds it; the record in /run, a
// tmpfs that a cut empties anyway, is never flushed.
TEST_F(StandbyTest, KeptFilesAreFlushedTheRecordIsNot)
{
	board.dirs.insert(PATH_STATE_DIR);
	ASSERT_EQ(0, standby());

	for (const std::string& path : {COUNTS, LAST}) {
		std::vector<std::string> writes;
		for (const std::string& e : board.journal)
			if (e.starts_with(FLUSH_STATE_DIR) || contains(e, path + ".new"))
				writes.push_back(e.substr(0, e.find(" \"")));
		const std::vector<std::string> durable = {"create " + path + ".new", "chmod " + path + ".new 0644",
			"write " + path + ".new", "fsync " + path + ".new", "rename " + path + ".new " + path, FLUSH_STATE_DIR};
		// Each file's own writes, and the directory's flushes around them.
		const auto first = std::find(writes.begin(), writes.end(), durable.front());
		ASSERT_NE(writes.end(), first) << path;
		EXPECT_EQ(durable, std::vector<std::string>(first, first + std::min<ptrdiff_t>(6, writes.end() - first)))
			<< path;
	}
	for (const std::string& e : board.journal)
		EXPECT_FALSE(e.starts_with("fsync /run")) << e;
	// Nothing of the kept files after the last flush of their directory.
	const auto last_flush = std::find(board.journal.rbegin(), board.journal.rend(), FLUSH_STATE_DIR);
	ASSERT_NE(board.journal.rend(), last_flush);
	for (auto e = board.journal.rbegin(); e != last_flush; ++e)
		EXPECT_FALSE(contains(*e, PATH_STATE_DIR)) << *e;
}

// Cut between its steps, a write leaves the old file whole; the next run
// clears what the cut left at the temporary name and counts on from the
// old file.  (Active on an Active board: each run is counted as refused.)
TEST_F(SimTest, KilledWhileWritingLeavesTheOldFile)
{
	board.dirs.insert(PATH_STATE_DIR);
	const std::string before = R"({"active":{"done":7}})" "\n";
	board.put_file(COUNTS, before);
	for (const char* step : {"create ", "chmod ", "write ", "fsync "}) {
		SCOPED_TRACE(step);
		board.fault = StepFault::kill;
		board.fault_after = std::string(step) + COUNTS + ".new";
		EXPECT_EQ(128 + 9, run({"set", "--mode", "active"}));
		EXPECT_EQ(before, board.files[COUNTS].data);
		board.fault = StepFault::none;
		board.clear_effects();
	}
	EXPECT_EQ(255, run({"set", "--mode", "active"}));
	EXPECT_FALSE(board.exists(COUNTS + ".new"));
	const Json counts = Json::parse(board.files[COUNTS].data);
	EXPECT_EQ(7, counts.at("active").at("done"));
	EXPECT_EQ(1, counts.at("active").at("refused"));
}

// A count at its largest stays there instead of wrapping round.
TEST_F(SimTest, CountAtItsLargestStaysThere)
{
	board.dirs.insert(PATH_STATE_DIR);
	board.put_file(COUNTS, R"({"conservation":{"done":9223372036854775807}})" "\n");

	EXPECT_EQ(0, run({"set", "--mode", "conservation"}));
	EXPECT_EQ(LONG_MAX, Json::parse(board.files[COUNTS].data).at("conservation").at("done").get<long>());
	board.clear_effects();
	EXPECT_EQ(0, run({"info", "--prometheus"}));
	EXPECT_TRUE(contains(out(), "{transition=\"conservation\",outcome=\"done\"} 9223372036854775807\n")) << out();
}

// ---- read on no trust

// A case of tests/odd_kept_files.json, the table the schema and promtool
// checks read as well.
struct OddKept {
	std::string name;
	std::string path;
	std::string text;
	std::string fault;
};

void PrintTo(const OddKept& c, std::ostream* os)
{
	*os << c.name;
}

// Each character of UTF-8 `text` as one byte: how the table writes bytes
// that are not UTF-8.
std::string latin1(const std::string& text)
{
	std::string bytes;
	for (size_t i = 0; i < text.size(); i++) {
		const auto c = static_cast<unsigned char>(text[i]);
		if (c < 0x80) {
			bytes += text[i];
		} else {
			bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f));
			i++;
		}
	}
	return bytes;
}

std::vector<OddKept> odd_kept_files()
{
	std::ifstream in(QZ_ODD_KEPT_FILES);
	const Json table = Json::parse(in);  // no table ends the tests at once
	std::vector<OddKept> cases;
	for (const Json& c : table.at("cases")) {
		OddKept odd{c.at("name"), c.at("file") == "counts" ? COUNTS : LAST, "", c.at("fault")};
		if (c.contains("depth")) {
			const size_t depth = c.at("depth");
			odd.text = std::string(depth, '[') + std::string(depth, ']');
		} else {
			odd.text = c.at("text");
		}
		if (c.value("bytes", "") == "latin1")
			odd.text = latin1(odd.text);
		odd.text += "\n";
		cases.push_back(odd);
	}
	return cases;
}

// What a board without the file prints, to hold an odd file's runs
// against: the same, less the counters when the counts cannot be read.
std::string without_counters(const std::string& prometheus)
{
	std::string kept;
	size_t at = 0;
	while (at < prometheus.size()) {
		const size_t end = prometheus.find('\n', at) + 1;
		const std::string line = prometheus.substr(at, end - at);
		if (!contains(line, "qz_pwr_mgmt_transitions_total"))
			kept += line;
		at = end;
	}
	return kept;
}

class OddKeptTest : public StandbyTest, public ::testing::WithParamInterface<OddKept> {
protected:
	std::string rendering(const std::vector<std::string>& args)
	{
		board.clear_effects();
		EXPECT_EQ(0, run(args));
		return out();
	}
};

// Reported once in each rendering, never shown, and the output as with
// no file at all: no number, name or line of it reaches the report.
TEST_P(OddKeptTest, IsReportedAndNeverShown)
{
	const OddKept& c = GetParam();
	board.dirs.insert(PATH_STATE_DIR);
	const std::string text = rendering({"info"});
	const std::string json = rendering({"info", "--json"});
	const std::string prometheus = rendering({"info", "--prometheus"});
	board.put_file(c.path, c.text);
	const std::string warning = "Warning: cannot read " + c.path + ": " + c.fault + "; it is not shown\n";

	EXPECT_EQ(text, rendering({"info"}));
	EXPECT_EQ(c.path == LAST ? warning : "", err());
	EXPECT_EQ(1u, count_of(out(), "Current Power Mode:"));
	EXPECT_EQ(json, rendering({"info", "--json"}));
	EXPECT_EQ(c.path == LAST ? warning : "", err());
	EXPECT_EQ(c.path == LAST ? prometheus : without_counters(prometheus), rendering({"info", "--prometheus"}));
	EXPECT_EQ(warning, err());
}

// The next write sets the file aside under a name of its own, so nothing
// is lost without a trace, and keeps a readable one.
TEST_P(OddKeptTest, IsSetAsideByTheNextWrite)
{
	const OddKept& c = GetParam();
	board.dirs.insert(PATH_STATE_DIR);
	board.put_file(c.path, c.text);

	EXPECT_EQ(0, c.path == LAST ? standby() : run({"set", "--mode", "conservation"}));

	EXPECT_TRUE(contains(err(), "Warning: cannot read " + c.path + ": " + c.fault + "; set aside as " + c.path + ".bad\n"))
		<< err() << out();
	EXPECT_EQ(c.text, board.files[c.path + ".bad"].data);
	board.clear_effects();
	EXPECT_EQ(0, run({"info", "--prometheus"}));
	EXPECT_EQ("", err());
	EXPECT_TRUE(contains(out(), c.path == LAST ? "qz_pwr_mgmt_last_standby_slept_seconds"
						   : "{transition=\"conservation\",outcome=\"done\"} 1\n"))
		<< out();
}

INSTANTIATE_TEST_SUITE_P(Table, OddKeptTest, ::testing::ValuesIn(odd_kept_files()),
	[](const ::testing::TestParamInfo<OddKept>& p) { return p.param.name; });

// The limits the schema of `info --json` gives a kept cycle are the
// reader's: a value at a limit is shown, one past it is not.
struct Limit {
	const char* key;
	double past;  // how far past the limit the refused value is
};

void PrintTo(const Limit& l, std::ostream* os)
{
	*os << l.key;
}

class KeptLimitTest : public SimTest, public ::testing::WithParamInterface<Limit> {};

TEST_P(KeptLimitTest, SchemaLimitIsTheReaders)
{
	const Limit& l = GetParam();
	std::ifstream in(QZ_SCHEMA_DIR "/info.schema.json");
	const Json schema = Json::parse(in).at("properties").at("last_standby").at("oneOf").at(1).at("properties");
	const Json limit = schema.at(l.key).at("maximum");
	board.dirs.insert(PATH_STATE_DIR);
	Json kept = {{"started", 1781676000}, {"asked_seconds", 60}, {"slept_seconds", 3.5}, {"woken_by", "RTC0"},
		{"wake_irq", 38}, {"what", "RTC0"}};

	kept[l.key] = limit;
	board.put_file(LAST, kept.dump() + "\n");
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_EQ("", err());
	EXPECT_EQ(limit, Json::parse(out()).at("last_standby").at(l.key));

	// An integer key past its limit by a whole number stays an integer.
	if (l.past >= 1)
		kept[l.key] = limit.get<long long>() + static_cast<long long>(l.past);
	else
		kept[l.key] = limit.get<double>() + l.past;
	board.put_file(LAST, kept.dump() + "\n");
	board.clear_effects();
	EXPECT_EQ(0, run({"info", "--json"}));
	EXPECT_TRUE(Json::parse(out()).at("last_standby").is_null());
	EXPECT_EQ("Warning: cannot read " + LAST + ": \"" + l.key + "\" is missing or out of range; it is not shown\n", err());
}

INSTANTIATE_TEST_SUITE_P(Keys, KeptLimitTest,
	::testing::Values(Limit{"asked_seconds", 1}, Limit{"slept_seconds", 0.001}, Limit{"wake_irq", 1}),
	[](const ::testing::TestParamInfo<Limit>& p) { return std::string(p.param.key); });

}  // namespace
}  // namespace qz::sim::kept_files
