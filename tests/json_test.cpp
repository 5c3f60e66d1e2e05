// The JSON views through the real binary, read back with a JSON parser: the
// report, the metrics and the steps say what the text views say; text bytes
// come back exactly; --policy overrides the letter; misused views are usage
// errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "workload.h"

#if HEAPFIT_HAVE_JSON_PARSER
#include <nlohmann/json.hpp>
#endif

namespace {

// Checks the program by running it and reading what it prints. Views that cannot go together are
// refused first, then the same script is run as text and as JSON and the two are compared. The
// JSON goes through parse, and helpers such as as_text_report turn it back into the text's form,
// so that one view is the expected value of the other. Tables of cases feed the parameterised
// tests, and a few tests hold expected steps or texts written out in full. All but the usage cases
// need the JSON parser and are compiled only with it.
const std::string try_help = "Try 'heapfit --help' for more information.\n";

struct usage_case {
  const char* name;
  std::vector<std::string> args;
  // Holds its own line end, because the test appends try_help directly and compares the whole of
  // standard error.
  std::string message;  // the line before the pointer to --help
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// usage_case. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

const usage_case usage_cases[] = {
    {"UnknownPolicy",
     {"--policy=Q"},
     "heapfit: invalid policy 'Q' (expected F, B, W, N, first, best, worst or next)\n"},
    {"EmptyPolicy",
     {"--policy="},
     "heapfit: invalid policy '' (expected F, B, W, N, first, best, worst or next)\n"},
    {"CompareWithPolicy",
     {"--compare", "--policy=F"},
     "heapfit: --compare runs every policy; it cannot be given with --policy\n"},
    {"CompareWithExplain",
     {"--explain", "--compare"},
     "heapfit: --explain follows one run; it cannot be given with --compare\n"},
    {"RecountWithStats",
     {"--recount", "--stats"},
     "heapfit: --recount prints the script only; it takes no view and no --policy\n"},
    {"RecountWithJson",
     {"--json", "--recount"},
     "heapfit: --recount prints the script only; it takes no view and no --policy\n"},
    {"MapWithJson",
     {"--map", "--json"},
     "heapfit: --map draws one run's heap as text; it cannot be given with --json\n"},
    {"MapWithCompare",
     {"--compare", "--map"},
     "heapfit: --map draws one run's heap as text; it cannot be given with --compare\n"},
    {"RecountWithMap",
     {"--recount", "--map"},
     "heapfit: --recount prints the script only; it takes no view and no --policy\n"},
};

class ViewUsageTest : public ::testing::TestWithParam<usage_case> {};

// Nothing is run: the message and the pointer to --help, and no output.
TEST_P(ViewUsageTest, ExitsTwoWithAMessageAndNoOutput) {
  const usage_case& c = GetParam();
  std::vector<std::string> args = c.args;
  // HEAPFIT_EXAMPLES has to be a string literal, since it is joined to the file name at compile
  // time. With a script named, options that were wrongly accepted would have something to run, and
  // the checks on status and output would show it.
  args.push_back(HEAPFIT_EXAMPLES "/walkthrough.hf");
  const run_result r = run_heapfit("", args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.message + try_help);
}

// GoogleTest builds the test's name from this string, so each case name must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, ViewUsageTest, ::testing::ValuesIn(usage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#if !HEAPFIT_HAVE_JSON_PARSER

// Stands in for every test below when the parser is absent, so that the run reports a skip with
// its cause instead of quietly having fewer tests.
TEST(JsonReadBack, NeedsAJsonParser) {
  GTEST_SKIP() << "nlohmann_json was not found when the tests were configured; install it "
                  "(Debian: apt-get install nlohmann-json3-dev) to read the JSON views back";
}

#else

namespace {

using json = nlohmann::ordered_json;

// The order matters as much as the names: StatsAreTheTextStats compares it with the order of the
// JSON keys and of the text table's lines. A new metric has to be added here at the place where
// both views print it.
const std::vector<std::string> metric_names = {"policy",
                                               "commands",
                                               "grow",
                                               "reuse",
                                               "split",
                                               "merge",
                                               "trim",
                                               "move",
                                               "stay",
                                               "shrink_in_place",
                                               "grow_in_place",
                                               "fail",
                                               "heap_peak",
                                               "heap_final",
                                               "live_peak",
                                               "live_final",
                                               "utilization",
                                               "blocks_final",
                                               "free_blocks_final",
                                               "free_bytes_final",
                                               "largest_free_final",
                                               "external_fragmentation_final",
                                               "free_blocks_examined",
                                               "grow_despite_free",
                                               "hidden_bytes_final",
                                               "hidden_bytes_peak"};

// The document, or a failure and null when standard output is not one. The
// whole document is printable ASCII and line ends.
json parse(const run_result& r) {
  for (const char ch : r.out) {
    // Where char is signed a byte such as 0xe9 would be a negative number; the cast makes the
    // failure message say 233.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c > 0x7e) && c != '\n') {
      ADD_FAILURE() << "byte " << int(c) << " in the JSON output";
      // One bad byte is enough to fail; going on would add a failure for each further one.
      break;
    }
  }
  // The last argument turns exceptions off, so bad input gives a discarded value, which is
  // reported below with the start of the output.
  json doc = json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "not a JSON document: " << r.out.substr(0, 200);
    // The failure above does not end the test. The caller gets null, and its next lookup by key
    // throws, which GoogleTest reports as a failure too.
    return json();
  }
  return doc;
}

// A string with each code point read as one byte; a failure for one above
// 0xff.
std::string as_bytes(const json& value) {
  const std::string utf8 = value.get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size()) {
      // A two-byte sequence carries five bits in its first byte and six in its second: 0xc3 0xa9
      // gives 3 << 6 | 0x29, which is 0xe9. The increment of i consumes the second byte, so the
      // loop does not meet it again as a character of its own.
      const unsigned point = (c & 0x1fu) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3fu);
      if (point > 0xff) ADD_FAILURE() << "code point " << point << " is not one byte";
      bytes.push_back(static_cast<char>(point));
    } else {
      // Only one byte is passed over here, so the continuation bytes of a longer sequence land
      // here as well and each adds a failure.
      ADD_FAILURE() << "a code point of more than two UTF-8 bytes in " << utf8;
    }
  }
  return bytes;
}

