// --replay --compare --system through the real binary: the system run's
// footprint on traces whose footprint the C library's allocator makes known,
// its column and JSON entry beside the three policies, and a system run that
// fails leaving the three columns whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"

// A sanitizer build of the tests goes with one of heapfit, which is then
// dynamically linked.
#if defined(__SANITIZE_ADDRESS__)
#define SYSTEM_TEST_DYNAMIC_HEAPFIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYSTEM_TEST_DYNAMIC_HEAPFIT 1
#endif
#endif

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define SYSTEM_TEST_HAS_JSON 1
#endif

namespace {

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A table row's words, without the mark of a row where the policies differ.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line.rfind("* ", 0) == 0 ? line.substr(2) : line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool is_metric_row(const std::string& line) {
  return !line.empty() && line.rfind("* marks", 0) != 0;
}

// A trace of the operations given, its header counting them.
std::string trace_of(std::uint64_t ids, const std::vector<std::string>& ops) {
  std::string trace = "0 " + std::to_string(ids) + " " + std::to_string(ops.size()) + " 1\n";
  for (const std::string& op : ops) trace += op + "\n";
  return trace;
}

run_result compare_system(const std::string& trace, std::vector<std::string> environment = {},
                          std::vector<std::string> more_args = {},
                          const std::string& binary = HEAPFIT_BINARY) {
  run_options options;
  options.args = {"--replay", "--compare", "--system"};
  options.args.insert(options.args.end(), more_args.begin(), more_args.end());
  options.environment = std::move(environment);
  return run_program(binary, trace, options);
}

// The system column's value of `metric` in a text table, "" when blank:
// what its row holds past the policies' columns (the allocator's name may
// hold spaces).
std::string system_value(const std::string& table, const std::string& metric) {
  const std::vector<std::string> lines = lines_of(table);
  const std::size_t policies_end = lines.empty() ? 0 : lines[0].find("worst") + 5;
  for (const std::string& line : lines) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty() || words[0] != metric) continue;
    if (line.size() <= policies_end) return "";
    const std::string rest = line.substr(policies_end);
    const std::size_t begin = rest.find_first_not_of(' ');
    return begin == std::string::npos ? "" : rest.substr(begin);
  }
  ADD_FAILURE() << "no row " << metric << " in\n" << table;
  return "";
}

std::uint64_t footprint_of(const run_result& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stoull(system_value(r.out, "footprint_peak"));
}

// The figures below are what the C library's allocator does; under another
// (LD_PRELOAD set around the tests) they are not known.
bool c_library_allocator(const run_result& r) {
  return system_value(r.out, "allocator") == "libc.so.6";
}

struct footprint_case {
  const char* name;
  std::vector<std::string> ops;
  std::uint64_t low;  // the footprint lies in [low, high]
  std::uint64_t high;
};

// Requests of 1 MiB and more are mmapped chunks of their own: the request
// and the chunk's header, rounded to a page, and the few hundred free bytes
// the heap held at the start. The footprint is the most held
// at once, so a block freed before the next is allocated does not add up,
// and a resize by mremap holds only the new size.
TEST(SystemRun, FootprintOfMappedChunksIsTheirPages) {
  const std::vector<footprint_case> cases = {
      {"one block of 1 MiB", {"a 0 1048576"}, mib, mib + 2 * page},
      {"two at once", {"a 0 1048576", "a 1 1048576"}, 2 * mib, 2 * mib + 3 * page},
      {"the first freed before the second",
       {"a 0 1048576", "f 0", "a 1 2097152"},
       2 * mib,
       2 * mib + 2 * page},
      {"a freed block's pages given back, then small blocks",
       {"a 0 1048576", "f 0", "a 1 60000", "a 2 60000", "a 3 60000", "a 4 60000"},
       mib,
       mib + 2 * page},
      {"a resize that grows", {"a 0 1048576", "r 0 4194304"}, 4 * mib, 4 * mib + 2 * page},
      {"a resize that shrinks, then another block",
       {"a 0 4194304", "r 0 1048576", "a 1 2097152"},
       4 * mib,
       4 * mib + 2 * page},
  };
  for (const footprint_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = compare_system(trace_of(5, c.ops));
    if (!c_library_allocator(r)) GTEST_SKIP() << "malloc is not the C library's here";
    const std::uint64_t footprint = footprint_of(r);
    EXPECT_GE(footprint, c.low);
    EXPECT_LE(footprint, c.high);
  }
}

