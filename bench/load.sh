#!/usr/bin/env bash
# Load and bad-client scenarios against the release binary: 10,000 idle connections, a burst of
# 100,000 message_new events (two rounds), slowloris clients, bodies over the 1 MiB bound,
# malformed HTTP, and fds exhausted (the bot's limit lowered while connections are held), each
# beside a well-behaved client (wrk posting confirmation events on keep-alive connections, and
# a probe opening a fresh connection every 20 ms). Prints, per scenario, what the well-behaved
# client got, the bot's peak RSS/fds/threads, its RSS and fds once back at idle, and whether it
# still answers. Figures only: nothing is asserted on time.
#
# The bot runs as shipped (CARDBOT_MODE=release, request log to /dev/null) in a private network
# namespace, so that port 80 is its own and nothing outside is touched. Its outside requests go
# through http_proxy/https_proxy to a stub proxy of the driver that answers 502 at once and
# counts them per host: the searches fail fast ("service unavailable", whose send to VK fails
# too), and the counts show how many background tasks ran. The Scryfall pace is lifted
# (CARDBOT_SCRYFALL_INTERVAL_MS=0), else 100,000 lookups would queue for hours.
#
#   bench/load.sh                              everything, 2-3 minutes
#   HOLD=3 BURST=20000 bench/load.sh           quicker look while iterating
#
# Knobs (see bench/load/driver.py): HOLD [6] s per scenario, IDLE_CONNS [10000],
# BURST [100000], BURST_ROUNDS [2], SLOW [1000]. Needs root (or unprivileged user namespaces)
# and wrk (scripts/install-deps). Runs `uptime` first and last: the figures depend on what
# else the machine is doing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
ROOT=$PWD
command -v wrk >/dev/null || { echo "load.sh: wrk missing: run scripts/install-deps" >&2; exit 1; }
PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3

release_build cardbot

echo "machine: $(nproc) CPUs; $(uptime)"
# shellcheck disable=SC2016  # the script's $1... expand in the namespace's shell
in_private_network '
  # the namespace has its own copies of these: room for the many short client connections
  sysctl -qw net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1 2>/dev/null || true
  # 10,000 held connections need as many fds in the client and in the bot (which raises its
  # soft limit to the hard one)
  ulimit -Hn 65536 2>/dev/null || echo "load.sh: the hard fd limit stays at $(ulimit -Hn)" >&2
  ulimit -Sn "$(ulimit -Hn)"
  exec "$1" "$2/bench/load/driver.py" "$2/build/release/cardbot"
' "$PY" "$ROOT"
echo "machine: $(uptime)"
