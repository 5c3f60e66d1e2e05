#!/usr/bin/env bash
# Records real programs with heapfit-record, replays each trace under the
# three policies and the C library's allocator, and prints the four
# tables of "How the three policies do on real programs", which
# docs/real-programs.md holds.
#
#   bash bench/real_programs.sh
#   MODEL_OPTS="--model=libc --align=8" bash bench/real_programs.sh
#   TABLES="orders coalesce" bash bench/real_programs.sh
#
# The first table has each trace under today's model and under MODEL_OPTS
# (default --model=libc; its options are passed as they are, so any model
# setting heapfit takes can be measured) beside the system's allocator.
# The second has the three recorded programs under --merge=whole --align=16,
# then with each of PARTS (options separated by ";", default
# "--resize=in-place;--mmap-threshold=128K") added alone, then MODEL_OPTS.
# The third has each trace under MODEL_OPTS and each configuration of ORDERS
# (a --compare list, default "F,F:order=lifo,F:order=fifo,N,B": the free
# list's orders and the policies Johnstone and Wilson compared) beside the
# system's allocator; the fourth the three recorded programs under
# MODEL_OPTS and COALESCE (default "F,F:coalesce=deferred,F:coalesce=never").
# TABLES names the tables printed, of "models parts orders coalesce" (all
# four by default).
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

# want NAME: whether TABLES names the table NAME.
tables=" ${TABLES:-models parts orders coalesce} "
for name in $tables; do
  case $name in
  models | parts | orders | coalesce) ;;
  *) fail "TABLES: unknown table $name (models, parts, orders or coalesce)" ;;
  esac
done
want() { [[ $tables == *" $1 "* ]]; }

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

# The model set beside the system, and the parts of it measured one by one
# on top of --merge=whole --align=16 (separated by ";").
model=${MODEL_OPTS:---model=libc}
base="--merge=whole --align=16"
IFS=';' read -r -a parts <<<"${PARTS:---resize=in-place;--mmap-threshold=128K}"

# metric FILE NAME COLUMN: a figure of heapfit's --compare table (columns 1
# to 4 are first, best, worst and system); blank when the row or the figure
# is not there. The system's own rows (allocator, footprint_peak and
# resident_peak of a run without a mapping threshold) hold one figure.
metric() {
  awk -v name="$2" -v col="$3" '{ sub(/^\* /, "  ") }
    $1 == name && name == "allocator" { sub(/^ *allocator +/, ""); print; exit }
    $1 == name { print (NF == 2 && col == 4) ? $2 : $(col + 1); exit }' "$1"
}
# footprint FILE COLUMN: the policy's footprint_peak and footprint_utilization,
# or, without a mapping threshold (nothing mapped, so they are the same
# figures), its heap_peak and utilization.
footprint() {
  local peak
  peak=$(metric "$1" footprint_peak "$2")
  if [ -n "$peak" ]; then
    echo "$(commas "$peak") | $(metric "$1" footprint_utilization "$2")"
  else
    echo "$(commas "$(metric "$1" heap_peak "$2")") | $(metric "$1" utilization "$2")"
  fi
}
commas() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }

# replay FILE TRACE OPTIONS...: heapfit --replay with OPTIONS into FILE, an
# exit of 1 (a failed request) accepted.
replay_into() {
  local out=$1 trace=$2
  shift 2
  "$build/heapfit" --replay "$@" "$trace" >"$out" 2>"$out.err" || {
    status=$?
    [ $status -eq 1 ] || { cat "$out.err" >&2; fail "replaying $trace failed"; }
  }
}
# replay: the three policies compared; compare_json: the --json of a
# comparison (a --compare=... list among the OPTIONS).
replay() { replay_into "$1" "$2" --compare "${@:3}"; }
compare_json() { replay_into "$1" "$2" --json "${@:3}"; }
# cells FILE [header|rule]: a Markdown cell for each run of a --json
# comparison, footprint_peak with footprint_utilization in brackets
# (heap_peak and utilization without a mapping threshold, the system's
# footprint and utilization), or each run's configuration, or the rule under
# them.
cells() {
  python3 - "$@" <<'EOF'
import json
import sys

runs = json.load(open(sys.argv[1]))["runs"]
mode = sys.argv[2] if len(sys.argv) > 2 else ""
cells = []
for run in runs:
    stats = run["stats"]
    if mode == "header":
        cells.append("`%s`" % run["configuration"] if "configuration" in run else "system")
        continue
    if mode == "rule":
        cells.append("---:")
        continue
    peak = stats.get("footprint_peak") or stats["heap_peak"]
    utilization = stats.get("footprint_utilization", stats["utilization"])
    cells.append("{:,} ({:.4f})".format(peak, utilization))
print(("|" if mode == "rule" else " | ").join(cells))
EOF
}