// Small requests come from the data segment, each a chunk of the request and
// 8 bytes of header rounded to 16. With no top pad the segment grows by the
// pages the chunks need, so a thousand more blocks of 1000 bytes add their
// 1,008,000 bytes within a page; the free space the allocator held at the
// start is used first and not counted.
TEST(SystemRun, FootprintOfSmallBlocksIsTheDataSegmentsGrowth) {
  const auto blocks = [](int n) {
    std::vector<std::string> ops;
    for (int i = 0; i < n; ++i) ops.push_back("a " + std::to_string(i) + " 1000");
    for (int i = 0; i < n; ++i) ops.push_back("f " + std::to_string(i));
    return trace_of(static_cast<std::uint64_t>(n), ops);
  };
  const std::vector<std::string> no_top_pad = {"MALLOC_TOP_PAD_=0"};
  const run_result one = compare_system(blocks(1000), no_top_pad);
  if (!c_library_allocator(one)) GTEST_SKIP() << "malloc is not the C library's here";
  const run_result two = compare_system(blocks(2000), no_top_pad);
  const std::uint64_t chunks = 1000 * 1008;
  const std::uint64_t footprint_one = footprint_of(one);
  EXPECT_LE(footprint_one, chunks + page);
  EXPECT_GE(footprint_one, chunks - 128 * 1024);
  const std::uint64_t added = footprint_of(two) - footprint_one;
  EXPECT_GE(added, chunks - page);
  EXPECT_LE(added, chunks + page);
  EXPECT_EQ(system_value(two.out, "live_peak"), "2000000");
  EXPECT_EQ(system_value(two.out, "live_final"), "0");
  EXPECT_EQ(system_value(two.out, "commands"), "4000");
}

// The policies' columns are those of the comparison without --system; the
// system run shares only the rows it measures, and its live bytes are the
// policies' (the same operations, read the same way).
TEST(SystemRun, ColumnBesideTheThreeWhole) {
  const std::string trace =
      trace_of(4, {"a 0 100", "a 1 5000", "r 0 300", "f 1", "a 2 0", "r 3 70", "f -1", "f 0"});
  run_options plain_options;
  plain_options.args = {"--replay", "--compare"};
  const run_result plain = run_heapfit(trace, plain_options);
  const run_result with = compare_system(trace);
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.err, plain.err);
  const std::vector<std::string> plain_lines = lines_of(plain.out);
  const std::vector<std::string> with_lines = lines_of(with.out);
  ASSERT_GT(with_lines.size(), plain_lines.size());
  EXPECT_EQ(with_lines[0], plain_lines[0] + "      system");
  std::size_t k = 1;
  for (; k < plain_lines.size() && is_metric_row(plain_lines[k]); ++k) {
    const std::vector<std::string> words = words_of(with_lines[k]);
    const std::string name = words.at(0);
    const bool shared = name == "commands" || name == "fail" || name == "live_peak" ||
                        name == "live_final" || name == "utilization";
    EXPECT_EQ(words.size(), shared ? 5u : 4u) << with_lines[k];
    EXPECT_EQ(with_lines[k].substr(0, plain_lines[k].size()), plain_lines[k]);
    if (name == "live_peak" || name == "live_final" || name == "commands") {
      EXPECT_EQ(words[4], words[1]) << name;
    }
  }
  // The system run's own rows, then the rest as it was.
  constexpr const char* own_rows[] = {"allocator", "footprint_peak", "resident_peak", "seconds"};
  for (const char* own : own_rows) {
    ASSERT_LT(k, with_lines.size());
    EXPECT_EQ(words_of(with_lines[k]).at(0), own);
    if (c_library_allocator(with)) {
      EXPECT_EQ(words_of(with_lines[k]).size(), 2u);
    }
    ++k;
  }
  const auto own_count = static_cast<std::ptrdiff_t>(std::size(own_rows));
  EXPECT_EQ(
      std::vector<std::string>(with_lines.begin() + static_cast<std::ptrdiff_t>(k),
                               with_lines.end()),
      std::vector<std::string>(plain_lines.begin() + static_cast<std::ptrdiff_t>(k) - own_count,
                               plain_lines.end()));
}

