// Placement by list walk against placement by the free index, and whole runs
// of generated scripts against just reading and parsing them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "heap/alloc.h"
#include "heap/free_index.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "report/report_writer.h"
#include "script/command_reader.h"
#include "script/driver.h"
#include "script/script_reader.h"
#include "script/trace_reader.h"
#include "workload.h"

namespace {

// A heap of 2n blocks of random sizes in which every other block is free.
void build_holes(char policy, std::int64_t n) {
  alloc_reset();
  break_reserve(std::size_t{8} << 30);
  select_mode(policy);
  std::mt19937_64 rng(42);
  std::vector<void*> blocks;
  for (std::int64_t i = 0; i < 2 * n; ++i) blocks.push_back(m_malloc(1 + rng() % 256));
  for (std::int64_t i = 0; i < 2 * n; i += 2) m_free(blocks[static_cast<std::size_t>(i)]);
}

void find_block_bench(benchmark::State& state, char policy, bool by_index) {
  const std::int64_t n = state.range(0);
  build_holes(policy, n);
  const std::size_t index_bytes = free_index_bytes();
  std::mt19937_64 rng(7);
  std::vector<std::size_t> requests(4096);
  for (auto& r : requests)
    r = 1 + rng() % 300;  // some fit nowhere and make the walk go all the way
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t request = requests[i++ & 4095];
    benchmark::DoNotOptimize(by_index ? find_block(request) : find_block_walk(request));
  }
  state.counters["free_blocks"] = static_cast<double>(n);
  if (by_index) state.counters["index_bytes_per_free_block"] = static_cast<double>(index_bytes) / n;
  alloc_reset();
}

void find_block_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1000, 10000, 100000, 1000000}) b->Arg(n);
}

void BM_find_block_walk(benchmark::State& state, char policy) {
  find_block_bench(state, policy, false);
}
void BM_find_block_index(benchmark::State& state, char policy) {
  find_block_bench(state, policy, true);
}

BENCHMARK_CAPTURE(BM_find_block_walk, first, 'F')->Apply(find_block_sizes);
BENCHMARK_CAPTURE(BM_find_block_index, first, 'F')->Apply(find_block_sizes);
BENCHMARK_CAPTURE(BM_find_block_walk, best, 'B')->Apply(find_block_sizes);
BENCHMARK_CAPTURE(BM_find_block_index, best, 'B')->Apply(find_block_sizes);
BENCHMARK_CAPTURE(BM_find_block_walk, worst, 'W')->Apply(find_block_sizes);
BENCHMARK_CAPTURE(BM_find_block_index, worst, 'W')->Apply(find_block_sizes);

const std::string& workload(workload_kind kind, char policy, std::int64_t commands) {
  static std::map<std::tuple<int, char, std::int64_t>, std::string> made;
  auto& script = made[{static_cast<int>(kind), policy, commands}];
  if (script.empty())
    script = generate_workload(kind, policy, static_cast<std::uint64_t>(commands), 1);
  return script;
}

// Reads the script exactly as a run does, through the same command reader,
// and carries nothing out.
void parse_only(const std::string& script) {
  script_reader in(script);
  command_reader reader(in);
  const script_header header = reader.read_header();
  std::int32_t num1 = header.count;
  while (num1 != -1) {
    const command& c = reader.next();
    if (c.kind == command_kind::end) break;
    benchmark::DoNotOptimize(c.size + c.index);
    benchmark::DoNotOptimize(c.text.data());
    num1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(num1) - 1u);
  }
}

