// --html and --svg through the real binary: standard output stays the plain
// run's, the files land where asked (or the run says why not, exits 2 and
// still prints everything), the page stands alone, and what a script says
// reaches the page only as data, never as markup. What the page shows is
// checked by replaying its data (tests/page) and in a browser (tests/browser).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "views/page_codes.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string churn = "14 F\nr 100\nr 1\nr 60\nr 1\nf 0 200\nf 2 200\nr 20\n";

// The scripts of the examples, and one whose texts hold markup.
const std::string markup =
    "7 B\ns <script>alert(1)</script>\ns </svg><img src=x onerror=alert(2)>\n"
    "s \"quoted\" & 'single'\nr 40\nf 0 1\n";

TEST(HtmlPage, StandardOutputIsThePlainRunsWhateverFilesAreWritten) {
  const std::string dir = temp_dir("html-out");
  const std::vector<std::vector<std::string>> table = {
      {}, {"--stats"}, {"--explain"}, {"--json"}, {"--map"}, {"--compare"}, {"--compare", "--json"},
  };
  for (const std::string& script : {churn, markup}) {
    for (const auto& view : table) {
      const run_result plain = run_heapfit(script, view);
      std::vector<std::string> args = view;
      args.push_back("--html=" + dir + "/page.html");
      const bool compare = !view.empty() && view[0] == "--compare";
      if (!compare) args.push_back("--svg=" + dir + "/picture.svg");
      const run_result with_files = run_heapfit(script, args);
      SCOPED_TRACE(args.back());
      EXPECT_EQ(with_files.out, plain.out);
      EXPECT_EQ(with_files.status, plain.status);
      EXPECT_EQ(with_files.err, plain.err);
      const std::string page = read_file(dir + "/page.html");
      EXPECT_NE(page.find("<!DOCTYPE html>"), std::string::npos);
      EXPECT_TRUE(page.ends_with("</html>\n"));
      // One run's data, or three.
      const std::regex run_data("class=\"hf-run\" data-run=\"(\\d)\"");
      const auto runs = std::distance(std::sregex_iterator(page.begin(), page.end(), run_data),
                                      std::sregex_iterator());
      EXPECT_EQ(runs, compare ? 3 : 1);
      if (!compare) {
        EXPECT_NE(read_file(dir + "/picture.svg").find("<svg"), std::string::npos);
      }
    }
  }
}