# separate: a blank line between two tables.
printed=
separate() {
  [ -z "$printed" ] || echo
  printed=yes
}

allocator=
policies=(first best worst)
if want models; then
  separate
  echo "| trace | operations | policy | heap_peak (today) | utilization (today) | footprint_peak (\`$model\`) | footprint_utilization (\`$model\`) | resident_peak |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|"
  for i in "${!traces[@]}"; do
    t=${traces[$i]}
    replay "$work/today.txt" "$t" --system
    # shellcheck disable=SC2086
    replay "$work/model.txt" "$t" $model
    operations=$(metric "$work/today.txt" commands 1)
    for p in 0 1 2; do
      if [ "$p" -eq 0 ]; then
        row="| ${labels[$i]} | $(commas "$operations") | ${policies[$p]} |"
      else
        row="|  |  | ${policies[$p]} |"
      fi
      row+=" $(commas "$(metric "$work/today.txt" heap_peak $((p + 1)))") | $(metric "$work/today.txt" utilization $((p + 1))) |"
      echo "$row $(footprint "$work/model.txt" $((p + 1))) |  |"
    done
    echo "|  |  | system |  |  | $(commas "$(metric "$work/today.txt" footprint_peak 4)") | $(metric "$work/today.txt" utilization 4) | $(commas "$(metric "$work/today.txt" resident_peak 4)") |"
  done
  allocator=$(metric "$work/today.txt" allocator 4)
fi

# Each part alone on the three recorded programs: footprint_peak and, in
# brackets, footprint_utilization.
if want parts; then
  separate
  header="| trace | policy | \`$base\` |"
  rule="|---|---|---:|"
  for part in "${parts[@]}"; do
    header+=" + \`$part\` |"
    rule+="---:|"
  done
  echo "$header \`$model\` |"
  echo "$rule---:|"
  for i in 3 4 5; do
    t=${traces[$i]}
    # shellcheck disable=SC2086
    replay "$work/part-base.txt" "$t" $base
    for k in "${!parts[@]}"; do
      # shellcheck disable=SC2086
      replay "$work/part-$k.txt" "$t" $base ${parts[$k]}
    done
    # shellcheck disable=SC2086
    replay "$work/part-model.txt" "$t" $model
    for p in 0 1 2; do
      if [ "$p" -eq 0 ]; then row="| ${labels[$i]} | ${policies[$p]} |"; else row="|  | ${policies[$p]} |"; fi
      for f in base "${!parts[@]}" model; do
        row+=" $(footprint "$work/part-$f.txt" $((p + 1)) | sed 's/ | \(.*\)/ (\1)/') |"
      done
      echo "$row"
    done
  done
fi

# The configurations of ORDERS on every trace, beside the system, and those
# of COALESCE on the three recorded programs.
orders=${ORDERS:-F,F:order=lifo,F:order=fifo,N,B}
coalesce=${COALESCE:-F,F:coalesce=deferred,F:coalesce=never}
if want orders; then
  separate
  for i in "${!traces[@]}"; do
    # shellcheck disable=SC2086
    compare_json "$work/orders.json" "${traces[$i]}" $model --compare="$orders" --system
    if [ "$i" -eq 0 ]; then
      echo "| trace | $(cells "$work/orders.json" header) |"
      echo "|---|$(cells "$work/orders.json" rule)|"
      allocator=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["runs"][-1]["stats"]["allocator"])' "$work/orders.json")
    fi
    echo "| ${labels[$i]} | $(cells "$work/orders.json") |"
  done
fi
if want coalesce; then
  separate
  for i in 3 4 5; do
    # shellcheck disable=SC2086
    compare_json "$work/coalesce.json" "${traces[$i]}" $model --compare="$coalesce"
    if [ "$i" -eq 3 ]; then
      echo "| trace | $(cells "$work/coalesce.json" header) |"
      echo "|---|$(cells "$work/coalesce.json" rule)|"
    fi
    echo "| ${labels[$i]} | $(cells "$work/coalesce.json") |"
  done
fi
echo
echo "(${allocator:+system: $allocator, }$(ldd --version 2>/dev/null | head -n 1 | sed 's/.*) //;s/^/glibc /'); $(python3 --version 2>&1), $(g++ --version | head -n 1), $(sort --version | head -n 1).)"