// The JSON report written as the text report.
std::string as_text_report(const json& report) {
  std::string text;
  for (const json& block : report) {
    // The flag is a number, not a JSON boolean. Any value but 1 is treated as in use, and the
    // check below fails for one that is neither 0 nor 1.
    const bool free = block.at("free").get<int>() == 1;
    EXPECT_TRUE(free || block.at("free").get<int>() == 0) << block;
    if (free) {
      EXPECT_EQ(block.at("text"), "") << block;
    }
    // The text follows the size with no blank between, as in the text report; a blank that belongs
    // to the text comes from the text itself. A block in use of 10 bytes with an empty text gives
    // "0 10", and a free one of 96 gives "1 96".
    text += (free ? "1 " : "0 ") + std::to_string(block.at("size").get<std::uint64_t>()) +
            (free ? "" : as_bytes(block.at("text"))) + "\n";
  }
  return text;
}

// Joins the keys with blanks in the order the document has them, which only works because json is
// the ordered type; the plain nlohmann type would sort them and hide a change of order.
std::string keys(const json& object) {
  std::string s;
  for (const auto& [key, value] : object.items()) s += (s.empty() ? "" : " ") + key;
  return s;
}

// The metrics table after the report of --stats, name and value a line.
struct stat_line {
  std::string name;
  std::string value;
};
std::vector<stat_line> text_stats(const std::string& out) {
  std::vector<stat_line> stats;
  // The table follows the report, so the search runs from the end.
  const std::size_t at = out.rfind("\nstats:\n");
  EXPECT_NE(at, std::string::npos) << out;
  // The check above lets the function go on, so it must return here: npos + 8 wraps round to 7,
  // and the report would be read as metrics.
  if (at == std::string::npos) return stats;
  // Eight is the length of the marker with both its line ends, so reading starts at the first
  // metric's name.
  std::istringstream lines(out.substr(at + 8));
  // Names and values are split at white space, so a value with a blank in it would shift every
  // pair after it. The loop ends at the first incomplete pair.
  for (stat_line line; lines >> line.name >> line.value;) stats.push_back(line);
  return stats;
}

// Rounds a ratio to the digits the text table shows, so that 1/3 from the JSON can be compared
// with the text's 0.3333.
std::string four_decimals(double v) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.4f", v);
  return digits;
}

struct json_case {
  const char* name;
  std::string script;  // a path, or empty for a generated workload
  std::vector<std::string> args;
  // The kind and the policy letter are used only when script is empty; for a script on disk they
  // have no effect.
  workload_kind kind = workload_kind::churn;
  char policy = 'F';
};