void BM_parse_only(benchmark::State& state, workload_kind kind, char policy) {
  const std::string& script = workload(kind, policy, state.range(0));
  for (auto _ : state) parse_only(script);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A whole run of `script` in process, on a fresh heap, its report and
// diagnostics written to `fd`.
void run_to(const std::string& script, int fd) {
  break_reserve(std::size_t{16} << 30);
  script_reader in(script);
  output_buffer report(fd);
  output_buffer errors(fd);
  diagnostics diag("-", errors);
  run_script(in, report, diag);
  report.flush();
}

void BM_whole_run(benchmark::State& state, workload_kind kind, char policy) {
  const std::string& script = workload(kind, policy, state.range(0));
  const int null_fd = open("/dev/null", O_WRONLY);
  std::size_t peak_heap = 0;
  for (auto _ : state) {
    run_to(script, null_fd);
    peak_heap = break_peak();
  }
  close(null_fd);
  state.counters["heap_MiB"] = static_cast<double>(peak_heap) / (1 << 20);
  state.counters["script_MiB"] = static_cast<double>(script.size()) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The report of the heap a run leaves, written again and again: a walk of
// the whole block list, which at a million commands is far bigger than the
// caches.
void BM_report(benchmark::State& state, workload_kind kind, char policy) {
  const std::string& script = workload(kind, policy, state.range(0));
  const int null_fd = open("/dev/null", O_WRONLY);
  run_to(script, null_fd);
  std::size_t blocks = 0;
  for (const block_view& b : heap_view()) blocks += b.size != SIZE_MAX;
  for (auto _ : state) {
    output_buffer report(null_fd);
    write_report(report);
    report.flush();
  }
  close(null_fd);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks));
}

// The floor for reading and parsing: the script's bytes walked once, as
// simply as a well-formed script allows (no diagnostics, no passes, no
// line counts), every number and text handed on.
std::uint64_t parse_simply(const std::string& script) {
  const char* p = script.data();
  const char* const end = p + script.size();
  auto number = [&] {
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    std::uint64_t n = 0;
    while (p < end && *p >= '0' && *p <= '9') n = n * 10 + static_cast<unsigned>(*p++ - '0');
    return n;
  };
  std::uint64_t sum = number();
  while (p < end && *p != '\n') ++p;
  while (p < end) {
    const char c = *p++;
    if (c == 's') {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* line_end = nl == nullptr ? end : static_cast<const char*>(nl);
      benchmark::DoNotOptimize(p);
      sum += static_cast<std::uint64_t>(line_end - p);
      p = line_end;
    } else if (c == 'r') {
      sum += number();
    } else if (c == 'f') {
      sum += number();
      sum += number();
    }
  }
  return sum;
}

