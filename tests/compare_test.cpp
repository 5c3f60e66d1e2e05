// --compare through the real binary: its metrics, reports and JSON agree with
// three single runs under --policy, the first differing decision is found
// where the fixtures make it, and the runs' diagnostics merge into one stream
// whatever the script is read from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"
#include "support/test_seed.h"
#include "workload.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define COMPARE_TEST_HAS_JSON 1
#endif

namespace {

constexpr std::array<const char*, 3> policies = {"first", "best", "worst"};
constexpr std::array<const char*, 3> policy_options = {"--policy=F", "--policy=B", "--policy=W"};
constexpr std::size_t column_width = 24;
const std::string legend = "* marks the rows where the policies differ.";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// Holes of 100 bytes (at 0) and 60 bytes (at 165): a request of 20 is split
// from the first under first and worst fit, from the second under best fit.
const std::string split_holes = "14 F\nr 100\nr 1\nr 60\nr 1\nf 0 200\nf 2 200\nr 20\n";
// Holes of 60 bytes (at 0) and 100 (at 125): 50 bytes take the first whole
// under first and best fit; worst fit splits the second, and then has no
// hole for 90 bytes, which the 800-byte heap cannot grow by.
const std::string worst_runs_out =
    "22 F\nr 0\nr 60\nr 1\nr 100\nr 1\nf 1 200\nf 3 200\nr 50\nr 90\nf 9 1\nx\n";
// The same without the other errors: only the worst fit run fails.
const std::string only_worst_fails = "16 F\nr 60\nr 1\nr 100\nr 1\nf 0 200\nf 2 200\nr 50\nr 90\n";
// Found by heapfit-shrink --search --better=W --worse=F --metric=fail under
// a 4 KiB heap: first fit's last resize finds no room, best and worst fit's
// do.
const std::string only_first_fails =
    "23 W\nr 283\nr 311\nr 120\nf 0 438\nf 0 1000\nf 2 121\nf 1 312\ns \nr 1\nf 3 390\nr "
    "902\nf 3 397\n";
// Holes of 100 (at 0) and 60 (at 165): best fit takes the 60 whole for 50
// bytes, and the others later need to grow for 90.
const std::string two_run_out = "18 F\nr 100\nr 1\nr 60\nr 1\nf 0 200\nf 2 200\nr 50\nr 90\nx\n";
// Holes of 100 and 40: a request of 30 splits the 100 under first and worst
// fit (one block more) and takes the 40 whole under best fit; then every
// request of 200 grows the heap by a block.
std::string blocks_script(int more_blocks) {
  const std::string script =
      "r 100\nr 1\nr 40\nr 1\nf 0 200\nf 2 200\nr 30\n" + repeated("r 200\n", more_blocks);
  return std::to_string(6 * 2 + 1 + 2 * more_blocks + 1) + " F\n" + script;
}
// Texts longer than a column, and bytes that would upset the columns.
const std::string wide_texts = "4 F\ns " + std::string(40, 'x') +
                               "\ns a\tb\\c\r\ns exactly twenty-four\ns " + std::string(17, 'y') +
                               "\n";

std::string example(const char* file) { return std::string(HEAPFIT_EXAMPLES) + "/" + file; }

struct compared_script {
  const char* name;
  std::string (*path)();
  std::vector<std::string> args;
};

void PrintTo(const compared_script& s, std::ostream* os) { *os << s.name; }

const compared_script scripts[] = {
    {"BestFitExample", [] { return example("best-fit.hf"); }, {}},
    {"FirstFitExample", [] { return example("first-fit.hf"); }, {}},
    {"WorstFitExample", [] { return example("worst-fit.hf"); }, {}},
    {"TrimExample", [] { return example("trim.hf"); }, {}},
    {"WalkthroughExample", [] { return example("walkthrough.hf"); }, {}},
    {"SplitHoles", [] { return temp_file("split.hf", split_holes); }, {}},
    {"WorstRunsOutOfRoom",
     [] { return temp_file("room.hf", worst_runs_out); },
     {"--heap-limit=800"}},
    {"OnlyWorstFitFails",
     [] { return temp_file("only-worst.hf", only_worst_fails); },
     {"--heap-limit=800"}},
    // Only the first of the three runs fails, so the worst status is not the
    // last run's.
    {"OnlyFirstFitFails",
     [] { return temp_file("only-first.hf", only_first_fails); },
     {"--heap-limit=4K"}},
    {"FortyBlocksAtMost", [] { return temp_file("forty.hf", blocks_script(33)); }, {}},
    {"FortyOneBlocksUnderTwo", [] { return temp_file("forty-one.hf", blocks_script(34)); }, {}},
    {"WideTexts", [] { return temp_file("wide.hf", wide_texts); }, {}},
    {"ChurnWorkload",
     [] { return temp_file("churn.hf", generate_workload(workload_kind::churn, 'B', 4000, 7)); },
     {}},
    {"TextWorkload",
     [] { return temp_file("text.hf", generate_workload(workload_kind::text, 'F', 30, 3)); },
     {}},
    {"GrowthWorkload",
     [] { return temp_file("growth.hf", generate_workload(workload_kind::growth, 'W', 2000, 5)); },
     {}},
};

std::vector<std::string> with(std::vector<std::string> args,
                              std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// The sections of --compare's text, which blank lines part.
struct compare_text {
  std::vector<std::string> table;
  std::vector<std::string> reports;
  std::vector<std::string> difference;
};

compare_text sections_of(const std::string& out) {
  compare_text text;
  std::vector<std::string>* parts[] = {&text.table, &text.reports, &text.difference};
  std::size_t part = 0;
  for (const std::string& line : lines_of(out)) {
    if (line.empty()) {
      ++part;
    } else if (part < 3) {
      parts[part]->push_back(line);
    } else {
      ADD_FAILURE() << "a fourth section: " << line;
    }
  }
  return text;
}

// The "stats:" lines of a single --stats run: name and value.
std::map<std::string, std::string> single_stats(const std::string& out) {
  std::map<std::string, std::string> stats;
  const std::size_t at = out.find("\nstats:\n");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no stats in:\n" << out;
    return stats;
  }
  for (const std::string& line : lines_of(out.substr(at + 8))) {
    const std::vector<std::string> words = words_of(line);
    if (words.size() != 2) {
      ADD_FAILURE() << "a stats line that is not NAME VALUE: " << line;
      continue;
    }
    stats[words[0]] = words[1];
  }
  return stats;
}

class CompareScript : public ::testing::TestWithParam<compared_script> {
 protected:
  void SetUp() override {
    path_ = GetParam().path();
    compared_ = run_heapfit("", with(GetParam().args, {"--compare", path_}));
    for (std::size_t p = 0; p < policies.size(); ++p) {
      single_[p] = run_heapfit("", with(GetParam().args, {policy_options[p], path_}));
    }
  }
  int worst_single_status() const {
    int status = 0;
    for (const run_result& r : single_) status = std::max(status, r.status);
    return status;
  }