void PrintTo(const json_case& c, std::ostream* os) { *os << c.name; }

// These two strings must be defined before json_cases and policy_cases. Objects of one source file
// are initialised in the order they are written, and the tables build their paths from them.
const std::string examples = HEAPFIT_EXAMPLES "/";
const std::string scripts = HEAPFIT_TEST_SCRIPTS "/";

const json_case json_cases[] = {
    {"Walkthrough", examples + "walkthrough.hf", {}},
    {"FirstFit", examples + "first-fit.hf", {}},
    {"BestFit", examples + "best-fit.hf", {}},
    {"WorstFit", examples + "worst-fit.hf", {}},
    {"Trim", examples + "trim.hf", {}},
    {"EveryDecision", scripts + "views-decisions.hf", {"--heap-limit=2K"}},
    {"NoPolicy", scripts + "views-no-policy.hf", {}},
    {"ChurnWorkload", "", {}, workload_kind::churn, 'B'},
    {"TextWorkload", "", {}, workload_kind::text, 'W'},
    {"GrowthWorkloadWithLittleRoom", "", {"--heap-limit=64K"}, workload_kind::growth, 'F'},
};

class JsonViewTest : public ::testing::TestWithParam<json_case> {
 protected:
  // Puts the case's own options first, then the views, then the script's path, with nothing on
  // standard input. The tests call this several times and compare the results, so only the views
  // may differ between calls.
  run_result run(std::vector<std::string> views) {
    const json_case& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), views.begin(), views.end());
    if (c.script.empty()) {
      // The workload is generated again at each call, always with the same arguments. Comparing
      // two runs rests on those arguments giving the same script each time.
      args.push_back(
          temp_file(std::string(c.name) + ".hf", generate_workload(c.kind, c.policy, 3000, 7)));
    } else {
      args.push_back(c.script);
    }
    return run_heapfit("", args);
  }
};

// --json, --json --stats and --explain --json hold the report the text
// prints, block for block; diagnostics and exit status are the text run's.
TEST_P(JsonViewTest, ReportIsTheTextReport) {
  const run_result text = run({});
  const run_result plain = run({"--json"});
  const run_result with_stats = run({"--json", "--stats"});
  const run_result with_steps = run({"--explain", "--json"});
  EXPECT_EQ(with_stats.out, plain.out) << "--stats adds nothing to the JSON document";

  const json doc = parse(plain);
  EXPECT_EQ(keys(doc), "report stats");
  EXPECT_EQ(as_text_report(doc.at("report")), text.out);
  const json explained = parse(with_steps);
  EXPECT_EQ(keys(explained), "steps report stats");
  EXPECT_EQ(explained.at("report"), doc.at("report"));
  EXPECT_EQ(explained.at("stats"), doc.at("stats"));
  // Only the two runs whose documents are parsed are compared here. A script that fails a request
  // must give the same messages and status in each view, so neither is assumed to be empty or
  // zero.
  for (const run_result* r : {&plain, &with_steps}) {
    EXPECT_EQ(r->err, text.err);
    EXPECT_EQ(r->status, text.status);
  }
}