// The page kept its free blocks by size in a tree whose node pool handed out
// three times the nodes a chunk held, so a heap with more distinct free sizes
// at once than a chunk's nodes (455) wrote past it; a replayed trace crashed,
// and AddressSanitizer names the write. Two thousand holes of as many sizes,
// each between two blocks in use, under each policy.
TEST(HtmlPage, ThousandsOfDistinctFreeSizesNoLongerOverrunThePagesMemory) {
  const int holes = 2000;
  std::string body;
  for (int k = 1; k <= holes; ++k) body += "r " + std::to_string(k) + "\nr 1\n";
  for (int k = 1; k <= holes; ++k) {
    body += "f " + std::to_string(2 * k - 2) + " " + std::to_string(holes + 1) + "\n";
  }
  const std::string page_path = temp_dir("html-sizes") + "/page.html";
  for (const char* policy : {"F", "B", "W"}) {
    SCOPED_TRACE(policy);
    // Every command is a reserve or resize: twice their number reads it all.
    const std::string script = std::to_string(6 * holes) + " " + policy + "\n" + body;
    const run_result run = run_heapfit(script, {"--html=" + page_path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string page = read_file(page_path);
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_NE(page.find("\"free_blocks_final\":" + std::to_string(holes) + ","), std::string::npos);
  }
}

TEST(HtmlPage, TextOfTheScriptNeverBecomesMarkup) {
  // The texts travel in base64; the script's name is escaped where it shows.
  const std::string dir = temp_dir("html-markup");
  const std::string script = temp_file("a<script>alert(3)<&'\".hf", markup);
  const run_result r = run_heapfit("", {"--html=" + dir + "/page.html", script});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_file(dir + "/page.html");
  for (const char* raw :
       {"alert(1)", "alert(2)", "<script>alert(3)", "onerror", "</svg>", "\"quoted\""}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("a&lt;script&gt;alert(3)&lt;&amp;&#39;&quot;.hf"), std::string::npos);
  // Nothing is fetched: no source or link attribute, and a policy that
  // forbids every fetch.
  for (const std::regex& fetch :
       {std::regex("\\ssrc\\s*="), std::regex("\\shref\\s*="),
        std::regex("url\\(\\s*['\"]?(https?:|//)"), std::regex("@import")}) {
    EXPECT_FALSE(std::regex_search(page, fetch));
  }
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
}

TEST(HtmlPage, AFileThatCannotBeWrittenIsExitTwoWithStandardOutputWhole) {
  const std::string dir = temp_dir("html-fail");
  const std::vector<std::vector<std::string>> table = {
      {"--html=" + dir + "/no/such/dir/page.html"},
      {"--svg=" + dir + "/no/such/dir/picture.svg"},
      {"--html=" + dir},  // a directory
      {"--html=/dev/full"},
      {"--svg=/dev/full"},
      {"--compare", "--html=/dev/full"},
      {"--compare", "--html=" + dir + "/no/page.html"},
  };
  for (const auto& args : table) {
    SCOPED_TRACE(args.back());
    const run_result r = run_heapfit(churn, args);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> without_file(args.begin(), args.end() - 1);
    EXPECT_EQ(r.out, run_heapfit(churn, without_file).out);
    const std::string& path = args.back().substr(args.back().find('=') + 1);
    EXPECT_NE(r.err.find("heapfit: " + path + ": "), std::string::npos) << r.err;
  }
}

// A view's file that is the script, or the other view's file, by whatever
// path, once emptied the script before it was read (the run then said the
// script was empty and left a page in its place). Now it is a usage error and
// no file changes.
TEST(HtmlPage, AViewsFileThatIsTheScriptOrTheOtherViewsIsRefusedAndLeftWhole) {
  const std::string dir = temp_dir("html-same");
  const std::string script = temp_file("same-script.hf", churn);
  const std::string page = dir + "/page.html";
  const std::string spelt_again = dir + "/./page.html";
  // The arguments, the file standard input comes from (none: empty), and
  // what the refusal says.
  struct refusal {
    std::vector<std::string> args;
    std::string stdin_path;
    std::string message;
  };
  const std::vector<refusal> table = {
      {{"--html=" + script, script}, "", "--html cannot write the script it reads"},
      {{"--svg=" + script, script}, "", "--svg cannot write the script it reads"},
      {{"--compare", "--html=" + script, script}, "", "--html cannot write the script it reads"},
      {{"--html=" + script}, script, "--html cannot write the script it reads"},
      {{"--html=" + page, "--svg=" + spelt_again, script}, "", "cannot write the same file"},
  };
  for (const auto& [args, stdin_path, message] : table) {
    SCOPED_TRACE(args.front());
    std::ofstream(page) << "kept";
    run_options options;
    options.args = args;
    options.stdin_path = stdin_path;
    const run_result r = run_heapfit("", options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(script), churn);
    EXPECT_EQ(read_file(page), "kept");
  }
  // A file the run may write is emptied first, however long it was.
  std::ofstream(page) << std::string(1 << 20, 'x');
  ASSERT_EQ(run_heapfit(churn, {"--html=" + page}).status, 0);
  EXPECT_TRUE(read_file(page).ends_with("</html>\n"));
  EXPECT_EQ(read_file(page).find(std::string(101, 'x')), std::string::npos);
}

// A page past the threshold is still written whole, and one line on standard
// error gives its size and the way to a smaller page; the status and
// standard output stay the run's. HEAPFIT_PAGE_WARNING_BYTES lowers the
// threshold (200,000,000 bytes) so that a small page crosses it.
TEST(HtmlPage, APagePastTheThresholdIsWrittenWithOneWarningLine) {
  const std::string dir = temp_dir("html-warning");
  // A script that fails a request, so its status is 1 with or without the page.
  const std::string failing = "16 F\n" + churn.substr(churn.find('\n') + 1) + "r -1\n";
  for (const bool compare : {false, true}) {
    SCOPED_TRACE(compare ? "--compare" : "one run");
    std::vector<std::string> view;
    if (compare) view.push_back("--compare");
    const run_result plain = run_heapfit(failing, view);
    std::vector<std::string> args = view;
    args.push_back("--html=" + dir + "/page.html");
    const run_result quiet = run_heapfit(failing, args);
    EXPECT_EQ(quiet.err, plain.err);
    const std::uint64_t size = read_file(dir + "/page.html").size();
    for (const std::uint64_t threshold : {size - 1, size}) {
      run_options options;
      options.args = args;
      options.environment = {"HEAPFIT_PAGE_WARNING_BYTES=" + std::to_string(threshold)};
      const run_result r = run_heapfit(failing, options);
      EXPECT_EQ(r.status, plain.status);
      EXPECT_EQ(r.out, plain.out);
      const std::string warning = "heapfit: warning: " + dir + "/page.html is a page of " +
                                  std::to_string(size) + " bytes, more than " +
                                  std::to_string(threshold) +
                                  "; --html-steps=FIRST-LAST makes a smaller one that holds "
                                  "those steps in full\n";
      // The warning line, once, beside the run's own diagnostics.
      std::string rest = r.err;
      const std::size_t at = rest.find(warning);
      if (threshold < size) {
        ASSERT_NE(at, std::string::npos) << r.err;
        rest.erase(at, warning.size());
      }
      EXPECT_EQ(rest, plain.err);
      EXPECT_EQ(read_file(dir + "/page.html").size(), size);
    }
  }
}

// --html-steps: the page says which steps it holds, and holds them; a window
// past the run's end holds none. What the steps show is checked by
// replaying the page (tests/page).
TEST(HtmlPage, AWindowOfStepsIsWhatThePageHolds) {
  const std::string page_path = temp_dir("html-window") + "/page.html";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"2-4", "\"first\":2,\"last\":4"},
      {"3-1000", "\"first\":3,\"last\":7"},
      {"9-12", "\"first\":8,\"last\":7"},
  };
  for (const auto& [steps, held] : table) {
    const run_result r = run_heapfit(churn, {"--html=" + page_path, "--html-steps=" + steps});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(page_path).find(held), std::string::npos) << steps;
  }
  // Without a window, every step.
  ASSERT_EQ(run_heapfit(churn, {"--html=" + page_path}).status, 0);
  EXPECT_NE(read_file(page_path).find("\"first\":1,\"last\":7"), std::string::npos);
}