  std::string path_;
  run_result compared_;
  std::array<run_result, 3> single_;
};

TEST_P(CompareScript, TableHoldsEverySingleRunsMetricsAndMarksTheRowsThatDiffer) {
  ASSERT_EQ(compared_.status, worst_single_status()) << compared_.err;
  std::array<std::map<std::string, std::string>, 3> stats;
  for (std::size_t p = 0; p < policies.size(); ++p) {
    const run_result r =
        run_heapfit("", with(GetParam().args, {policy_options[p], "--stats", path_}));
    stats[p] = single_stats(r.out);
  }
  const compare_text text = sections_of(compared_.out);
  ASSERT_FALSE(text.table.empty());
  EXPECT_EQ(words_of(text.table[0]),
            (std::vector<std::string>{"metric", "first", "best", "worst"}));
  std::vector<std::string> names = {"policy"};
  bool any_marked = false;
  for (std::size_t i = 1; i < text.table.size(); ++i) {
    const std::string& line = text.table[i];
    if (line == legend) {
      EXPECT_EQ(i + 1, text.table.size()) << "the legend ends the table";
      continue;
    }
    const std::vector<std::string> words = words_of(line.substr(2));
    ASSERT_EQ(words.size(), 4u) << line;
    names.push_back(words[0]);
    bool differs = false;
    for (std::size_t p = 0; p < policies.size(); ++p) {
      EXPECT_EQ(words[1 + p], stats[p][words[0]]) << policies[p] << " fit, " << words[0];
      differs = differs || stats[p][words[0]] != stats[0][words[0]];
    }
    EXPECT_EQ(line.substr(0, 2), differs ? "* " : "  ") << line;
    any_marked = any_marked || differs;
  }
  EXPECT_EQ(any_marked, text.table.back() == legend);
  for (std::size_t p = 0; p < policies.size(); ++p) {
    EXPECT_EQ(stats[p]["policy"], policies[p]);
    std::vector<std::string> single_names;
    for (const auto& [name, value] : stats[p]) single_names.push_back(name);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, single_names) << "every metric, once";
  }
  EXPECT_EQ(run_heapfit("", with(GetParam().args, {"--compare", "--stats", path_})).out,
            compared_.out)
      << "--stats adds nothing to a comparison";
}

// The columns of a side-by-side row, each a string of whole characters.
std::vector<std::string> characters_of(const std::string& line) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    characters.push_back(line.substr(i, n));
    i += n;
  }
  return characters;
}

std::string columns(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < std::min(to, characters.size()); ++i) text += characters[i];
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A report line as a column shows it: bytes outside printable ASCII as
// escapes, and a line wider than the column cut before an escape or a
// character with a mark after it.
std::string expected_cell(const std::string& line) {
  std::vector<std::string> units;
  std::size_t width = 0;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    units.push_back(c == '\\'                ? "\\\\"
                    : c == '\t'              ? "\\t"
                    : c == '\r'              ? "\\r"
                    : c >= 0x20 && c <= 0x7e ? std::string(1, ch)
                                             : std::string(hex));
    width += units.back().size();
  }
  std::string cell;
  if (width <= column_width) {
    for (const std::string& unit : units) cell += unit;
    return cell;
  }
  std::size_t used = 0;
  for (const std::string& unit : units) {
    if (used + unit.size() > column_width - 1) break;
    cell += unit;
    used += unit.size();
  }
  return cell + "\u2026";
}

// The blocks' offsets of a single run, in order, as its SVG picture gives
// them (every block is an element with its data-offset).
std::vector<std::uint64_t> block_offsets(const std::vector<std::string>& args,
                                         const std::string& policy_option,
                                         const std::string& script) {
  const std::string picture = temp_dir("offsets") + "/heap.svg";
  (void)run_heapfit("", with(args, {policy_option, "--svg=" + picture, script}));
  std::ifstream in(picture, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string svg = text.str();
  std::vector<std::uint64_t> offsets;
  const std::string key = "class=\"block\" data-offset=\"";
  for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
    offsets.push_back(std::stoull(svg.substr(at + key.size())));
  }
  return offsets;
}