// The metrics are the names in their order, with the values the text table
// prints; the ratios are written in full.
TEST_P(JsonViewTest, StatsAreTheTextStats) {
  // This must be a copy. The lookup returns a reference into the parsed document, which is a
  // temporary and is gone at the end of the statement.
  const json stats = parse(run({"--json"})).at("stats");
  const auto table = text_stats(run({"--stats"}).out);
  // The model follows the policy: one object in JSON, two lines in the text.
  std::vector<std::string> json_names = metric_names;
  // Both insertions go just after the policy. The 26 shared names become 27 JSON keys and 29 text
  // lines, so the two lists must not be swapped.
  json_names.insert(json_names.begin() + 1, "model");
  std::vector<std::string> text_names = metric_names;
  text_names.insert(text_names.begin() + 1, {"merge_rule", "align", "resize"});
  std::string names;
  for (const std::string& n : json_names) names += (names.empty() ? "" : " ") + n;
  EXPECT_EQ(keys(stats), names);
  // Has to stop the test on a mismatch, because the loop uses the table's index on text_names.
  ASSERT_EQ(table.size(), text_names.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [name, value] = table[i];
    EXPECT_EQ(name, text_names[i]);
    if (name == "merge_rule") {
      EXPECT_EQ(stats.at("model").at("merge").get<std::string>(), value);
      continue;
    }
    if (name == "align") {
      EXPECT_EQ(std::to_string(stats.at("model").at("align").get<std::uint64_t>()), value);
      continue;
    }
    if (name == "resize") {
      EXPECT_EQ(stats.at("model").at("resize").get<std::string>(), value);
      continue;
    }
    // A missing name has already failed the comparison of keys; skipping it avoids an exception
    // that would hide the metrics after it.
    if (!stats.contains(name)) continue;
    const json& v = stats.at(name);
    if (name == "policy") {
      EXPECT_EQ(v.get<std::string>(), value);
    } else if (name == "utilization" || name == "external_fragmentation_final") {
      EXPECT_TRUE(v.is_number()) << name;
      EXPECT_EQ(four_decimals(v.get<double>()), value) << name;
    } else {
      // The parser keeps a whole number without a sign as unsigned, so this refuses a count
      // written as -1 or as 3.0.
      EXPECT_TRUE(v.is_number_unsigned()) << name << ": " << v;
      EXPECT_EQ(std::to_string(v.get<std::uint64_t>()), value) << name;
    }
  }
  auto count = [&](const char* name) { return double(stats.at(name).get<std::uint64_t>()); };
  // Worked out again from the counts, with a guard for an empty heap, where the division would be
  // 0 by 0.
  const double utilization = count("heap_peak") == 0 ? 0 : count("live_peak") / count("heap_peak");
  // With 100 free bytes of which the largest block holds 60, this is 1 - 60/100, or 0.4; with
  // nothing free it is 0.
  const double fragmentation = count("free_bytes_final") == 0
                                   ? 0
                                   : 1 - count("largest_free_final") / count("free_bytes_final");
  // The comparison is exact, not within a tolerance, so the JSON must carry enough digits to give
  // back the same double. The formulas here must also keep the program's form, as an equal one in
  // algebra may round differently.
  EXPECT_EQ(stats.at("utilization").get<double>(), utilization);
  EXPECT_EQ(stats.at("external_fragmentation_final").get<double>(), fragmentation);
}

