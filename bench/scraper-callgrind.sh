#!/usr/bin/env bash
# Instruction counts of the store page path (with the parse's bounds on: its CPU timer set, every
# block counted) and of Gumbo's parse alone (malloc and free, no bounds) on the benchmark pages,
# under valgrind --tool=callgrind, each net of a run that only reads the page. Builds the
# release preset first (JOBS sets its parallelism [6]). Usage: bench/scraper-callgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
release_build scraper_bench
bin=build/release/bench/scraper_bench
pages=build/release/bench/scraper-pages

count() {  # instructions of one run: "Collected : N" from callgrind's summary
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" --once "$1" "$2" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

for page in page-utf8.html page-cp1252.html; do
  base=$(count read "$pages/$page")
  whole=$(( $(count whole "$pages/$page") - base ))
  parse=$(( $(count parse "$pages/$page") - base ))
  awk -v p="$page" -v w="$whole" -v g="$parse" 'BEGIN {
    printf "%-18s whole path %7.1f M instructions, Gumbo parse alone %7.1f M, ratio %.3f\n",
           p, w / 1e6, g / 1e6, w / g }'
done