void BM_parse_simply(benchmark::State& state, workload_kind kind) {
  const std::string& script = workload(kind, 'F', state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(parse_simply(script));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void run_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1000, 10000, 100000, 1000000, 10000000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

// The generator draws the same commands whatever the letter, so one parse
// stands for all three policies.
BENCHMARK_CAPTURE(BM_parse_only, churn, workload_kind::churn, 'F')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_parse_simply, churn, workload_kind::churn)->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_whole_run, churn_F, workload_kind::churn, 'F')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_whole_run, churn_B, workload_kind::churn, 'B')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_whole_run, churn_W, workload_kind::churn, 'W')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_parse_only, text, workload_kind::text, 'F')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_parse_only, growth, workload_kind::growth, 'F')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_whole_run, text_F, workload_kind::text, 'F')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_whole_run, growth_F, workload_kind::growth, 'F')->Apply(run_sizes);
BENCHMARK_CAPTURE(BM_report, churn_B, workload_kind::churn, 'B')
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// Reads the trace exactly as a replay does, through the same trace reader,
// and carries nothing out.
void BM_trace_parse_only(benchmark::State& state) {
  const std::string& trace = workload(workload_kind::trace, 'F', state.range(0));
  for (auto _ : state) {
    script_reader in(trace);
    trace_reader reader(in);
    benchmark::DoNotOptimize(reader.read_header().ids);
    for (const trace_op* op = &reader.next(); op->kind != trace_op_kind::end; op = &reader.next()) {
      benchmark::DoNotOptimize(op->id + op->size);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_replay(benchmark::State& state, char policy) {
  const std::string& trace = workload(workload_kind::trace, 'F', state.range(0));
  const int null_fd = open("/dev/null", O_WRONLY);
  std::size_t peak_heap = 0;
  for (auto _ : state) {
    break_reserve(std::size_t{16} << 30);
    script_reader in(trace);
    output_buffer report(null_fd);
    output_buffer errors(null_fd);
    diagnostics diag("-", errors);
    run_settings settings;
    settings.policy = policy;
    settings.replay = true;
    run_commands(in, diag, settings);
    write_report(report);
    report.flush();
    peak_heap = break_peak();
  }
  close(null_fd);
  state.counters["heap_MiB"] = static_cast<double>(peak_heap) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void trace_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {100000, 1000000, 10000000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_trace_parse_only)->Apply(trace_sizes);
BENCHMARK_CAPTURE(BM_replay, F, 'F')->Apply(trace_sizes);
BENCHMARK_CAPTURE(BM_replay, B, 'B')->Apply(trace_sizes);
BENCHMARK_CAPTURE(BM_replay, W, 'W')->Apply(trace_sizes);

// The break rising by a block's bytes, the block written (or not, as a
// replayed allocation is not), and the break falling back, as a top block
// freed and allocated again moves it; the break stands 100 bytes into the
// heap, off a page boundary.
void BM_break_cycle(benchmark::State& state, bool written) {
  const auto size = static_cast<std::size_t>(state.range(0));
  break_reserve(std::size_t{1} << 30);
  auto* base = static_cast<unsigned char*>(break_sbrk(100));
  for (auto _ : state) {
    auto* block = static_cast<unsigned char*>(break_sbrk(size));
    if (written) {
      std::memset(block, 'x', size);
      break_note_written(block, size);
    }
    benchmark::ClobberMemory();
    break_brk(base + 100);
  }
  break_reset();
}
void cycle_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {64, 4 << 10, 16 << 10, 60 << 10, 68 << 10, 256 << 10, 1 << 20}) b->Arg(n);
}
BENCHMARK_CAPTURE(BM_break_cycle, written, true)->Apply(cycle_sizes);
BENCHMARK_CAPTURE(BM_break_cycle, unwritten, false)->Apply(cycle_sizes);

// A block of `size` bytes allocated and freed again, never written, as a
// replayed `a 0 SIZE` / `f 0` does: at the top of the heap, where the break
// rises and falls by the block each time, or under a small block, where the
// freed block stays in the list and is reused.
void BM_top_block_cycle(benchmark::State& state, bool at_top) {
  const auto size = static_cast<std::size_t>(state.range(0));
  break_reserve(std::size_t{1} << 30);
  alloc_reset();
  select_mode('F');
  if (!at_top) {
    void* under = m_malloc(size);
    m_malloc(5);
    m_free(under);
  }
  for (auto _ : state) {
    void* block = m_malloc(size);
    benchmark::DoNotOptimize(block);
    m_free(block);
  }
  alloc_reset();
}
void top_block_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {5, 100000, 100000000}) b->Arg(n);
}
BENCHMARK_CAPTURE(BM_top_block_cycle, at_top, true)->Apply(top_block_sizes);
BENCHMARK_CAPTURE(BM_top_block_cycle, under_a_block, false)->Apply(top_block_sizes);

// A copy of `size` bytes between blocks, by break_copy or by memcpy, from a
// source whose pages are all written or none of them; the destination holds
// old bytes, so the copy must write every byte either way.
void BM_copy(benchmark::State& state, bool by_pages, bool written) {
  const auto size = static_cast<std::size_t>(state.range(0));
  break_reserve(std::size_t{1} << 30);
  auto* source = static_cast<unsigned char*>(break_sbrk(size));
  auto* destination = static_cast<unsigned char*>(break_sbrk(size));
  if (written) std::memset(source, 's', size);
  std::memset(destination, 'o', size);
  for (auto _ : state) {
    if (by_pages) {
      break_detail::copy_by_pages(destination, source, size);
    } else {
      std::memcpy(destination, source, size);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  break_reset();
}
void copy_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {64 << 10, 256 << 10, 1 << 20, 4 << 20, 64 << 20}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_copy, memcpy_written, false, true)->Apply(copy_sizes);
BENCHMARK_CAPTURE(BM_copy, by_pages_written, true, true)->Apply(copy_sizes);
BENCHMARK_CAPTURE(BM_copy, memcpy_unwritten, false, false)->Apply(copy_sizes);
BENCHMARK_CAPTURE(BM_copy, by_pages_unwritten, true, false)->Apply(copy_sizes);

}  // namespace

BENCHMARK_MAIN();