// One step for each command, in order, with the line the text explanation
// names; the decisions in the steps add up to the metrics.
TEST_P(JsonViewTest, StepsAreTheCommandsAndTheirDecisions) {
  const json doc = parse(run({"--explain", "--json"}));
  // References into doc, which therefore has to outlive both.
  const json& steps = doc.at("steps");
  const json& stats = doc.at("stats");
  std::vector<long> lines;
  std::istringstream story(run({"--explain", "--no-picture"}).out);
  for (std::string line; std::getline(story, line);) {
    // The number starts after the five characters of the prefix, and stol stops at the first
    // character that is not a digit.
    if (line.starts_with("line ")) lines.push_back(std::stol(line.substr(5)));
  }
  // Must end the test on a mismatch, since the loop below indexes lines by step.
  ASSERT_EQ(steps.size(), lines.size());

  std::map<std::string, std::uint64_t> kinds;
  std::uint64_t carried_out = 0;
  std::uint64_t examined = 0;
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    EXPECT_EQ(step.at("command").get<std::uint64_t>(), i + 1);
    EXPECT_EQ(step.at("line").get<long>(), lines[i]) << step;
    // A skipped command, such as a resize of an entry that does not exist, still has a step but is
    // left out of the metric. A failed one is counted.
    if (step.at("result").at("outcome") != "skipped") ++carried_out;
    for (const json& d : step.at("decisions")) {
      ++kinds[d.at("kind").get<std::string>()];
      if (d.contains("examined")) examined += d.at("examined").get<std::uint64_t>();
      // The highest break is kept, not the last, because a trim or a later, lower grow may follow
      // the peak.
      if (d.at("kind") == "grow") peak = std::max(peak, d.at("break").get<std::uint64_t>());
    }
  }
  EXPECT_EQ(carried_out, stats.at("commands"));
  for (const char* kind : {"grow", "reuse", "split", "merge", "trim", "move", "stay", "fail"}) {
    // Indexing the map adds a zero for a kind that was not met, so a decision absent from the
    // steps must be 0 in the metrics as well.
    EXPECT_EQ(kinds[kind], stats.at(kind)) << kind;
  }
  EXPECT_EQ(examined, stats.at("free_blocks_examined"));
  EXPECT_EQ(peak, stats.at("heap_peak"));
  // A run without steps has no last one to take the final break from.
  if (!steps.empty()) {
    EXPECT_EQ(steps.back().at("break"), stats.at("heap_final"));
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, JsonViewTest, ::testing::ValuesIn(json_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each step of the script of every decision: its line, what it asked, its
// decisions (a fail with its reason) and its outcome.
TEST(JsonSteps, EveryDecisionStepByStep) {
  const json doc = parse(run_heapfit(
      "", {"--explain", "--json", "--heap-limit=2K", HEAPFIT_TEST_SCRIPTS "/views-decisions.hf"}));
  std::vector<std::string> got;
  for (const json& step : doc.at("steps")) {
    std::string s = std::to_string(step.at("line").get<long>()) + " " +
                    step.at("op").get<std::string>() + " " +
                    std::to_string(step.at("entry").get<std::int64_t>()) + " " +
                    std::to_string(step.at("size").get<std::int64_t>()) + ":";
    for (const json& d : step.at("decisions")) {
      s += ' ';
      s += d.at("kind").get<std::string>();
      if (d.contains("reason")) {
        s += '(';
        s += d.at("reason").get<std::string>();
        s += ')';
      }
    }
    s += " => ";
    s += step.at("result").at("outcome").get<std::string>();
    if (!step.at("result").at("block").is_null()) {
      s += ' ';
      s += std::to_string(step.at("result").at("block").get<std::uint64_t>());
      s += '/';
      s += std::to_string(step.at("result").at("size").get<std::uint64_t>());
    }
    got.push_back(s);
  }
  const std::vector<std::string> want = {
      "2 reserve 0 50: grow => done 0/50",
      "3 reserve 1 20: grow => done 82/20",
      "4 reserve 2 60: grow => done 134/60",
      "5 text 3 6: grow => done 226/6",
      "6 resize 0 500: grow move release => done 264/500",
      "7 resize 2 300: grow move release => done 796/300",
      "8 resize 1 110: grow move release merge merge => done 1128/110",
      "9 resize 1 120: reuse move release trim => done 0/130",
      "10 resize 2 400: grow move release => done 1128/400",
      "11 reserve 4 60: split => done 796/60",
      "12 reserve 5 0: fail(zero_bytes) => failed",
      "13 text 6 0: fail(zero_bytes) => failed",
      "14 resize 5 0: fail(zero_bytes) => failed",
      "15 resize 6 12: split => done 888/12",
      "16 resize 4 40: stay => done 796/60",
      "17 resize 99 5: => skipped",
      "18 reserve 7 5000: fail(no_room) => failed",
      "19 resize 0 3000: fail(no_room) => failed 264/500",
      "20 reserve 8 -3: fail(no_room) => failed",
      "21 resize 6 200: grow move release merge => done 1560/200",
      "22 text 9 4: split => done 888/4",
  };
  EXPECT_EQ(got, want);
}

// A split's fields are the numbers its sentence tells: the chosen block and
// its size before the split, the request, the rest and its size, in the
// order the text explanation gives the splits.
TEST(JsonSteps, SplitFieldsAreTheTextsNumbers) {
  const std::string script = generate_workload(workload_kind::churn, 'B', 400, 5);
  const run_result text = run_heapfit(script, {"--explain", "--no-picture"});
  const json doc = parse(run_heapfit(script, {"--explain", "--json"}));
  std::vector<std::string> told;
  std::istringstream lines(text.out);
  // The whole line must match; the part up to the colon, which varies, is skipped. Splitting 300
  // bytes at 796 for a request of 60 is told as "796 300 60 888 208", the same five numbers the
  // JSON loop collects, with the header's 32 bytes making up the difference.
  const std::regex split(
      R"(  the block at (\d+) \((\d+) bytes?\), [^:]*: split; (\d+) bytes? handed out, the rest )"
      R"(a free block at (\d+) \((\d+) bytes?\))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, split)) {
      told.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str() + " " +
                     m[5].str());
    }
  }
  std::vector<std::string> fields;
  for (const json& step : doc.at("steps")) {
    for (const json& d : step.at("decisions")) {
      if (d.at("kind") != "split") continue;
      fields.push_back(std::to_string(d.at("block").get<std::uint64_t>()) + " " +
                       std::to_string(d.at("block_size").get<std::uint64_t>()) + " " +
                       std::to_string(d.at("request").get<std::uint64_t>()) + " " +
                       std::to_string(d.at("rest").get<std::uint64_t>()) + " " +
                       std::to_string(d.at("rest_size").get<std::uint64_t>()));
    }
  }
  // Guards the comparison below: if the sentence were reworded the pattern would match nothing,
  // and two empty lists would be equal.
  EXPECT_GT(told.size(), 10u);
  EXPECT_EQ(fields, told);
}

