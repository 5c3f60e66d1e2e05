#!/usr/bin/env bash
# Measures heapfit on generated workloads and prints the tables of
# docs/benchmarks.md. Takes a few minutes; nothing here is a test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the measurements need, checked before any of them starts.
fail() {
  echo "bench/run.sh: $*" >&2
  exit 1
}
command -v cmake >/dev/null || fail "cmake is missing (Debian: apt-get install cmake)"
[ -x /usr/bin/time ] || fail "/usr/bin/time, which measures peak memory, is missing (Debian: apt-get install time)"
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHEAPFIT_BENCH=ON -DHEAPFIT_TESTS=OFF \
    >"$work/configure.log" 2>&1; then
  if grep -q "Google Benchmark not found" "$work/configure.log"; then
    fail "Google Benchmark is missing (Debian: apt-get install libbenchmark-dev)"
  fi
  cat "$work/configure.log" >&2
  fail "configuring $build failed"
fi
cmake --build "$build" --parallel >/dev/null

gen() { "$build/heapfit-workload" "$1" "$2" "$3" 1 >"$work/$1-$2-$3.hf"; echo "$work/$1-$2-$3.hf"; }

# best_of RUNS SCRIPT PROGRAM...: the best wall time in seconds, and the peak
# resident memory in MiB of that run.
best_of() {
  local runs=$1 script=$2 best="" rss="" start end t m
  shift 2
  for _ in $(seq "$runs"); do
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/time" "$@" <"$script" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    t=$(awk "BEGIN{printf \"%.3f\", $end - $start}")
    read -r m <"$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; rss=$m; fi
  done
  echo "$best $(awk "BEGIN{printf \"%.1f\", $rss/1024}")"
}