// The reports stand side by side lined up by address: a row for each
// offset where some run's block starts, each run's cell its report line for
// the block there, or blank; '*' where the cells differ.
TEST_P(CompareScript, ReportsStandSideBySideAsTheSingleRunsPrintThem) {
  std::array<std::vector<std::string>, 3> reports;
  std::array<std::vector<std::uint64_t>, 3> offsets;
  std::vector<std::string> too_long;
  for (std::size_t p = 0; p < policies.size(); ++p) {
    reports[p] = lines_of(single_[p].out);
    if (reports[p].size() > 40) too_long.push_back(policies[p]);
  }
  const compare_text text = sections_of(compared_.out);
  ASSERT_FALSE(text.reports.empty());
  if (!too_long.empty()) {
    std::string names;
    for (std::size_t k = 0; k < too_long.size(); ++k) {
      names += (k == 0 ? "" : k + 1 == too_long.size() ? " and " : ", ") + too_long[k];
    }
    EXPECT_EQ(
        text.reports,
        (std::vector<std::string>{"The reports are not shown side by side: the " + names + " fit " +
                                  (too_long.size() == 1 ? "report has" : "reports have") +
                                  " more than 40 blocks."}));
    return;
  }
  std::vector<std::uint64_t> rows;
  for (std::size_t p = 0; p < policies.size(); ++p) {
    offsets[p] = block_offsets(GetParam().args, policy_options[p], path_);
    ASSERT_EQ(offsets[p].size(), reports[p].size()) << policies[p];
    rows.insert(rows.end(), offsets[p].begin(), offsets[p].end());
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::string& header = text.reports[0];
  std::array<std::size_t, 4> starts = {header.find("first"), header.find("best"),
                                       header.find("worst"), std::string::npos};
  ASSERT_EQ(words_of(header), (std::vector<std::string>{"offset", "first", "best", "worst"}));
  bool any_marked = false;
  std::size_t i = 0;
  for (std::size_t k = 1; k < text.reports.size(); ++k) {
    const std::string& row = text.reports[k];
    if (row == legend) continue;
    ASSERT_LT(i, rows.size()) << row;
    const std::vector<std::string> characters = characters_of(row);
    const std::string offset = std::to_string(rows[i]);
    EXPECT_EQ(columns(characters, 2, starts[0]),
              std::string(6 - std::min<std::size_t>(6, offset.size()), ' ') + offset)
        << row;
    bool differs = false;
    std::string first_line;
    for (std::size_t p = 0; p < policies.size(); ++p) {
      const auto at = std::find(offsets[p].begin(), offsets[p].end(), rows[i]);
      const std::string line = at == offsets[p].end()
                                   ? ""
                                   : reports[p][static_cast<std::size_t>(at - offsets[p].begin())];
      // The padding between columns hides a text's trailing blanks.
      std::string cell = line.empty() ? "" : expected_cell(line);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      EXPECT_EQ(columns(characters, starts[p], starts[p + 1] - 2), cell)
          << policies[p] << " fit, offset " << rows[i];
      if (p == 0) first_line = line;
      differs = differs || line.empty() || line != first_line;
    }
    EXPECT_EQ(row.substr(0, 2), differs ? "* " : "  ") << row;
    any_marked = any_marked || differs;
    ++i;
  }
  EXPECT_EQ(i, rows.size());
  EXPECT_EQ(any_marked, text.reports.back() == legend);
}

#ifdef COMPARE_TEST_HAS_JSON
TEST_P(CompareScript, JsonHoldsTheSingleRunsJsonPerPolicy) {
  const run_result r = run_heapfit("", with(GetParam().args, {"--compare", "--json", path_}));
  EXPECT_EQ(r.status, worst_single_status());
  const nlohmann::json compared = nlohmann::json::parse(r.out);
  ASSERT_EQ(compared["runs"].size(), 3u);
  for (std::size_t p = 0; p < policies.size(); ++p) {
    const run_result single =
        run_heapfit("", with(GetParam().args, {policy_options[p], "--json", path_}));
    const nlohmann::json alone = nlohmann::json::parse(single.out);
    const nlohmann::json& run = compared["runs"][p];
    EXPECT_EQ(run["policy"], policies[p]);
    EXPECT_EQ(run["report"], alone["report"]) << policies[p];
    EXPECT_EQ(run["stats"], alone["stats"]) << policies[p];
    EXPECT_EQ(run["model"], alone["stats"]["model"]) << policies[p];
    EXPECT_EQ(run.size(), 4u);
  }
  EXPECT_TRUE(compared.contains("first_difference"));
}
#else
TEST_P(CompareScript, JsonHoldsTheSingleRunsJsonPerPolicy) {
  GTEST_SKIP() << "no JSON parser: install nlohmann-json3-dev to read --compare --json back";
}
#endif

INSTANTIATE_TEST_SUITE_P(Scripts, CompareScript, ::testing::ValuesIn(scripts),
                         [](const auto& info) { return std::string(info.param.name); });

struct difference_case {
  const char* name;
  std::string script;
  std::string text;  // the paragraph that ends the text output
  std::string json;  // first_difference
  int status;
};

void PrintTo(const difference_case& c, std::ostream* os) { *os << c.name; }

// split_holes with `before` resizes that leave entry 1 where it stands (a
// decision every policy makes alike) ahead of its last request, and `after`
// more behind it: more records than the runs' pipes hold on either side.
std::string split_holes_between_stays(int before, int after) {
  const int commands = 7 + before + after;
  return std::to_string(2 * commands) + " F\nr 100\nr 1\nr 60\nr 1\nf 0 200\nf 2 200\n" +
         repeated("f 1 1\n", before) + "r 20\n" + repeated("f 1 1\n", after);
}

constexpr int long_stretch = 60000;  // 2.9 MB of records

const difference_case differences[] = {
    {"SplitsOfDifferentHoles", split_holes,
     "The policies first chose differently at line 8, command 7 (a request of 20 bytes):\n"
     "  first fit: split the block at 0 (100 bytes)\n"
     "  best fit:  split the block at 165 (60 bytes)\n"
     "  worst fit: split the block at 0 (100 bytes)\n",
     R"({"command":7,"line":8,"choices":[
         {"policy":"first","kind":"split","block":0,"block_size":100,"request":20},
         {"policy":"best","kind":"split","block":165,"block_size":60,"request":20},
         {"policy":"worst","kind":"split","block":0,"block_size":100,"request":20}]})",
     0},
    // First and best fit agree here: only the third stream tells.
    {"OnlyWorstFitChoosesAnother", worst_runs_out,
     "The policies first chose differently at line 9, command 8 (a request of 50 bytes):\n"
     "  first fit: reused the block at 0 (60 bytes) whole\n"
     "  best fit:  reused the block at 0 (60 bytes) whole\n"
     "  worst fit: split the block at 125 (100 bytes)\n",
     R"({"command":8,"line":9,"choices":[
         {"policy":"first","kind":"reuse","block":0,"block_size":60,"request":50},
         {"policy":"best","kind":"reuse","block":0,"block_size":60,"request":50},
         {"policy":"worst","kind":"split","block":125,"block_size":100,"request":50}]})",
     1},
    {"ThreeDifferentHoles",
     "19 B\nr 50\nr 1\nr 41\nr 1\nr 60\nr 1\nf 0 1000\nf 2 1000\nf 4 1000\nr 40\n",
     "The policies first chose differently at line 11, command 10 (a request of 40 bytes):\n"
     "  first fit: reused the block at 0 (50 bytes) whole\n"
     "  best fit:  reused the block at 115 (41 bytes) whole\n"
     "  worst fit: reused the block at 221 (60 bytes) whole\n",
     R"({"command":10,"line":11,"choices":[
         {"policy":"first","kind":"reuse","block":0,"block_size":50,"request":40},
         {"policy":"best","kind":"reuse","block":115,"block_size":41,"request":40},
         {"policy":"worst","kind":"reuse","block":221,"block_size":60,"request":40}]})",
     0},
    // One hole only: every policy takes it, and the resizes stay alike.
    {"OneHoleLeavesNoChoice", "11 W\ns hello\nr 50\nr 1\nf 1 100\nr 20\nf 0 3\n",
     "The three policies chose alike at every command.\n", "null",
     0},  // The runs go on long after the first difference is known, and no
    // record they write is missed before it, however the pipes' reads cut
    // them.
    {"FoundAfterMoreRecordsThanThePipesHold",
     split_holes_between_stays(long_stretch, 2 * long_stretch),
     "The policies first chose differently at line " + std::to_string(8 + long_stretch) +
         ", command " + std::to_string(7 + long_stretch) +
         " (a request of 20 bytes):\n"
         "  first fit: split the block at 0 (100 bytes)\n"
         "  best fit:  split the block at 165 (60 bytes)\n"
         "  worst fit: split the block at 0 (100 bytes)\n",
     R"({"command":)" + std::to_string(7 + long_stretch) + R"(,"line":)" +
         std::to_string(8 + long_stretch) + R"(,"choices":[
         {"policy":"first","kind":"split","block":0,"block_size":100,"request":20},
         {"policy":"best","kind":"split","block":165,"block_size":60,"request":20},
         {"policy":"worst","kind":"split","block":0,"block_size":100,"request":20}]})",
     0},
    {"NoneInMoreRecordsThanThePipesHold",
     std::to_string(2 * (3 + 3 * long_stretch)) + " B\nr 50\nr 1\nf 0 100\n" +
         repeated("f 1 1\n", 3 * long_stretch),
     "The three policies chose alike at every command.\n", "null", 0},
};

