#!/usr/bin/env bash
# Load figures of the callback endpoint: builds the release binary and runs the shared HTTP kit
# (../shared/bench/run-http.sh, copied to a scratch directory since ../shared is read-only) with
# the bot as an extra target beside nginx. The kit and every target run inside one private
# network namespace, so that the bot's fixed port 80 is free and nothing else on the machine is
# touched. The bot runs as shipped: debug mode, request log on (its stdout goes to /dev/null, as
# the kit does for every target), the kit's 111-byte message_new event as the body. The kit gives
# every target VK_SECRET_KEY=s3cr3t, the event's own secret; the bot gets another one instead,
# so that each event is read, decoded and checked in full and answered (200, empty body) without
# starting a search: at these rates every accepted event would start one, and searches wait for
# Scryfall's pace of 10 a second, so the backlog would only grow until memory ran out. The
# figures are the endpoint's own, the work every event costs before any search.
#
#   bench/http.sh                      three rounds of 10 s at 64 and 1000 connections
#   DURATION=3s ROUNDS=1 bench/http.sh quick look while iterating
#   PEERS=nginx,go bench/http.sh       more of the kit's peers (see its README; each adds ~65 s)
#
# Other knobs are the kit's (DURATION, ROUNDS, CONNS, BENCH_BODY, SERVER_CPUS, ...). Prints the
# kit's table (req/s, x nginx, p50/p99, CPU per request, RSS) and where the full results are.
# Needs root (or unprivileged user namespaces), wrk and nginx (scripts/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
ROOT=$PWD
SHARED=${SHARED:-$ROOT/../shared}
[[ -x $SHARED/bench/run-http.sh ]] || { echo "http.sh: no kit at $SHARED/bench" >&2; exit 1; }
command -v nginx >/dev/null || { echo "http.sh: nginx missing: run scripts/install-deps" >&2; exit 1; }

release_build cardbot

KIT=$(mktemp -d "${TMPDIR:-/tmp}/cardbot-http-bench.XXXXXX")
cp -r "$SHARED/bench/." "$KIT/"
chmod -R u+w "$KIT"
OUT=$KIT/results
BOT=$ROOT/build/release/cardbot
PEERS=${PEERS:-nginx}

# shellcheck disable=SC2016  # the script's $1... expand in the namespace's shell
in_private_network '
  "$1/run-http.sh" --only "$2" --target "bot|80|exec env VK_SECRET_KEY=not-the-events-secret $3" --out "$4"
' "$KIT" "$PEERS" "$BOT" "$OUT"

echo
echo "== $OUT/table.md"
cat "$OUT/table.md"