// The system run keeps ids as the policies' runs do: a sparse trace, its few
// ids near 2^32, is replayed, not refused for want of a table of its largest
// id; and its figures are the policies'.
TEST(SystemRun, ReplaysTheIdsThePoliciesDo) {
  struct ids_case {
    const char* name;
    std::string trace;
  };
  const std::vector<ids_case> cases = {
      {"sparse ids", "0 4000000000 3 1\na 3999999999 10\na 1999999999 20\na 2999999999 30\n"},
      {"dense ids, then sparse ones, then the dense again",
       trace_of(4000000000, {"a 0 100", "a 1 200", "a 3999999999 300", "f 0", "r 3999999999 50",
                             "a 70000 7", "f 1", "a 0 40", "f 3999999999", "a 3999999999 9"})},
  };
  for (const ids_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = compare_system(c.trace);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* metric : {"commands", "fail", "live_peak", "live_final"}) {
      const std::vector<std::string> words = [&] {
        for (const std::string& line : lines_of(r.out)) {
          std::vector<std::string> w = words_of(line);
          if (!w.empty() && w[0] == metric) return w;
        }
        return std::vector<std::string>{};
      }();
      ASSERT_EQ(words.size(), 5u) << metric << "\n" << r.out;
      EXPECT_EQ(words[4], words[1]) << metric;
    }
  }
}

// A system run that cannot be had is said with its cause; the policies'
// columns are printed whole, the system column left blank, and the status is
// the failed run's.
TEST(SystemRun, FailureLeavesTheThreeColumnsWhole) {
  const std::string trace = trace_of(2, {"a 0 100", "a 1 200", "f 0"});
  run_options plain_options;
  plain_options.args = {"--replay", "--compare"};
  const run_result plain = run_heapfit(trace, plain_options);
  ASSERT_EQ(plain.status, 0) << plain.err;

  // heapfit alone in a directory, its helper not beside it.
  const std::filesystem::path alone = std::filesystem::path(temp_dir("alone")) / "heapfit";
  std::filesystem::copy_file(HEAPFIT_BINARY, alone);
  struct failure {
    const char* name;
    run_result result;
    std::string cause;
  };
  const std::vector<failure> failures = {
      {"a preloaded library that is missing",
       compare_system(trace, {"LD_PRELOAD=libheapfit-no-such-allocator.so"}),
       "LD_PRELOAD names libheapfit-no-such-allocator.so, which is not loaded"},
      {"no helper", compare_system(trace, {}, {}, alone.string()),
       "heapfit-system-replay: No such file or directory"},
      // The loader's line and the helper's quote the name: escaped, as
      // every diagnostic is.
      {"a preloaded library whose name holds control bytes",
       compare_system(trace, {"LD_PRELOAD=/x/\x1b[31mR\a.so"}),
       "LD_PRELOAD names /x/\\x1b[31mR\\x07.so, which is not loaded"},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.result.status, 2);
    EXPECT_NE(f.result.err.find(f.cause), std::string::npos) << f.result.err;
    std::string said = f.result.err;
#ifdef SYSTEM_TEST_DYNAMIC_HEAPFIT
    // heapfit's own loader speaks before heapfit runs.
    if (said.rfind("ERROR: ld.so: ", 0) == 0) said.erase(0, said.find('\n') + 1);
#endif
    for (const char c : said) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "a raw byte " << int{byte};
    }
    EXPECT_NE(f.result.err.find("heapfit: the system run "), std::string::npos) << f.result.err;
    const std::vector<std::string> plain_lines = lines_of(plain.out);
    const std::vector<std::string> lines = lines_of(f.result.out);
    ASSERT_EQ(lines.size(), plain_lines.size()) << f.result.out;
    EXPECT_EQ(lines[0], plain_lines[0] + "      system");
    for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k], plain_lines[k]);
  }
}