class FirstDifference : public ::testing::TestWithParam<difference_case> {};

TEST_P(FirstDifference, IsToldInPlainWords) {
  const run_result r = run_heapfit(GetParam().script, {"--compare"});
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  const compare_text text = sections_of(r.out);
  std::string paragraph;
  for (const std::string& line : text.difference) paragraph += line + "\n";
  EXPECT_EQ(paragraph, GetParam().text);
}

#ifdef COMPARE_TEST_HAS_JSON
TEST_P(FirstDifference, IsGivenInTheJson) {
  const run_result r = run_heapfit(GetParam().script, {"--compare", "--json"});
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["first_difference"],
            nlohmann::json::parse(GetParam().json));
}
#else
TEST_P(FirstDifference, IsGivenInTheJson) {
  GTEST_SKIP() << "no JSON parser: install nlohmann-json3-dev to read --compare --json back";
}
#endif

INSTANTIATE_TEST_SUITE_P(Fixtures, FirstDifference, ::testing::ValuesIn(differences),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --compare=CONFIG,...: each configuration's run is the run alone ----

struct configured_case {
  const char* name;
  std::vector<std::string> outside;  // the settings given beside --compare
  std::string list;
  // Each configuration's heading, and the options that run it alone.
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> alone;
};

void PrintTo(const configured_case& c, std::ostream* os) { *os << c.name; }

const configured_case configured_cases[] = {
    {"PoliciesUnderSettingsOfTheirOwn",
     {},
     "F,B:merge=whole,W:align=16:resize=in-place,F:merge=whole:align=8",
     {"F", "B:merge=whole", "W:align=16:resize=in-place", "F:merge=whole:align=8"},
     {{"--policy=F"},
      {"--policy=B", "--merge=whole"},
      {"--policy=W", "--align=16", "--resize=in-place"},
      {"--policy=F", "--merge=whole", "--align=8"}}},
    // The settings beside the list apply to every configuration; a
    // configuration's own setting replaces them.
    {"OutsideSettingsApplyAndOwnOnesOverrideThem",
     {"--merge=whole", "--align=4"},
     "F,F:merge=recorded,B:align=32",
     {"F", "F:merge=recorded", "B:align=32"},
     {{"--policy=F", "--merge=whole", "--align=4"},
      {"--policy=F", "--merge=recorded", "--align=4"},
      {"--policy=B", "--merge=whole", "--align=32"}}},
    // A setting that changes nothing is left out of the heading: the same
    // configuration twice is allowed, and its columns agree.
    {"SettingsThatChangeNothingLeaveTheLetter",
     {},
     "F,F:merge=recorded,B:align=1:resize=move",
     {"F", "F", "B"},
     {{"--policy=F"}, {"--policy=F"}, {"--policy=B"}}},
    {"ANamedModelAndItsParts",
     {},
     "W:model=libc:resize=move,B:model=libc,F:mmap-threshold=64",
     {"W:model=libc:resize=move", "B:model=libc", "F:mmap-threshold=64"},
     {{"--policy=W", "--model=libc", "--resize=move"},
      {"--policy=B", "--model=libc"},
      {"--policy=F", "--mmap-threshold=64"}}},
    // A model given beside the list is replaced by a configuration's own,
    // and its parts by the configuration's parts.
    {"AnOutsideModelUnderConfigurations",
     {"--model=libc"},
     "F,F:model=libc:align=1,B:merge=recorded",
     {"F", "F:align=1", "B:merge=recorded"},
     {{"--policy=F", "--model=libc"},
      {"--policy=F", "--model=libc", "--align=1"},
      {"--policy=B", "--model=libc", "--merge=recorded"}}},
    {"SixConfigurations",
     {},
     "F,B,W,F:merge=whole,B:merge=whole,W:merge=whole",
     {"F", "B", "W", "F:merge=whole", "B:merge=whole", "W:merge=whole"},
     {{"--policy=F"},
      {"--policy=B"},
      {"--policy=W"},
      {"--policy=F", "--merge=whole"},
      {"--policy=B", "--merge=whole"},
      {"--policy=W", "--merge=whole"}}},
};

// The inputs every configured case runs, generated from the test's seed.
struct configured_input {
  std::string path;
  bool trace = false;
};

std::vector<configured_input> configured_inputs(std::uint64_t seed) {
  return {
      {temp_file("configured-split.hf", split_holes)},
      {temp_file("configured-churn.hf", generate_workload(workload_kind::churn, 'B', 3000, seed))},
      {temp_file("configured-text.hf", generate_workload(workload_kind::text, 'F', 40, seed + 1))},
      {temp_file("configured-growth.hf",
                 generate_workload(workload_kind::growth, 'W', 1500, seed + 2))},
      {temp_file("configured-trace.hft",
                 generate_workload(workload_kind::trace, 'F', 3000, seed + 3)),
       true},
  };
}

class ConfiguredCompare : public ::testing::TestWithParam<configured_case> {};

TEST_P(ConfiguredCompare, HeadsEachColumnByItsConfiguration) {
  const configured_case& c = GetParam();
  const std::string script = temp_file("configured-heads.hf", split_holes);
  const run_result r = run_heapfit("", with(c.outside, {"--compare=" + c.list, script}));
  ASSERT_EQ(r.status, 0) << r.err;
  const compare_text text = sections_of(r.out);
  ASSERT_FALSE(text.table.empty());
  ASSERT_FALSE(text.reports.empty());
  std::vector<std::string> heads = {"metric"};
  heads.insert(heads.end(), c.labels.begin(), c.labels.end());
  EXPECT_EQ(words_of(text.table[0]), heads);
  heads[0] = "offset";
  EXPECT_EQ(words_of(text.reports[0]), heads);
  for (const std::string& line : text.table) {
    EXPECT_NE(line, legend) << "the legend names configurations";
  }
}

#ifdef COMPARE_TEST_HAS_JSON
// A run's placement decisions as --explain --json tells them: command,
// kind, block, its size before and the request.
using told_decision = std::vector<nlohmann::json>;

std::vector<told_decision> placements_of(const nlohmann::json& explained) {
  std::vector<told_decision> told;
  for (const nlohmann::json& step : explained["steps"]) {
    for (const nlohmann::json& d : step["decisions"]) {
      const std::string kind = d["kind"];
      if (kind != "grow" && kind != "reuse" && kind != "split" && kind != "fail" &&
          kind != "stay" && kind != "map") {
        continue;
      }
      // A mapping's length is the size its decision records.
      const nlohmann::json size = kind == "grow"  ? nlohmann::json()
                                  : kind == "map" ? d.value("length", nlohmann::json())
                                                  : d.value("block_size", nlohmann::json());
      told.push_back({step["command"], kind, d.value("block", nlohmann::json()), size,
                      d.value("request", nlohmann::json())});
    }
  }
  return told;
}

// The first difference of the runs as the runs alone tell their decisions,
// in the JSON --compare writes: the earliest command at the first decision
// they do not share, and what each decided there.
nlohmann::json first_difference_of(const std::vector<std::vector<told_decision>>& runs,
                                   const std::vector<std::string>& labels,
                                   const std::vector<std::string>& policies_of_runs) {
  for (std::size_t i = 0;; ++i) {
    bool all_have = true;
    bool any_has = false;
    for (const auto& run : runs) {
      all_have = all_have && i < run.size();
      any_has = any_has || i < run.size();
    }
    if (!any_has) return nullptr;
    bool same = all_have;
    for (const auto& run : runs) same = same && run[i] == runs[0][i];
    if (same) continue;
    std::uint64_t command = UINT64_MAX;
    for (const auto& run : runs) {
      if (i < run.size()) command = std::min<std::uint64_t>(command, run[i][0]);
    }
    nlohmann::json choices = nlohmann::json::array();
    for (std::size_t r = 0; r < runs.size(); ++r) {
      nlohmann::json choice = {{"policy", policies_of_runs[r]}, {"configuration", labels[r]}};
      if (i < runs[r].size() && runs[r][i][0] == command) {
        choice["kind"] = runs[r][i][1];
        choice["block"] = runs[r][i][2];
        choice["block_size"] = runs[r][i][3];
        choice["request"] = runs[r][i][4];
      } else {
        choice["kind"] = "none";
        choice["block"] = nullptr;
        choice["block_size"] = nullptr;
        choice["request"] = nullptr;
      }
      choices.push_back(choice);
    }
    return {{"command", command}, {"choices", choices}};
  }
}

TEST_P(ConfiguredCompare, EachRunIsTheSameSettingsRunAloneAndTheFirstDifferenceIsTrue) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  const configured_case& c = GetParam();
  ASSERT_EQ(c.labels.size(), c.alone.size());
  for (const configured_input& input : configured_inputs(seed)) {
    SCOPED_TRACE(input.path);
    const std::vector<std::string> replay =
        input.trace ? std::vector<std::string>{"--replay"} : std::vector<std::string>{};
    std::vector<std::string> args = replay;
    args.insert(args.end(), c.outside.begin(), c.outside.end());
    const run_result r = run_heapfit("", with(args, {"--compare=" + c.list, "--json", input.path}));
    const nlohmann::json compared = nlohmann::json::parse(r.out);
    ASSERT_EQ(compared["runs"].size(), c.labels.size()) << r.err;
    int worst = 0;
    std::vector<std::vector<told_decision>> decisions;
    std::vector<std::string> run_policies;
    for (std::size_t k = 0; k < c.labels.size(); ++k) {
      std::vector<std::string> args = replay;
      args.insert(args.end(), c.alone[k].begin(), c.alone[k].end());
      const run_result single = run_heapfit("", with(args, {"--json", input.path}));
      worst = std::max(worst, single.status);
      const nlohmann::json alone = nlohmann::json::parse(single.out);
      const nlohmann::json& run = compared["runs"][k];
      EXPECT_EQ(run["configuration"], c.labels[k]);
      EXPECT_EQ(run["policy"], alone["stats"]["policy"]) << c.labels[k];
      EXPECT_EQ(run["report"], alone["report"]) << c.labels[k];
      EXPECT_EQ(run["stats"], alone["stats"]) << c.labels[k];
      EXPECT_EQ(run["model"], alone["stats"]["model"]) << c.labels[k];
      run_policies.push_back(alone["stats"]["policy"]);
      const run_result explained = run_heapfit("", with(args, {"--explain", "--json", input.path}));
      decisions.push_back(placements_of(nlohmann::json::parse(explained.out)));
    }
    EXPECT_EQ(r.status, worst) << r.err;
    nlohmann::json found = compared["first_difference"];
    if (found.is_object()) found.erase("line");
    EXPECT_EQ(found, first_difference_of(decisions, c.labels, run_policies));
  }
}
#else
TEST_P(ConfiguredCompare, EachRunIsTheSameSettingsRunAloneAndTheFirstDifferenceIsTrue) {
  GTEST_SKIP() << "no JSON parser: install nlohmann-json3-dev to read --compare --json back";
}
#endif