// A merge's fields are the numbers its sentence tells, under either rule:
// the absorbed block and its size, the block that absorbs it and what it
// now records, and the header bytes that lie hidden (none under the whole
// rule).
TEST(JsonSteps, MergeFieldsAreTheTextsNumbers) {
  const std::string script = generate_workload(workload_kind::churn, 'F', 400, 5);
  // The fifth group tells the rules apart by its first character: a semicolon when the header lies
  // hidden, a comma when it is included. Absorbing 20 bytes into a block of 50 records 70 in the
  // first case and 102 in the second.
  const std::regex merge(
      R"(  merged the free block at (\d+) \((\d+) bytes?\) into the block at (\d+), which now )"
      R"(records (\d+) bytes?(; the absorbed header's 32 bytes lie hidden in its space|, the )"
      R"(absorbed header's 32 bytes included))");
  // The pattern accepts either wording, so the rule itself is checked through the hidden field,
  // which must be 32 or 0 to agree with the sentence.
  for (const char* rule : {"--merge=recorded", "--merge=whole"}) {
    const run_result text = run_heapfit(script, {rule, "--explain", "--no-picture"});
    const json doc = parse(run_heapfit(script, {rule, "--explain", "--json"}));
    std::vector<std::string> told;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, merge)) {
        const bool hidden = m[5].str().starts_with(";");
        told.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str() + " " +
                       (hidden ? "32" : "0"));
      }
    }
    std::vector<std::string> fields;
    for (const json& step : doc.at("steps")) {
      for (const json& d : step.at("decisions")) {
        if (d.at("kind") != "merge") continue;
        fields.push_back(std::to_string(d.at("absorbed").get<std::uint64_t>()) + " " +
                         std::to_string(d.at("absorbed_size").get<std::uint64_t>()) + " " +
                         std::to_string(d.at("block").get<std::uint64_t>()) + " " +
                         std::to_string(d.at("size").get<std::uint64_t>()) + " " +
                         std::to_string(d.at("hidden").get<std::uint64_t>()));
      }
    }
    EXPECT_GT(told.size(), 10u) << rule;
    EXPECT_EQ(fields, told) << rule;
  }
}

// A release step's JSON names the entry and no size: a release asks for no
// bytes.
TEST(JsonSteps, ReleaseStepHasNoSize) {
  const json doc = parse(
      run_heapfit("0 1 2 1\na 0 10\nf 0\n", {"--replay", "--policy=F", "--explain", "--json"}));
  const json& release = doc.at("steps").at(1);
  EXPECT_EQ(release.at("op"), "release");
  EXPECT_EQ(release.at("entry"), 0);
  // Asks whether the key exists at all, since a size of 0 would also be wrong here.
  EXPECT_FALSE(release.contains("size")) << release;
}

// Texts of every byte but the line end and the zero byte come back exactly,
// quotes and backslashes included, in the report and in the steps; the
// report's text ends at a zero byte, the step's holds the whole line.
TEST(JsonText, EveryByteComesBackExactly) {
  std::string low;
  std::string high;
  // Starts at 1 and leaves out the line end, because that would cut the script's line in two. The
  // zero byte has a text of its own below.
  for (int b = 1; b < 0x80; ++b) {
    if (b != '\n') low.push_back(static_cast<char>(b));
  }
  for (int b = 0x80; b < 0x100; ++b) high.push_back(static_cast<char>(b));
  // The third text holds a backslash followed by u0041, which must come back as those six
  // characters and not as the letter A. The last needs its length given, or the string would end
  // at the zero byte.
  const std::string texts[] = {low, high, "\"quoted\" \\ \\\\ \\u0041 \\\"",
                               std::string("ab\0cd", 5)};
  std::string script = "-2 F\n";
  for (const std::string& t : texts) script += "s" + t + "\n";
  const std::string path = temp_file("every-byte.hf", script);

  for (const std::vector<std::string>& views :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{"--explain", "--json"}}) {
    std::vector<std::string> args = views;
    args.push_back(path);
    const json doc = parse(run_heapfit("", args));
    const json& report = doc.at("report");
    ASSERT_EQ(report.size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      const std::string& t = texts[i];
      // With no zero byte find gives npos, and substr then takes the whole text; for the last text
      // only "ab" is expected.
      EXPECT_EQ(as_bytes(report[i].at("text")), t.substr(0, t.find('\0'))) << "text " << i;
    }
    // Only the document made with --explain has steps to compare.
    if (!doc.contains("steps")) continue;
    const json& steps = doc.at("steps");
    ASSERT_EQ(steps.size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      EXPECT_EQ(as_bytes(steps[i].at("text")), texts[i]) << "text " << i;
    }
  }
}