#ifdef SYSTEM_TEST_HAS_JSON

// The fourth run has every key of the policies' stats, null where it has no
// figure, and its own after them; a failed one has null stats.
TEST(SystemRun, JsonFourthRun) {
  const std::string trace = trace_of(3, {"a 0 1048576", "a 1 10", "r 1 20", "f 0", "a 2 30"});
  const run_result r = compare_system(trace, {}, {"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.at("runs").size(), 4u);
  const nlohmann::json& first = doc["runs"][0];
  const nlohmann::json& system = doc["runs"][3];
  EXPECT_EQ(system.at("policy"), "system");
  EXPECT_TRUE(system.at("report").is_null());
  const nlohmann::json& stats = system.at("stats");
  EXPECT_EQ(stats.at("policy"), "system");
  // The policies' shape: the same keys, the model null (the merge rule and
  // the alignment are settings of their heap), then the system run's own.
  for (const auto& [key, value] : first.items()) EXPECT_TRUE(system.contains(key)) << key;
  EXPECT_EQ(system.size(), first.size());
  EXPECT_TRUE(system.at("model").is_null());
  for (const auto& [key, value] : stats.items()) {
    const bool own =
        key == "allocator" || key == "footprint_peak" || key == "resident_peak" || key == "seconds";
    EXPECT_TRUE(own || first.at("stats").contains(key)) << key;
  }
  EXPECT_EQ(stats.size(), first.at("stats").size() + 4);
  // The 1 MiB block was written whole: it is resident.
  EXPECT_GE(stats.at("resident_peak").get<double>(), static_cast<double>(mib));
  for (const auto& [key, value] : first.at("stats").items()) {
    ASSERT_TRUE(stats.contains(key)) << key;
    const bool measured = key == "commands" || key == "fail" || key == "live_peak" ||
                          key == "live_final" || key == "utilization" || key == "policy";
    EXPECT_EQ(stats[key].is_null(), !measured) << key;
  }
  for (const char* key : {"commands", "live_peak", "live_final"}) {
    EXPECT_EQ(stats.at(key), first["stats"].at(key)) << key;
  }
  EXPECT_TRUE(stats.at("allocator").is_string());
  EXPECT_GE(stats.at("seconds").get<double>(), 0.0);
  const double live = stats.at("live_peak").get<double>();
  const double footprint = stats.at("footprint_peak").get<double>();
  EXPECT_GE(footprint, static_cast<double>(mib));
  EXPECT_DOUBLE_EQ(stats.at("utilization").get<double>(), live / footprint);
  // The first difference is the three policies' alone.
  EXPECT_EQ(
      doc.at("first_difference").is_null() || doc["first_difference"].at("choices").size() == 3u,
      true);

  const run_result failed =
      compare_system(trace, {"LD_PRELOAD=libheapfit-no-such-allocator.so"}, {"--json"});
  EXPECT_EQ(failed.status, 2);
  const nlohmann::json failed_doc = nlohmann::json::parse(failed.out);
  ASSERT_EQ(failed_doc.at("runs").size(), 4u);
  EXPECT_TRUE(failed_doc["runs"][3].at("stats").is_null());
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(failed_doc["runs"][r], doc["runs"][r]);
}

#else

TEST(SystemRun, JsonFourthRun) {
  GTEST_SKIP() << "no JSON parser: install nlohmann-json3-dev to read --compare --json back";
}

#endif

// What the allocator row of a preloaded allocator adds: its footprint is
// the address space it mapped, not memory it holds.
constexpr const char* address_space = " (footprint: address space)";

// A preloaded allocator's mappings are seen through the helper's own mmap:
// 64 MiB held at once is at least 64 MiB mapped, whatever the allocator
// rounds it to. Skipped where the allocator is not installed.
TEST(SystemRun, PreloadedAllocatorsMappingsAreCounted) {
  const std::string trace = trace_of(1, {"a 0 67108864"});
  for (const char* library : {"libjemalloc.so.2", "libtcmalloc_minimal.so.4"}) {
    SCOPED_TRACE(library);
    const run_result r = compare_system(trace, {std::string("LD_PRELOAD=") + library});
    if (r.status == 2 && r.err.find("is not loaded") != std::string::npos) continue;
    // A sanitizer build of heapfit is dynamically linked and refuses to run
    // with another allocator preloaded before its runtime.
    if (r.err.find("ASan runtime does not come first") != std::string::npos) {
      GTEST_SKIP() << "heapfit is built with the sanitizers: nothing can be preloaded into it";
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(system_value(r.out, "allocator"), std::string(library) + address_space);
    const std::uint64_t footprint = footprint_of(r);
    EXPECT_GE(footprint, 64 * mib);
    EXPECT_LE(footprint, 2 * 64 * mib);
  }
}

}  // namespace

namespace {

// The small blocks of a trace once came from free memory the heap held
// before the replay and were not counted, so sort's 9 MiB buffer and its
// lines made a footprint below the live bytes (a utilization of 1.0017).
TEST(SystemRun, FootprintIsNeverBelowTheLiveBytes) {
  std::ifstream in(std::string(HEAPFIT_EXAMPLES) + "/traces/sort-5000-lines.hft", std::ios::binary);
  std::stringstream trace;
  trace << in.rdbuf();
  const run_result r = compare_system(trace.str());
  if (!c_library_allocator(r)) GTEST_SKIP() << "malloc is not the C library's here";
  EXPECT_GE(footprint_of(r), std::stoull(system_value(r.out, "live_peak")));
}

}  // namespace

namespace {

std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system run ends with heapfit, whatever signal ends heapfit. The
// helper is stopped once found, so that only heapfit's death can end it;
// orphaned, it is this test's to reap.
TEST(SystemRun, EndsWithHeapfit) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Far longer than the test: 10 MB mapped, written and unmapped 100,000 times.
  std::string ops = "0 1 200000 1\n";
  for (int i = 0; i < 100000; ++i) ops += "a 0 10000000\nf 0\n";
  const std::string trace = temp_file("endless.hft", ops);
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t heapfit = fork();
    ASSERT_GE(heapfit, 0);
    if (heapfit == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(HEAPFIT_BINARY, HEAPFIT_BINARY, "--replay", "--compare", "--system", trace.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string children =
        "/proc/" + std::to_string(heapfit) + "/task/" + std::to_string(heapfit) + "/children";
    pid_t helper = -1;
    for (int tries = 0; tries < 6000 && helper < 0; ++tries) {
      std::istringstream pids(read_proc(children));
      for (pid_t pid = 0; helper < 0 && pids >> pid;) {
        // The name the kernel keeps is cut to 15 bytes.
        if (read_proc("/proc/" + std::to_string(pid) + "/comm") == "heapfit-system-\n") {
          helper = pid;
        }
      }
      if (helper < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (helper > 0) kill(helper, SIGSTOP);
    kill(heapfit, sig);
    int status = 0;
    ASSERT_EQ(waitpid(heapfit, &status, 0), heapfit);
    ASSERT_GT(helper, 0) << "heapfit did not start its system run";
    bool ended = false;
    for (int tries = 0; tries < 4000 && !ended; ++tries) {
      ended = waitpid(helper, &status, WNOHANG) == helper;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended) << "the system run " << helper << " outlived heapfit";
    if (!ended) {
      kill(helper, SIGKILL);
      waitpid(helper, &status, 0);
    }
    // The three policies' runs, orphaned as well.
    for (int tries = 0; tries < 4000; ++tries) {
      const pid_t reaped = waitpid(-1, &status, WNOHANG);
      if (reaped < 0) break;  // none left
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace

namespace {

// The helper run by itself: its results, by name, and its exit status.
struct helper_result {
  int status = -1;
  std::string err;
  std::map<std::string, std::string> results;
};

helper_result replay_alone(const std::string& trace, const run_options& options) {
  const run_result r = run_program(HEAPFIT_SYSTEM_REPLAY_BINARY, trace, options);
  helper_result h{r.status, r.err, {}};
  for (const std::string& line : lines_of(r.out)) {
    std::istringstream in(line);
    std::string kind, name, value;
    if (in >> kind >> name >> value) h.results[name] = value;
  }
  return h;
}

// What the helper makes of a trace: the operations it carries out and
// skips, how many requests failed, the live bytes, and its exit status (0
// when all was carried out, 1 when an operation was skipped or a request
// failed, 2 when it could not replay). Where the allocator is the C
// library's, the free memory its heap held at the start counts, so the
// footprint is never below the live bytes, even for blocks that memory
// holds.
TEST(SystemReplay, CarriesOutWhatTheTraceAllows) {
  struct replay_case {
    const char* name;
    std::string trace;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::size_t address_space_limit;
    int status;
    std::map<std::string, std::string> expected;
  };
  const std::string zero_is_null = std::string("LD_PRELOAD=") + HEAPFIT_ZERO_IS_NULL_LIBRARY;
  const std::vector<replay_case> cases = {
      {"a trace without errors",
       trace_of(2, {"a 0 100", "r 0 300", "f 0", "a 1 50"}),
       {},
       {},
       0,
       0,
       {{"commands", "4"}, {"fail", "0"}, {"live_peak", "300"}, {"live_final", "50"}}},
      {"an allocation of an id still held is skipped",
       trace_of(1, {"a 0 100", "a 0 200", "f 0"}),
       {},
       {},
       0,
       1,
       {{"commands", "2"}, {"fail", "0"}, {"live_peak", "100"}, {"live_final", "0"}}},
      {"an id allocated again after its free",
       trace_of(1, {"a 0 100", "f 0", "a 0 200", "f 0", "r 0 30"}),
       {},
       {},
       0,
       0,
       {{"commands", "5"}, {"live_peak", "200"}, {"live_final", "30"}}},
      {"a free of an id not allocated is skipped",
       trace_of(1, {"f 0", "a 0 10"}),
       {},
       {},
       0,
       1,
       {{"commands", "1"}, {"live_final", "10"}}},
      {"an operation that cannot be read is skipped",
       trace_of(1, {"a 0 10", "x 5", "f 0"}),
       {},
       {},
       0,
       1,
       {{"commands", "2"}, {"live_peak", "10"}}},
      {"a header that cannot be read", "0 x 1 1\na 0 10\n", {}, {}, 0, 1, {{"commands", "0"}}},
      {"a free of a null pointer", trace_of(1, {"f -1"}), {}, {}, 0, 0, {{"commands", "1"}}},
      {"a request no allocator grants",
       trace_of(1, {"a 0 18446744073709551615", "f 0"}),
       {},
       {},
       0,
       1,
       {{"commands", "2"}, {"fail", "1"}, {"live_peak", "0"}}},
      {"malloc(0) returning null is no failure",
       trace_of(2, {"a 0 0", "f 0", "a 0 5", "a 1 10", "r 1 0", "f 1"}),
       {},
       {zero_is_null},
       0,
       0,
       {{"allocator", "libheapfit-zero-is-null.so"},
        {"commands", "6"},
        {"fail", "0"},
        {"live_peak", "15"},
        {"live_final", "5"}}},
      {"sparse ids",
       "0 4000000000 3 1\na 3999999999 10\na 1999999999 20\nf 3999999999\n",
       {},
       {},
       0,
       0,
       {{"commands", "3"}, {"live_peak", "30"}, {"live_final", "20"}}},
      {"a request past --heap-limit fails",
       trace_of(2, {"a 0 300000000", "a 1 100", "f 0"}),
       {"--heap-limit=1048576"},
       {},
       0,
       1,
       {{"commands", "3"}, {"fail", "1"}, {"live_peak", "100"}}},
      // Half of what the address space limit leaves: 180 MB of 256 MiB is
      // past it, though the allocator could map it.
      {"the default bound under an address space limit",
       trace_of(1, {"a 0 180000000"}),
       {},
       {},
       256 * mib,
       1,
       {{"commands", "1"}, {"fail", "1"}, {"live_peak", "0"}}},
      {"an argument it does not take", trace_of(1, {"a 0 1"}), {"--heap-limit=1M"}, {}, 0, 2, {}},
  };
  for (const replay_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.args = c.args;
    options.environment = c.environment;
    options.address_space_limit = c.address_space_limit;
    helper_result h = replay_alone(c.trace, options);
    EXPECT_EQ(h.status, c.status) << h.err;
    for (const auto& [name, value] : c.expected) EXPECT_EQ(h.results[name], value) << name;
    if (h.status == 2) continue;
    if (h.results["allocator"] == "libc.so.6") {
      EXPECT_GE(std::stoull(h.results.at("footprint_peak")),
                std::stoull(h.results.at("live_peak")));
    }
  }
}

// The policies' runs and the system run fail the same requests under
// --heap-limit: one past it, and ones that take the footprint past it.
TEST(SystemRun, ObeysTheHeapLimit) {
  struct limit_case {
    const char* name;
    std::string trace;
  };
  const std::vector<limit_case> cases = {
      {"a request past the limit", trace_of(1, {"a 0 4000000000", "f 0"})},
      {"a second block past it", trace_of(2, {"a 0 600000", "a 1 600000", "f 0"})},
      {"a resize past it", trace_of(2, {"a 0 300000", "a 1 300000", "r 0 800000", "f 1"})},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = compare_system(c.trace, {}, {"--heap-limit=1M"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* metric : {"fail", "live_peak", "live_final"}) {
      std::vector<std::string> words;
      for (const std::string& line : lines_of(r.out)) {
        if (words_of(line).size() > 1 && words_of(line)[0] == metric) words = words_of(line);
      }
      ASSERT_EQ(words.size(), 5u) << metric << "\n" << r.out;
      EXPECT_EQ(words[4], words[1]) << metric;
    }
    EXPECT_NE(system_value(r.out, "fail"), "0");
    if (c_library_allocator(r)) {
      EXPECT_LE(std::stoull(system_value(r.out, "footprint_peak")), mib);
    }
  }
}

}  // namespace

namespace {

// The run under `library` preloaded ("" for none); false, with the test
// told why, where it cannot be had.
bool run_under(const std::string& library, const std::string& trace,
               const std::vector<std::string>& more_args, run_result& r) {
  std::vector<std::string> environment;
  if (!library.empty()) environment.push_back("LD_PRELOAD=" + library);
  r = compare_system(trace, environment, more_args);
  if (r.status == 2 && r.err.find("is not loaded") != std::string::npos) {
    std::cout << "skipped under " << library << ": not installed\n";
    return false;
  }
  if (r.err.find("ASan runtime does not come first") != std::string::npos) {
    std::cout << "skipped under " << library << ": heapfit is built with the sanitizers\n";
    return false;
  }
  return true;
}

// resident_peak is the memory the replay made resident: a trace whose
// blocks hold 16 MiB written at once shows about 16 MiB, whether in one
// block, in many small ones, or in a block grown by resizes, also when it
// is given back before the end, or when pages given back are written again;
// under the C library's allocator and a preloaded one.
TEST(SystemRun, ResidentPeakIsTheMemoryTouched) {
  const std::uint64_t held = 16 * mib;
  std::vector<std::string> small;
  for (int i = 0; i < 4096; ++i) small.push_back("a " + std::to_string(i) + " 4096");
  for (int i = 0; i < 4096; ++i) small.push_back("f " + std::to_string(i));
  // 8 MiB of small blocks freed (the C library lowers its data segment),
  // 8 MiB held in one block, and the small blocks' pages written again: the
  // pages given back must count again when written.
  constexpr int reused_count = 8400;
  std::vector<std::string> reused;
  for (int i = 0; i < reused_count; ++i) reused.push_back("a " + std::to_string(i) + " 1000");
  for (int i = 0; i < reused_count; ++i) reused.push_back("f " + std::to_string(i));
  reused.push_back("a " + std::to_string(2 * reused_count) + " 8388608");
  for (int i = reused_count; i < 2 * reused_count; ++i) {
    reused.push_back("a " + std::to_string(i) + " 1000");
  }
  for (int i = reused_count; i <= 2 * reused_count; ++i) reused.push_back("f " + std::to_string(i));
  struct resident_case {
    const char* name;
    std::string trace;
  };
  const std::vector<resident_case> cases = {
      {"one block, freed", trace_of(2, {"a 0 16777216", "f 0", "a 1 100"})},
      {"4096 blocks of 4 KiB", trace_of(4096, small)},
      {"a block grown by resizes", trace_of(2, {"a 0 1048576", "r 0 4194304", "r 0 16777216"})},
      {"four blocks, then less",
       trace_of(5, {"a 0 4194304", "a 1 4194304", "a 2 4194304", "a 3 4194304", "f 0", "f 1", "f 2",
                    "f 3", "a 4 1048576"})},
      {"pages given back, written again beside a block held",
       trace_of(2 * reused_count + 1, reused)},
  };
  for (const std::string library : {"", "libjemalloc.so.2"}) {
    for (const resident_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " under " + (library.empty() ? "malloc" : library));
      run_result r;
      if (!run_under(library, c.trace, {}, r)) break;
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string resident = system_value(r.out, "resident_peak");
      ASSERT_FALSE(resident.empty()) << r.out;
      EXPECT_GE(std::stoull(resident), held - held / 10);
      EXPECT_LE(std::stoull(resident), held + held / 4 + 2 * mib);
    }
  }
}

// A figure the run could not measure is blank, never 0: jemalloc serves a
// small trace from extents it mapped before the replay began, so the
// address space it maps during the replay is 0, below the live bytes (it
// once read footprint_peak 0 and utilization 0.0000). The resident memory
// is still measured, and the allocator row says the footprint is address
// space.
TEST(SystemRun, UnmeasuredFootprintIsBlankNeverZero) {
  std::ifstream in(std::string(HEAPFIT_EXAMPLES) + "/traces/ls-l-usr.hft", std::ios::binary);
  std::stringstream trace;
  trace << in.rdbuf();
  for (const std::string library : {"", "libjemalloc.so.2", "libtcmalloc_minimal.so.4"}) {
    SCOPED_TRACE(library.empty() ? "malloc" : library);
    run_result r;
    if (!run_under(library, trace.str(), {}, r)) continue;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string allocator = system_value(r.out, "allocator");
    if (!library.empty()) {
      EXPECT_EQ(allocator, library + address_space);
    }
    const std::string footprint = system_value(r.out, "footprint_peak");
    const std::string utilization = system_value(r.out, "utilization");
    const std::uint64_t live = std::stoull(system_value(r.out, "live_peak"));
    if (footprint.empty()) {
      EXPECT_EQ(utilization, "");
    } else {
      EXPECT_GE(std::stoull(footprint), live);
      EXPECT_NE(utilization, "0.0000");
    }
    EXPECT_NE(system_value(r.out, "resident_peak"), "");
#ifdef SYSTEM_TEST_HAS_JSON
    run_result j;
    ASSERT_TRUE(run_under(library, trace.str(), {"--json"}, j));
    const nlohmann::json stats = nlohmann::json::parse(j.out).at("runs")[3].at("stats");
    EXPECT_EQ(stats.at("footprint_peak").is_null(), footprint.empty());
    EXPECT_EQ(stats.at("utilization").is_null(), footprint.empty());
    EXPECT_TRUE(stats.at("resident_peak").is_number());
    EXPECT_EQ(stats.at("allocator"), allocator);
#endif
  }
}

}  // namespace
