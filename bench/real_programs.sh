#!/usr/bin/env bash
# Records real programs with heapfit-record, replays each trace under the
# three policies and the C library's allocator, and prints the rows of the
# README's table "How the three policies do on real programs".
#
#   bash bench/real_programs.sh
#   MODEL_OPTS="--resize=in-place" bash bench/real_programs.sh
#
# Each trace is replayed under today's model and under --merge=whole
# --align=16; MODEL_OPTS, when given, adds a third model (its options are
# passed as they are, so any model setting heapfit takes can be measured).
# The recordings go to a scratch folder removed at the end, or to
# TRACES=DIR, which is kept (its earlier traces are replaced). BUILD=DIR
# uses heapfit, heapfit-record and heapfit-system-replay already built in
# DIR instead of building them. Takes well under a minute after the build.
#
# The table's labels are Markdown: their backquotes are meant literally.
# shellcheck disable=SC2016
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "bench/real_programs.sh: $*" >&2
  exit 1
}

for program in cmake python3 g++ sort shuf; do
  command -v "$program" >/dev/null || fail "$program is missing"
done

if [ -n "${TRACES:-}" ]; then
  mkdir -p "$TRACES"
  work=$(cd "$TRACES" && pwd)
  rm -rf "$work/record"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/record"

if [ -n "${BUILD:-}" ]; then
  build=$BUILD
else
  build="build-real"
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHEAPFIT_TESTS=OFF \
      -DHEAPFIT_PLAYGROUND=OFF >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    fail "configuring $build failed"
  fi
  cmake --build "$build" --parallel 4 >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "building $build failed"; }
fi
build=$(cd "$build" && pwd)
for program in heapfit heapfit-record heapfit-system-replay; do
  [ -x "$build/$program" ] || fail "$build/$program is missing"
done

# The compiler hashes pointers, so where the system puts its heap changes
# what it allocates: the programs run with address space randomization off
# where the system allows it, and then record the same trace every time.
fixed=()
setarch "$(uname -m)" -R true 2>/dev/null && fixed=(setarch "$(uname -m)" -R)

# record NAME PATTERN COMMAND...: records COMMAND with every process it
# starts followed, and prints the path of the biggest trace whose program
# name matches PATTERN (the compiler proper among the driver's children,
# the interpreter behind any launcher script).
record() {
  local name=$1 pattern=$2 dir="$work/record/$1"
  shift 2
  mkdir -p "$dir"
  "${fixed[@]}" "$build/heapfit-record" -o "$dir/$name" -- "$@" >/dev/null 2>"$dir/record.log" ||
    { cat "$dir/record.log" >&2; fail "recording $name failed"; }
  local trace
  # shellcheck disable=SC2012
  trace=$(ls -S "$dir"/*."$pattern"*.hft 2>/dev/null | head -n 1)
  [ -n "$trace" ] || fail "recording $name wrote no trace of $pattern"
  echo "$trace"
}

# The Python program: a list of 100,000 tuples built, sorted and hashed,
# every object through malloc. The hash seed is fixed so that a run
# allocates what the last one did.
python_program='t = [(i * 7919 % 100003, str(i), float(i)) for i in range(100000)]
t.sort()
print(hash(tuple(t)))'

# The compiler: five lines that include what most C++ programs do.
cat >"$work/record/five.cpp" <<'EOF'
#include <iostream>
#include <map>
#include <string>
#include <vector>
int main() { std::map<std::string, std::vector<int>> m; m["a"].push_back(1); std::cout << m.size() << '\n'; }
EOF

# sort: 200,000 numbers, shuffled the same way every time.
seq 1 200000 | shuf --random-source=<(yes) >"$work/record/numbers.txt"

traces=(examples/traces/ls-l-usr.hft examples/traces/sort-5000-lines.hft
  examples/traces/python3-dict.hft)
labels=('`ls -l /usr`' '`sort`, 5,000 lines' '`python3 -c ...` (example)')
traces+=("$(PYTHONMALLOC=malloc PYTHONHASHSEED=0 record python python3 python3 -c "$python_program")")
labels+=('`python3`, 100,000 tuples')
traces+=("$(cd "$work/record" && record cxx cc1plus g++ -O1 -c five.cpp -o five.o)")
labels+=('`cc1plus` (g++ -O1 -c, 5 lines)')
traces+=("$(LC_ALL=C record sort sort sort -n --parallel=1 -o "$work/record/sorted.txt" "$work/record/numbers.txt")")
labels+=('`sort -n`, 200,000 numbers')

models=("" "--merge=whole --align=16")
[ -n "${MODEL_OPTS:-}" ] && models+=("$MODEL_OPTS")

# metric FILE NAME COLUMN: a row of heapfit's --compare table (columns 1 to
# 4 are first, best, worst and system); blank when the row or figure is not there.
metric() {
  awk -v name="$2" -v col="$3" '{ sub(/^\* /, "  ") }
    $1 == name { if (name == "footprint_peak" || name == "resident_peak" || name == "allocator") print $2; else print $(col + 1); exit }' "$1"
}
commas() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }

header="| trace | operations | policy |"
rule="|---|---:|---|"
for m in "${models[@]}"; do
  what=${m:-today}
  header+=" heap_peak ($what) | utilization ($what) |"
  rule+="---:|---:|"
done
header+=" footprint_peak | resident_peak |"
rule+="---:|---:|"
echo "$header"
echo "$rule"

policies=(first best worst)
for i in "${!traces[@]}"; do
  t=${traces[$i]}
  for j in "${!models[@]}"; do
    opts=(--replay --compare)
    [ "$j" -eq 0 ] && opts+=(--system)
    # shellcheck disable=SC2206
    opts+=(${models[$j]})
    "$build/heapfit" "${opts[@]}" "$t" >"$work/model-$j.txt" 2>"$work/model-$j.err" || {
      status=$?
      [ $status -eq 1 ] || { cat "$work/model-$j.err" >&2; fail "replaying $t failed"; }
    }
  done
  operations=$(metric "$work/model-0.txt" commands 1)
  for p in 0 1 2; do
    if [ "$p" -eq 0 ]; then
      row="| ${labels[$i]} | $(commas "$operations") | ${policies[$p]} |"
    else
      row="|  |  | ${policies[$p]} |"
    fi
    for j in "${!models[@]}"; do
      row+=" $(commas "$(metric "$work/model-$j.txt" heap_peak $((p + 1)))") | $(metric "$work/model-$j.txt" utilization $((p + 1))) |"
    done
    echo "$row |  |"
  done
  row="|  |  | system |"
  row+=" | $(metric "$work/model-0.txt" utilization 4) |"
  for _ in "${models[@]:1}"; do row+=" |  |"; done
  row+=" $(commas "$(metric "$work/model-0.txt" footprint_peak 4)") | $(commas "$(metric "$work/model-0.txt" resident_peak 4)") |"
  echo "$row"
done
echo
echo "(system: $(metric "$work/model-0.txt" allocator 4), $(ldd --version 2>/dev/null | head -n 1 | sed 's/.*) //;s/^/glibc /'); $(python3 --version 2>&1), $(g++ --version | head -n 1), $(sort --version | head -n 1).)"