// The page's script decodes the stream with constants the build writes from
// views/page_codes.h. Each code is read back from a written page as the
// script holds it, against the value html_page.cpp writes; and every code
// the script names must be one it holds, so a misspelt or dropped code is
// caught here rather than as undefined in a browser.
TEST(HtmlPage, TheScriptsStreamCodesAreTheHeadersCodes) {
  using namespace page_stream;
  const std::string dir = temp_dir("html-codes");
  const run_result run = run_heapfit(churn, {"--html=" + dir + "/page.html"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = read_file(dir + "/page.html");
  std::map<std::string, std::map<std::string, long>> held;
  const std::regex object("const ([A-Z]+) = Object\\.freeze\\(\\{([^}]*)\\}\\);");
  const std::regex field("([A-Za-z]+): (0x[0-9a-f]+|[0-9]+)");
  for (auto o = std::sregex_iterator(page.begin(), page.end(), object); o != std::sregex_iterator();
       ++o) {
    const std::string body = (*o)[2];
    for (auto f = std::sregex_iterator(body.begin(), body.end(), field);
         f != std::sregex_iterator(); ++f) {
      held[(*o)[1]][(*f)[1]] = std::stol((*f)[2], nullptr, 0);
    }
  }
  struct code {
    const char* object;
    const char* field;
    unsigned value;
  };
  const code codes[] = {
      {"K", "endOfStep", end_of_step},
      {"K", "grow", k_grow},
      {"K", "reuse", k_reuse},
      {"K", "split", k_split},
      {"K", "release", k_release},
      {"K", "merge", k_merge},
      {"K", "trim", k_trim},
      {"K", "fail", k_fail},
      {"K", "stay", k_stay},
      {"K", "move", k_move},
      {"K", "endWithText", end_with_text},
      {"K", "endWithMovedText", end_with_moved_text},
      {"K", "shrinkInPlace", k_shrink_in_place},
      {"K", "growInPlace", k_grow_in_place},
      {"K", "growInPlaceAbsorbing", k_grow_in_place_absorbing},
      {"K", "mapped", k_mapped},
      {"MAPPED", "map", m_map},
      {"MAPPED", "unmap", m_unmap},
      {"MAPPED", "stay", m_stay},
      {"MAPPED", "moveFrom", m_move_from},
      {"MAPPED", "coalescePass", x_coalesce_pass},
      {"LAYOUT", "kindMask", kind_mask},
      {"LAYOUT", "highShift", high_shift},
      {"LAYOUT", "endingShift", ending_shift},
      {"F", "request", f_request},
      {"F", "examined", f_examined},
      {"F", "thenReleased", f_then_released},
      {"F", "newText", f_new_text},
      {"COMMAND", "opMask", c_op_mask},
      {"COMMAND", "traced", c_traced},
      {"COMMAND", "nextLine", c_next_line},
  };
  for (const code& c : codes) {
    SCOPED_TRACE(std::string(c.object) + "." + c.field);
    ASSERT_TRUE(held[c.object].contains(c.field));
    EXPECT_EQ(held[c.object][c.field], c.value);
  }
  std::string endings = "const ENDINGS = Object.freeze([null";
  for (const stream_kind ending : step_endings) endings += ", " + std::to_string(unsigned{ending});
  EXPECT_NE(page.find(endings + "]);"), std::string::npos) << endings;
  const std::regex use("\\b(K|MAPPED|LAYOUT|F|COMMAND)\\.([A-Za-z]+)");
  for (auto u = std::sregex_iterator(page.begin(), page.end(), use); u != std::sregex_iterator();
       ++u) {
    EXPECT_TRUE(held[(*u)[1]].contains((*u)[2]))
        << "the script names " << (*u)[0] << ", which it does not hold";
  }
}

TEST(HtmlPage, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"--html="}, "'--html' needs a file name"},
      {{"--svg="}, "'--svg' needs a file name"},
      {{"--html"}, "requires an argument"},
      {{"--compare", "--svg=x.svg"}, "--svg draws one run"},
      {{"--html=same", "--svg=same"}, "cannot write the same file"},
      {{"--recount", "--html=x.html"}, "--recount prints the script only"},
      {{"--html-steps=1-5"}, "--html-steps chooses the steps of a page: it needs --html"},
      {{"--html=x.html", "--html-steps=0-5"}, "invalid steps '0-5' for --html-steps"},
      {{"--html=x.html", "--html-steps=6-5"}, "invalid steps '6-5'"},
      {{"--html=x.html", "--html-steps=5"}, "invalid steps '5'"},
      {{"--html=x.html", "--html-steps=1-x"}, "invalid steps '1-x'"},
      {{"--html=x.html", "--html-steps=1-99999999999999999999"}, "invalid steps"},
  };
  for (const auto& [args, message] : table) {
    const run_result r = run_heapfit(churn, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
