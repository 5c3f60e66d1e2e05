#!/usr/bin/env bash
# Writes a warning-heavy churn to standard output: `heapfit-workload churn`
# with a line "x" (an unknown command, one warning each) after every 40
# commands, and the count that reads the whole script. What the cost of the
# diagnostics is measured on:
#   bash bench/warning_churn.sh build-rel 50000 > warn.hf
#   valgrind --tool=callgrind build-rel/heapfit < warn.hf > /dev/null 2>&1
# BUILD holds heapfit and heapfit-workload; POLICY is B unless given.
set -euo pipefail
build=${1:?usage: warning_churn.sh BUILD COMMANDS [POLICY] [SEED]}
commands=${2:?usage: warning_churn.sh BUILD COMMANDS [POLICY] [SEED]}
policy=${3:-B}
seed=${4:-1}
"$build/heapfit-workload" churn "$policy" "$commands" "$seed" |
  awk 'NR > 1 && (NR - 1) % 40 == 0 { print; print "x"; next } { print }' |
  "$build/heapfit" --recount