// The script and the report may each be given inline or as a path, told apart by a slash alone, so
// an inline one must not contain a slash.
struct policy_case {
  const char* name;
  std::string script;  // the script itself, or a path with a '/'
  std::string option;
  std::string policy;
  std::string report;    // the report itself, or a path with a '/'
  std::string err = "";  // standard error
};

void PrintTo(const policy_case& c, std::ostream* os) { *os << c.name; }

std::string text_or_file(const std::string& s) {
  if (s.find('/') == std::string::npos) return s;
  std::ifstream in(s, std::ios::binary);
  // A file that cannot be opened fails the test here but still returns an empty string, so a
  // mismatch of reports may follow it.
  EXPECT_TRUE(in) << "cannot read " << s;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// In HeaderCountStillRead a reserve uses up two of the header's count, so a count of 2 carries out
// the first request only and three requests would need the 6 the warning names.
const policy_case policy_cases[] = {
    {"LetterB", examples + "first-fit.hf", "--policy=B", "best", examples + "best-fit.report"},
    {"NameBest", examples + "first-fit.hf", "--policy=best", "best", examples + "best-fit.report"},
    {"LetterW", examples + "first-fit.hf", "--policy=W", "worst", examples + "worst-fit.report"},
    {"NameWorst", examples + "best-fit.hf", "--policy=worst", "worst",
     examples + "worst-fit.report"},
    {"LetterF", examples + "worst-fit.hf", "--policy=F", "first", examples + "first-fit.report"},
    {"NameFirst", examples + "best-fit.hf", "--policy=first", "first",
     examples + "first-fit.report"},
    // The header's count still ends the run after its passes.
    {"HeaderCountStillRead", "2 W\nr 10\nr 20\nr 30\n", "--policy=F", "first", "0 10\n",
     "heapfit: -:3: warning: the command count is used up; the script from here on is not read "
     "(a count of 6 reads the whole script)\n"},
    // A letter that chooses nothing is overridden, with no warning.
    {"UnknownLetterOverridden", "4 q\nr 10\nr 20\n", "--policy=B", "best", "0 10\n0 20\n"},
};

class JsonPolicyTest : public ::testing::TestWithParam<policy_case> {};

TEST_P(JsonPolicyTest, OverridesTheLetter) {
  const policy_case& c = GetParam();
  const bool is_path = c.script.find('/') != std::string::npos;
  // An inline script goes in on standard input, which the messages call "-"; a path is passed as
  // an argument and standard input is left empty.
  const run_result r = is_path ? run_heapfit("", {c.option, "--json", c.script})
                               : run_heapfit(c.script, {c.option, "--json"});
  const json doc = parse(r);
  EXPECT_EQ(doc.at("stats").at("policy"), c.policy);
  EXPECT_EQ(as_text_report(doc.at("report")), text_or_file(c.report));
  // Compared whole, so a case that gives no err also asserts that the override causes no warning.
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, JsonPolicyTest, ::testing::ValuesIn(policy_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A policy given outright is the run's even when the header cannot be read
// and nothing runs: the JSON once said "none".
TEST(JsonPolicy, NamedWhenTheHeaderDoesNotParse) {
  // The count is not a number, so the header is refused and the option is the only source for the
  // policy's name.
  const json script = parse(run_heapfit("x F\n", {"--json", "--policy=B"}));
  EXPECT_EQ(script.at("stats").at("policy"), "best");
  const json compared = parse(run_heapfit("", {"--replay", "--compare", "--json", "/dev/null"}));
  // The runs of a comparison are expected in the fixed order first, best, worst, even with an
  // empty input.
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(compared.at("runs").at(r).at("stats").at("policy"),
              std::vector<std::string>({"first", "best", "worst"})[r]);
  }
}

}  // namespace

#endif