INSTANTIATE_TEST_SUITE_P(Lists, ConfiguredCompare, ::testing::ValuesIn(configured_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct merge_case {
  const char* name;
  std::string script;
  std::vector<std::string> args;
  // Standard error with "NAME" for the script's name.
  std::string err;
  int status;
};

void PrintTo(const merge_case& c, std::ostream* os) { *os << c.name; }

const std::string no_room_90 =
    "reserve: cannot reserve 90 bytes: the heap cannot grow by 90 bytes and a header (limit 800 "
    "bytes)\n";

// A failed resize of entry 5 under an 800-byte heap, without its line end.
std::string resize_5_to(const std::string& size) {
  return "resize: cannot resize entry 5 to " + size + " bytes: the heap cannot grow by " + size +
         " bytes and a header (limit 800 bytes)";
}

const merge_case merges[] = {
    {"OnePolicyRunsOutOfRoom",
     worst_runs_out,
     {"--heap-limit=800"},
     "heapfit: NAME:2: warning: reserve: 0 bytes make entry 0 a null entry\n"
     "heapfit: NAME:10: worst fit: " +
         no_room_90 +
         "heapfit: NAME:11: resize: there is no entry 9 (entries 0 to 6); the command is skipped\n"
         "heapfit: NAME:12: warning: unknown command 'x' ignored\n",
     1},
    {"OnlyTheFailureIsSaid",
     only_worst_fails,
     {"--heap-limit=800"},
     "heapfit: NAME:9: worst fit: " + no_room_90,
     1},
    {"TwoPoliciesRunOutOfRoom",
     two_run_out,
     {"--heap-limit=800"},
     "heapfit: NAME:9: first and worst fit: " + no_room_90 +
         "heapfit: NAME:10: warning: unknown command 'x' ignored\n",
     1},
    // The failure that only one run has comes first on its line; the
    // warning all three have is still said once.
    {"OneLineWithAFailureAndAWarning",
     "22 F\nr 0\nr 60\nr 1\nr 100\nr 1\nf 1 200\nf 3 200\nr 50\nr 90 x\nf 9 1\n",
     {"--heap-limit=800"},
     "heapfit: NAME:2: warning: reserve: 0 bytes make entry 0 a null entry\n"
     "heapfit: NAME:10: worst fit: " +
         no_room_90 +
         "heapfit: NAME:10: warning: unknown command 'x' ignored\n"
         "heapfit: NAME:11: resize: there is no entry 9 (entries 0 to 6); the command is skipped\n",
     1},
    // Two runs fail on the line where all three warn: the failure the two
    // share is said first, once, naming both; then the warning, once.
    {"TwoFailuresAndAWarningOnOneLine",
     "18 F\nr 100\nr 1\nr 60\nr 1\nf 0 200\nf 2 200\nr 50\nr 90 x\n",
     {"--heap-limit=800"},
     "heapfit: NAME:9: first and worst fit: " + no_room_90 +
         "heapfit: NAME:9: warning: unknown command 'x' ignored\n",
     1},
    // Where the runs say different things on one line, their lines come in
    // the runs' order, first fit's before worst fit's, whichever of them two
    // runs share. Worst fit's entry 5 is null, so its failed resize keeps no
    // block; the warning all three have is still said once, last.
    {"RunsThatDifferOnOneLineComeInTheirOrder",
     "20 F\nr 60\nr 1\nr 100\nr 1\nf 0 200\nf 2 200\nr 50\nr 90\nf 5 500 x\n",
     {"--heap-limit=800"},
     "heapfit: NAME:9: worst fit: " + no_room_90 +
         "heapfit: NAME:10: first and best fit: " + resize_5_to("500") +
         "; the entry keeps its block\n"
         "heapfit: NAME:10: worst fit: " +
         resize_5_to("500") +
         "\n"
         "heapfit: NAME:10: warning: unknown command 'x' ignored\n",
     1},
    // Best fit alone keeps entry 5's block: the line first and worst fit
    // share still comes first, as first fit's.
    {"TheMiddleRunAloneDiffers",
     "18 F\nr 100\nr 1\nr 40\nr 1\nf 0 200\nf 2 200\nr 30\nr 90\nf 5 900\n",
     {"--heap-limit=800"},
     "heapfit: NAME:9: first and worst fit: " + no_room_90 +
         "heapfit: NAME:10: first and worst fit: " + resize_5_to("900") +
         "\n"
         "heapfit: NAME:10: best fit: " +
         resize_5_to("900") + "; the entry keeps its block\n",
     1},
    {"NoPolicyRunsOutOfRoom",
     worst_runs_out,
     {},
     "heapfit: NAME:2: warning: reserve: 0 bytes make entry 0 a null entry\n"
     "heapfit: NAME:11: resize: there is no entry 9 (entries 0 to 6); the command is skipped\n"
     "heapfit: NAME:12: warning: unknown command 'x' ignored\n",
     1},
    {"HeapCannotBeReserved",
     split_holes,
     {"--heap-limit=18446744073709551615"},
     "heapfit: cannot reserve 18446744073709551615 bytes of address space for the heap; try a "
     "smaller --heap-limit\n",
     2},
};

std::string with_name(std::string text, const std::string& name) {
  for (std::size_t at = text.find("NAME"); at != std::string::npos;
       at = text.find("NAME", at + name.size())) {
    text.replace(at, 4, name);
  }
  return text;
}

// Feeds `content` to a FIFO at `path` from a thread, so whoever opens it
// reads through a pipe.
class fifo_feeder {
 public:
  fifo_feeder(const std::string& path, const std::string& content) {
    if (mkfifo(path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
      return;
    }
    writer_ = std::thread([path, content] {
      // A run that ends before reading it all (a heap it cannot reserve)
      // closes the FIFO: the write then fails with EPIPE, and the SIGPIPE it
      // raises stays pending on this thread instead of ending the test.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // Non-blocking until a reader comes, so a run that never opens the
      // FIFO cannot hang the test.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int fd = -1;
      while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd < 0) return;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    });
  }
  ~fifo_feeder() {
    if (writer_.joinable()) writer_.join();
  }
  fifo_feeder(const fifo_feeder&) = delete;
  fifo_feeder& operator=(const fifo_feeder&) = delete;

 private:
  std::thread writer_;
};

class DiagnosticsMerge : public ::testing::TestWithParam<merge_case> {};

TEST_P(DiagnosticsMerge, SaysCommonLinesOnceAndNamesThePoliciesOfTheRest) {
  const merge_case& c = GetParam();
  static int serial = 0;
  const std::string id = std::to_string(++serial);
  const std::string file = temp_file("merge-" + id + ".hf", c.script);
  const std::string dir = temp_dir("merge-fifos-" + id);
  const run_result from_file = run_heapfit("", with(c.args, {"--compare", file}));
  EXPECT_EQ(from_file.err, with_name(c.err, file));
  EXPECT_EQ(from_file.status, c.status);
  EXPECT_EQ(from_file.out.empty(), c.status == 2);

  run_options regular_stdin;
  regular_stdin.args = with(c.args, {"--compare"});
  regular_stdin.stdin_path = file;
  run_result from_pipe;
  run_result from_fifo_operand;
  {
    const fifo_feeder feeder(dir + "/stdin", c.script);
    run_options pipe_stdin = regular_stdin;
    pipe_stdin.stdin_path = dir + "/stdin";
    from_pipe = run_heapfit("", pipe_stdin);
  }
  {
    const fifo_feeder feeder(dir + "/operand", c.script);
    from_fifo_operand = run_heapfit("", with(c.args, {"--compare", dir + "/operand"}));
  }
  const std::pair<const char*, run_result> others[] = {
      {"standard input, a file", run_heapfit("", regular_stdin)},
      {"standard input, a pipe", from_pipe},
      {"a FIFO operand", from_fifo_operand},
  };
  for (const auto& [how, r] : others) {
    const std::string name = std::string(how) == "a FIFO operand" ? dir + "/operand" : "-";
    EXPECT_EQ(r.err, with_name(c.err, name)) << how;
    EXPECT_EQ(r.out, from_file.out) << how;
    EXPECT_EQ(r.status, c.status) << how;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagnosticsMerge, ::testing::ValuesIn(merges),
                         [](const auto& info) { return std::string(info.param.name); });

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `heapfit --compare` with standard input on `path`, `offset` bytes in.
run_result compare_from_offset(const std::string& path, off_t offset) {
  run_result result;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int in = open(path.c_str(), O_RDONLY);
  if (out == nullptr || err == nullptr || in < 0 || lseek(in, offset, SEEK_SET) != offset) {
    ADD_FAILURE() << "cannot set up the run: " << std::strerror(errno);
  } else if (const pid_t pid = fork(); pid == 0) {
    if (dup2(in, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0) _exit(127);
    execl(HEAPFIT_BINARY, HEAPFIT_BINARY, "--compare", static_cast<char*>(nullptr));
    _exit(127);
  } else if (int wait_status = 0; pid > 0 && waitpid(pid, &wait_status, 0) == pid) {
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = read_all(fileno(out));
    result.err = read_all(fileno(err));
  }
  if (in >= 0) close(in);
  for (std::FILE* f : {out, err}) {
    if (f != nullptr) std::fclose(f);
  }
  return result;
}

TEST(Compare, EveryRunReadsStandardInputFromWhereItStands) {
  const std::string skipped = "not part of the script\n";
  const std::string file = temp_file("offset.hf", skipped + worst_runs_out);
  const run_result expected = run_heapfit(worst_runs_out, {"--compare"});
  const run_result r = compare_from_offset(file, static_cast<off_t>(skipped.size()));
  EXPECT_EQ(r.status, expected.status);
  EXPECT_EQ(r.err, expected.err);
  EXPECT_EQ(r.out, expected.out);
}

TEST(Compare, AFailedWriteOfStandardOutputFailsTheRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--compare"}, std::vector<std::string>{"--compare", "--json"}}) {
    run_options options;
    options.args = args;
    options.stdout_path = "/dev/full";
    const run_result r = run_heapfit(split_holes, options);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.err, "heapfit: write error: No space left on device\n") << args.back();
  }
}

}  // namespace

namespace {

// The runs of --compare end with it, however it ends. The runs are stopped
// first, so only the parent's death can end them: a SIGKILL to the parent
// must take them along.
TEST(CompareRuns, EndWithTheirParent) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string script =
      temp_file("long.hf", generate_workload(workload_kind::churn, 'F', 2000000, 5));
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(HEAPFIT_BINARY, HEAPFIT_BINARY, "--compare", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its three runs, once it has started them.
  std::vector<pid_t> runs;
  const std::string children =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  for (int tries = 0; tries < 6000 && runs.size() < 3; ++tries) {
    std::ifstream in(children);
    runs.clear();
    for (pid_t pid = 0; in >> pid;) runs.push_back(pid);
    if (runs.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(runs.size(), 3u) << "the comparison did not start its runs";
  // A run asks to end with its parent first thing after the fork; stopped
  // before it asks, it could not. It is given the time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const pid_t run : runs) kill(run, SIGSTOP);
  // A run that ended before it could be stopped (a loaded machine) leaves
  // nothing to see.
  const auto state_of = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    stat >> pid_field >> name >> state;
    return state;
  };
  for (const pid_t run : runs) {
    std::string state = state_of(run);
    for (int tries = 0; tries < 200 && state != "T" && state != "Z" && !state.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      state = state_of(run);
    }
    if (state != "T") {
      kill(parent, SIGKILL);
      waitpid(parent, nullptr, 0);
      for (const pid_t r : runs) kill(r, SIGKILL);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      prctl(PR_SET_CHILD_SUBREAPER, 0);
      GTEST_SKIP() << "a run ended before it could be stopped";
    }
  }
  kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  // Orphaned, the runs are this test's to reap.
  for (const pid_t run : runs) {
    bool ended = false;
    for (int tries = 0; tries < 3000 && !ended; ++tries) {
      ended = waitpid(run, &status, WNOHANG) == run;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended) << "run " << run << " outlived its parent";
    if (!ended) {
      kill(run, SIGKILL);
      waitpid(run, &status, 0);
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A run killed while another still writes the decisions they share ends the
// comparison: its decisions end with it, the other run is not kept waiting on
// a pipe no one reads, and the comparison says which run ended and how.
TEST(CompareRuns, AKilledRunEndsTheComparisonThatWaitsOnIt) {
  // The same configuration twice: the runs agree at every command, so the
  // comparison reads both to the end. Resizes that stay are cheap decisions,
  // quick to make under the sanitizers too.
  constexpr int stays = 1000000;
  const std::string script = temp_file(
      "alike.hf", std::to_string(2 * (2 + stays)) + " F\nr 50\nr 1\n" + repeated("f 1 1\n", stays));
  const std::string err = temp_file("killed.err", "");
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const int null = open("/dev/null", O_WRONLY);
    const int errors = open(err.c_str(), O_WRONLY | O_TRUNC);
    dup2(null, 1);
    dup2(errors, 2);
    execl(HEAPFIT_BINARY, HEAPFIT_BINARY, "--compare=F,F", script.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string children =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  // Looked for without a pause, to stop the runs early in their work.
  std::vector<pid_t> runs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runs.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(children);
    runs.clear();
    for (pid_t pid = 0; in >> pid;) runs.push_back(pid);
  }
  ASSERT_EQ(runs.size(), 2u) << "the comparison did not start its runs";
  // Both stopped at once, then one killed and the other let go on.
  for (const pid_t run : runs) kill(run, SIGSTOP);
  for (const pid_t run : runs) {
    std::string state;
    for (int tries = 0; tries < 2000 && state != "T" && state != "Z"; ++tries) {
      std::ifstream stat("/proc/" + std::to_string(run) + "/stat");
      std::string pid_field, name;
      stat >> pid_field >> name >> state;
      if (state != "T") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (state != "T") {
      kill(parent, SIGKILL);
      waitpid(parent, nullptr, 0);
      GTEST_SKIP() << "a run ended before it could be stopped";
    }
  }
  kill(runs[1], SIGKILL);
  kill(runs[0], SIGCONT);
  // Generous, for a loaded machine; a comparison that hangs is ended here.
  int status = 0;
  bool ended = false;
  for (int tries = 0; tries < 9000 && !ended; ++tries) {
    ended = waitpid(parent, &status, WNOHANG) == parent;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(parent, SIGKILL);
    waitpid(parent, &status, 0);
  }
  ASSERT_TRUE(ended) << "the comparison still waited on its runs 90 s after one was killed";
  std::ifstream in(err);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    GTEST_SKIP() << "the run ended before it could be killed";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(said, "heapfit: the F run ended by signal 9 (Killed); nothing is compared\n");
}

}  // namespace