# The break's moves and the copy of big resizes; `bash bench/run.sh break`
# prints only these tables.
break_tables() {
  echo "## A top block freed and allocated again, a million times (whole process, best of 3)"
  echo
  awk 'BEGIN { print "0 1 2000000 1"; for (i = 0; i < 1000000; ++i) print "a 0 5\nf 0" }' \
    >"$work/top.hft"
  awk 'BEGIN { print "0 2 2000001 1\na 1 5"; for (i = 0; i < 1000000; ++i) print "a 0 5\nf 0" }' \
    >"$work/top-over-one.hft"
  echo "| trace | time | peak memory |"
  echo "|---|---:|---:|"
  for t in top top-over-one; do
    read -r s rss < <(best_of 3 "$work/$t.hft" "$build/heapfit" --replay --policy=F)
    echo "| $t | ${s} s | ${rss} MiB |"
  done
  echo
  echo "## A big top block freed and allocated again, against the same under a small block (whole process, best of 3)"
  echo
  echo "| trace | at the top | under a block | ratio |"
  echo "|---|---:|---:|---:|"
  for loop in "100000 1000000" "100000000 200000"; do
    read -r size cycles <<<"$loop"
    awk -v s="$size" -v c="$cycles" 'BEGIN { print "0 1 " 2 * c " 1"; for (i = 0; i < c; ++i) print "a 0 " s "\nf 0" }' \
      >"$work/top-$size.hft"
    awk -v s="$size" -v c="$cycles" 'BEGIN { print "0 2 " 2 * c + 1 " 1\na 0 " s "\na 1 5\nf 0"; for (i = 1; i < c; ++i) print "a 0 " s "\nf 0" }' \
      >"$work/under-$size.hft"
    read -r top _ < <(best_of 3 "$work/top-$size.hft" "$build/heapfit" --replay --policy=F)
    read -r under _ < <(best_of 3 "$work/under-$size.hft" "$build/heapfit" --replay --policy=F)
    echo "| $cycles × \`a 0 $size\` / \`f 0\` | ${top} s | ${under} s | $(awk "BEGIN { if ($under > 0) printf \"%.2f×\", $top / $under; else print \"-\" }") |"
  done
  echo
  echo "## A block allocated and freed, never written: at the top and under a block (ns a cycle, in process)"
  echo
  "$build/heapfit-bench" --benchmark_filter='BM_top_block_cycle' --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_top_block_cycle/ {
      gsub(/"/, "", $1); split($1, part, "/"); t[part[3], part[2]] = $3; if (!(part[3] in seen)) { seen[part[3]] = 1; order[++n] = part[3] }
    }
    END {
      print "| block bytes | at the top | under a block |"
      print "|---:|---:|---:|"
      for (i = 1; i <= n; ++i) printf "| %s | %.1f | %.1f |\n", order[i], t[order[i], "at_top"], t[order[i], "under_a_block"]
    }'
  echo
  echo "## The break rising by a block and falling back (ns a cycle, in process)"
  echo
  "$build/heapfit-bench" --benchmark_filter='BM_break_cycle' --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_break_cycle/ {
      gsub(/"/, "", $1); split($1, part, "/"); t[part[3], part[2]] = $3; if (!(part[3] in seen)) { seen[part[3]] = 1; order[++n] = part[3] }
    }
    END {
      print "| block bytes | written | not written |"
      print "|---:|---:|---:|"
      for (i = 1; i <= n; ++i) printf "| %s | %.0f | %.0f |\n", order[i], t[order[i], "written"], t[order[i], "unwritten"]
    }'
  echo
  echo "## A never-written block of 4,000,000,000 bytes resized to 4,294,967,295 (whole process, best of 3)"
  echo
  printf '0 2 3 1\na 0 4000000000\na 1 1\nr 0 4294967295\n' >"$work/big-resize.hft"
  read -r s rss < <(best_of 3 "$work/big-resize.hft" "$build/heapfit" --replay --policy=F --heap-limit=16G)
  echo "| time | peak memory |"
  echo "|---:|---:|"
  echo "| ${s} s | ${rss} MiB |"
  echo
  echo "## A copy by pages against memcpy (µs a copy, in process; the destination holds old bytes)"
  echo
  "$build/heapfit-bench" --benchmark_filter='BM_copy' --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_copy/ {
      gsub(/"/, "", $1); split($1, part, "/"); t[part[3], part[2]] = $3; if (!(part[3] in seen)) { seen[part[3]] = 1; order[++n] = part[3] }
    }
    END {
      print "| bytes | memcpy, written | by pages, written | memcpy, not written | by pages, not written |"
      print "|---:|---:|---:|---:|---:|"
      for (i = 1; i <= n; ++i) {
        b = order[i]
        printf "| %s | %.1f | %.1f | %.1f | %.1f |\n", b, t[b, "memcpy_written"], t[b, "by_pages_written"], t[b, "memcpy_unwritten"], t[b, "by_pages_unwritten"]
      }
    }'
  echo
}
# --compare against its configurations run alone, at a million commands;
# `bash bench/run.sh compare` prints only this table.
compare_tables() {
  echo "## \`--compare\` of up to six configurations (\`churn F 1000000 11\`, best of 5)"
  echo
  "$build/heapfit-workload" churn F 1000000 11 >"$work/compare.hf"
  local -a alone=("--policy=F" "--policy=B" "--policy=W" "--policy=F --merge=whole"
                  "--policy=B --align=16 --resize=in-place" "--policy=W --model=libc")
  local -a compares=("--compare" "--compare=F,B,W"
                     "--compare=F,B,W,F:merge=whole,B:align=16:resize=in-place,W:model=libc")
  local slowest=0 run t
  echo "| run | seconds | × the slowest alone |"
  echo "|---|---:|---:|"
  for run in "${alone[@]}"; do
    # shellcheck disable=SC2086
    read -r t _ < <(best_of 5 "$work/compare.hf" "$build/heapfit" $run)
    awk "BEGIN{exit !($t > $slowest)}" && slowest=$t
    echo "| \`$run\` | $t | |"
  done
  for run in "${compares[@]}"; do
    # shellcheck disable=SC2086
    read -r t _ < <(best_of 5 "$work/compare.hf" "$build/heapfit" $run)
    echo "| \`$run\` | $t | $(awk "BEGIN{printf \"%.2f\", $t / $slowest}")× |"
  done
  echo
}
if [ "${1:-}" = break ]; then
  break_tables
  exit 0
fi
if [ "${1:-}" = compare ]; then
  compare_tables
  exit 0
fi

echo "## The plain walk against heapfit, churn under best fit (whole process, best of 3)"
echo
echo "| commands | plain walk | heapfit | speed-up |"
echo "|---:|---:|---:|---:|"
for n in 10000 50000 100000; do
  s=$(gen churn B $n)
  runs=3; [ $n -ge 100000 ] && runs=1
  read -r tp _ < <(best_of $runs "$s" "$build/heapfit-plain")
  read -r th _ < <(best_of 3 "$s" "$build/heapfit")
  echo "| $n | ${tp} s | ${th} s | $(awk "BEGIN{printf \"%.0f\", $tp / $th}")× |"
done
echo

echo "## One million commands: a whole run against reading and parsing alone (in process, median of 3)"
echo
for family in BM_whole_run BM_parse_only BM_parse_simply; do
  "$build/heapfit-bench" --benchmark_filter="$family/.*/1000000\$" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null
done >"$work/runs.csv"
awk -F, '
  /_median"/ {
    gsub(/"/, "", $1); split($1, part, "/"); name = part[1]; what = part[2]
    ms = $3
    if (name == "BM_parse_only") parse[what] = ms
    else if (name == "BM_parse_simply") simply[what] = ms
    else { run[what] = ms; order[++n] = what }
  }
  END {
    print "| script | policy | whole run | read and parse (the command reader) | ratio | read and parse (simplest) | ratio |"
    print "|---|---|---:|---:|---:|---:|---:|"
    for (i = 1; i <= n; ++i) {
      split(order[i], kp, "_"); k = kp[1]
      line = sprintf("| %s | %s | %.0f ms | %.1f ms | %.1f× |", k, kp[2], run[order[i]], parse[k], run[order[i]] / parse[k])
      if (k in simply) line = line sprintf(" %.1f ms | %.1f× |", simply[k], run[order[i]] / simply[k])
      else line = line " | |"
      print line
    }
  }' "$work/runs.csv"
echo

echo "## Start-up: a two-line script, whole process (1000 runs in turns, medians)"
echo
printf '2 F\nr 10\n' >"$work/two.hf"
"$build/spawn_time" 1000 "$work/two.hf" "$build/heapfit" :: "$build/floor_start" >"$work/start.txt"
awk '
  { median[NR] = $1; faults[NR] = $3 }
  END {
    print "| program | wall time | page faults |"
    print "|---|---:|---:|"
    printf "| heapfit | %d µs | %d |\n", median[1], faults[1]
    printf "| plain C (bench/floor_start.c) | %d µs | %d |\n", median[2], faults[2]
    printf "| ratio | %.2f× | |\n", median[1] / median[2]
  }' "$work/start.txt"
echo

if command -v valgrind >/dev/null; then
  echo "## Instructions per command: churn of 50,000 commands (callgrind, whole process)"
  echo
  echo "| policy | instructions | per command |"
  echo "|---|---:|---:|"
  for policy in F B W; do
    s=$(gen churn "$policy" 50000)
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$build/heapfit" <"$s" >/dev/null 2>"$work/cg.err"
    ir=$(awk '/Collected/ {print $NF}' "$work/cg.err")
    echo "| $policy | $ir | $(awk "BEGIN{printf \"%.0f\", $ir / 50000}") |"
  done
  echo
fi

echo "## Whole process: time and memory (best of 3)"
echo
echo "| script | commands | policy | time | peak memory | heap + script | memory ratio |"
echo "|---|---:|---|---:|---:|---:|---:|"
for run in "churn 1000000 F" "churn 1000000 B" "churn 1000000 W" "text 1000000 F" \
            "growth 1000000 F" "churn 10000000 B" "churn 10000000 W"; do
  set -- $run
  s=$(gen "$1" "$3" "$2")
  runs=3; [ "$2" -ge 10000000 ] && runs=1
  read -r t rss < <(best_of $runs "$s" "$build/heapfit")
  # The heap's peak: the highest break, from the in-process run of the same script.
  heap=$("$build/heapfit-bench" --benchmark_filter="BM_whole_run/$1_$3/$2\$" \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_whole_run/ {print $(NF-1)}' | tail -n 1)
  script_mib=$(awk "BEGIN{printf \"%.1f\", $(stat -c %s "$s") / 1048576}")
  both=$(awk "BEGIN{printf \"%.1f\", $heap + $script_mib}")
  echo "| $1 | $2 | $3 | ${t} s | ${rss} MiB | ${both} MiB | $(awk "BEGIN{printf \"%.2f\", $rss / $both}") |"
done
echo

echo "## Ten million commands against one million: churn, whole process (best of 3 and of 1)"
echo
echo "| policy | 1,000,000 | 10,000,000 | ratio |"
echo "|---|---:|---:|---:|"
for policy in F B W; do
  read -r one _ < <(best_of 3 "$(gen churn "$policy" 1000000)" "$build/heapfit")
  s=$(gen churn "$policy" 10000000)
  read -r ten _ < <(best_of 1 "$s" "$build/heapfit")
  rm -f "$s"
  echo "| $policy | ${one} s | ${ten} s | $(awk "BEGIN{printf \"%.1f\", $ten / $one}")× |"
done
echo

# A view's cost is a tenth or two of a run, the size of this machine's
# swings from one run to the next: eleven rounds settle what five did not.
view_rounds=11
echo "## The views at a million commands: whole process against the plain run (best of $view_rounds rounds)"
echo
echo "| policy | view | time | ratio | peak memory |"
echo "|---|---|---:|---:|---:|"
# Each round runs the plain program and every view once, in turn, so that a
# drift in the machine's speed touches them all alike; each one's best round
# counts.
best_of_rounds() {  # SCRIPT VIEW...: sets best[] and mem[], one per view
  local script=$1 round i t m
  shift
  local -a views=("$@")
  best=()
  mem=()
  for round in $(seq "$view_rounds"); do
    for i in "${!views[@]}"; do
      # shellcheck disable=SC2086
      read -r t m < <(best_of 1 "$script" "$build/heapfit" ${views[$i]})
      if [ -z "${best[$i]:-}" ] || awk "BEGIN{exit !($t < ${best[$i]})}"; then
        best[$i]=$t
        mem[$i]=$m
      fi
    done
  done
}
slowest=0
slowest_stats=0
views=("" "--stats" "--json" "--explain" "--explain --no-picture" "--explain --json"
       "--html=$work/page.html" "--svg=$work/picture.svg")
for policy in F B W; do
  s=$(gen churn "$policy" 1000000)
  best_of_rounds "$s" "${views[@]}"
  plain=${best[0]}
  echo "| $policy | (the report alone) | ${plain} s | 1.00× | ${mem[0]} MiB |"
  awk "BEGIN{exit !($plain > $slowest)}" && slowest=$plain
  for i in $(seq 1 $((${#views[@]} - 1))); do
    view=${views[$i]}
    t=${best[$i]}
    echo "| $policy | \`${view//$work\//}\` | ${t} s | $(awk "BEGIN{printf \"%.2f\", $t / $plain}")× | ${mem[$i]} MiB |"
    if [ "$view" = "--stats" ] && awk "BEGIN{exit !($t > $slowest_stats)}"; then slowest_stats=$t; fi
  done
done
s=$(gen churn B 1000000)
compares=("--compare" "--compare --json" "--compare --html=$work/page.html")
best_of_rounds "$s" "${compares[@]}"
for i in "${!compares[@]}"; do
  view=${compares[$i]}
  t=${best[$i]}
  echo "| all three | \`${view//$work\//}\` | ${t} s | $(awk "BEGIN{printf \"%.2f\", $t / $slowest}")× the slowest plain run, $(awk "BEGIN{printf \"%.2f\", $t / $slowest_stats}")× the slowest \`--stats\` run | ${mem[$i]} MiB (the largest of the processes) |"
done
echo

# The page of the million-command churn: its size, and the time headless
# Chromium takes until it is usable, where the browser test's tools are.
if command -v node >/dev/null && [ -d tests/browser/node_modules/playwright-core ]; then
  echo "## The page of a million-command churn"
  echo
  echo "| policy | page size | until usable in headless Chromium |"
  echo "|---|---:|---:|"
  for policy in F B W; do
    s=$(gen churn "$policy" 1000000)
    "$build/heapfit" --html="$work/page.html" "$s" >/dev/null
    size=$(awk "BEGIN{printf \"%.1f\", $(stat -c %s "$work/page.html") / 1048576}")
    ready=$(node bench/page_load.mjs "$work/page.html" 3 | awk '/^median/{print $2}')
    echo "| $policy | ${size} MiB | ${ready} ms |"
  done
  echo
fi

echo "## find_block: walk against index (ns per call)"
echo
for family in BM_find_block_walk BM_find_block_index; do
  "$build/heapfit-bench" --benchmark_filter="$family/" --benchmark_format=csv 2>/dev/null
done >"$work/find.csv"
awk -F, '
  /BM_find_block/ {
    gsub(/"/, "", $1); split($1, part, "/"); how = part[1]; policy = part[2]; blocks = part[3]
    sub(/BM_find_block_/, "", how)
    t[policy, blocks, how] = $3
    if (!(policy in seen)) { seen[policy] = 1; policies[++np] = policy }
    if (!(blocks in seenb)) { seenb[blocks] = 1; sizes[++nb] = blocks }
    if (how == "index") bytes[policy, blocks] = $(NF)
  }
  END {
    print "| policy | free blocks | walk | index | index bytes per free block |"
    print "|---|---:|---:|---:|---:|"
    for (i = 1; i <= np; ++i) for (j = 1; j <= nb; ++j) {
      p = policies[i]; b = sizes[j]
      printf "| %s | %s | %.0f | %.1f | %.1f |\n", p, b, t[p, b, "walk"], t[p, b, "index"], bytes[p, b]
    }
  }' "$work/find.csv"
echo

echo "## Replaying traces: 10,000,000 operations (replay and parse in process, median of 3; memory of the whole process)"
echo
n=10000000
t=$(gen trace F $n)
ids=$(head -c 200 "$t" | awk '{print $2; exit}')
for family in BM_replay BM_trace_parse_only; do
  "$build/heapfit-bench" --benchmark_filter="$family(/.)?/$n\$" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null
done >"$work/replay.csv"
echo "| policy | replay | read and parse | ratio | peak memory | heap peak + 16 B an id | memory ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|"
parse=$(awk -F, '/BM_trace_parse_only.*_median"/ {print $3}' "$work/replay.csv")
for policy in F B W; do
  replay=$(awk -F, -v p="BM_replay/$policy/" 'index($0, p) && /_median"/ {print $3}' "$work/replay.csv")
  heap=$(awk -F, -v p="BM_replay/$policy/" 'index($0, p) && /_median"/ {print $NF}' "$work/replay.csv")
  read -r _ rss < <(best_of 1 "$t" "$build/heapfit" --replay --policy=$policy)
  budget=$(awk "BEGIN{printf \"%.1f\", $heap + 16 * $ids / 1048576}")
  echo "| $policy | $(awk "BEGIN{printf \"%.0f\", $replay}") ms | $(awk "BEGIN{printf \"%.0f\", $parse}") ms | $(awk "BEGIN{printf \"%.1f\", $replay / $parse}")× | ${rss} MiB | ${budget} MiB | $(awk "BEGIN{printf \"%.2f\", $rss / $budget}") |"
done
echo
echo "($ids ids; \`heapfit-workload trace F $n 1\`.)"
echo

echo "## The system run: 10,000,000 operations through malloc, measured against plain (whole process, best of 3)"
echo
t="$work/system-trace.hft"
"$build/heapfit-workload" trace F 10000000 7 >"$t"
echo "| allocator | plain replay | system run | ratio | the run's \`seconds\` | footprint_peak | utilization |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for lib in "" libjemalloc.so.2 libtcmalloc_minimal.so.4; do
  # An allocator that is not installed is left out.
  if [ -n "$lib" ] && ! LD_PRELOAD=$lib "$build/heapfit-system-replay" <<<"0 0 0 1" >/dev/null 2>&1; then continue; fi
  read -r plain _ < <(best_of 3 "$t" env LD_PRELOAD="$lib" "$build/system-replay-plain")
  read -r measured _ < <(best_of 3 "$t" env LD_PRELOAD="$lib" "$build/heapfit-system-replay")
  LD_PRELOAD=$lib "$build/heapfit-system-replay" <"$t" >"$work/system.txt"
  seconds=$(awk '$2 == "seconds" {printf "%.2f", $3}' "$work/system.txt")
  footprint=$(awk '$2 == "footprint_peak" {print $3}' "$work/system.txt")
  utilization=$(awk '$2 == "utilization" {printf "%.4f", $3}' "$work/system.txt")
  name="the C library's"
  [ -n "$lib" ] && name=$lib
  echo "| $name | ${plain} s | ${measured} s | $(awk "BEGIN{printf \"%.2f\", $measured / $plain}")× | ${seconds} s | ${footprint} | ${utilization} |"
done
read -r whole _ < <(best_of 1 "$t" "$build/heapfit" --replay --compare --system)
echo
echo "(\`heapfit-workload trace F 10000000 7\`; the whole \`heapfit --replay --compare --system\` of it takes ${whole} s.)"

break_tables
compare_tables
