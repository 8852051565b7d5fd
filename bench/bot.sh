#!/usr/bin/env bash
# The whole bot under load: builds the release preset (the shipped binary and bench/bot_bench)
# and runs the driver, which enters a private network namespace of its own (as root; else a user
# namespace), starts redis-server on localhost:6379 there, one fake proxy for VK, Scryfall and
# the store, and build/release/cardbot with the Scryfall pace lifted. Prints five tables:
# memory per message in flight with the store held, the hit path's messages/s and CPU per
# message beside the bare cost of the same round trips (both with VK's pace lifted), then, with
# the production pace and the name cache on, 100 distinct free-text messages at once and the
# same again, 1,000 replies against a VK that keeps its limit of 20 calls a second, and the
# deploy drill: three instances behind nginx with the durable queue, 1,000 messages over 50 s
# through a rolling restart and a SIGKILL. About five minutes (SCENARIOS=name_pace, vk_pace or
# drill runs one alone, one to two minutes).
#
#   bench/bot.sh
#   MESSAGES=20000 CONNECTIONS=1000 bench/bot.sh      more in flight
#   HIT_SECONDS=20 HIT_CONNECTIONS=32 WINDOW=4000 PROXY_THREADS=12 BARE_THREADS=8 bench/bot.sh
#   SCENARIOS=name_pace NAME_MESSAGES=40 bench/bot.sh
#   SCENARIOS=vk_pace PACED_MESSAGES=2000 bench/bot.sh
#   SCENARIOS=drill DRILL_MESSAGES=2000 DRILL_SECONDS=100 DRILL_CLAIM_IDLE=10 bench/bot.sh
#
# Other helpers may share the machine: the driver prints the load average beside the figures.
# The bot's threads are told apart by the names they give themselves: today only the curl worker
# (http-client) names itself, so the tables count the others (the server's loops, the two work
# threads, main, control, Asio's name-lookup threads) together as "unnamed", with the busiest of
# them beside the sum: while draining, the two work threads are the pair near a full core.
#
# Measured (15-vCPU VM, release build, other builds and tests running beside: load average 4.5-8,
# 5-11 of 15 cores busy; five runs):
#   in flight, 10000 messages with the store held  9.81-9.91 KB RSS per message (idle 33 MiB
#     after warm-up -> 130 MiB; about 5.6 KB of it is the curl easy handle that each transfer
#     waiting in the HTTP client's line already holds); every peer exactly one reply; gate
#     open -> all replies 6.1-11.7 s, paced by the two work threads that parse store pages
#     (1.6-1.7 of 2 cores, ~1.3 ms CPU per 10 KB page, mostly inside Gumbo)
#   hit path, 16 connections, window 2000          5300-6750 msg/s, 311-383 us bot CPU per message;
#     bare GET + 2 HTTPS GETs (4 threads) 5200-7250 op/s, 198-245 us CPU per op: ratio 1.39-1.59x.
#     Saturated: the bot's curl worker thread (0.96-0.98 of a core, ~75 us per transfer, spent in
#     libcurl's per-transfer work: URL parsing, request building, handle set-up and clean-up);
#     the proxy used 1.1-1.3 of its 8 threads.
#   name pace, 100 distinct names at once (three runs, load average 7-16): the last reply
#     49.52 s after the first post every time (99 x 500 ms; lookups arrived 480-495 ms apart at
#     the least, 500.1 ms at the median); the same 100 again from the name cache: 0.12-0.13 s,
#     no lookup and no store page.
#   at VK's rate, 1000 messages, VK taking 20 calls a second (one run, load average 6.7 -> 4.2,
#     before the two above were run with VK's pace lifted)  1000 of 1000 replies, each once;
#     the last 50.42 s after the first post (floor 50 s); 1004 calls at VK, 4 refused with error
#     6 and taken when resent: calls reach VK up to ~45 ms out of step with their turns (the
#     tightest gap 4.8 ms, 21 in the busiest second), and the rare early one is refused.
#   deploy drill, 3 instances behind nginx with CARDBOT_QUEUE=redis and the shipped claim time
#     (60 s), 1000 messages over 50 s, each instance restarted in turn (SIGTERM, drain, start)
#     and one SIGKILLed 15 s in (two runs, load average 10-16): 1000 of 1000 answered once,
#     0 lost, 0 repeated, every delivery answered "ok" at once (nginx took a stopping
#     instance's 503s and refused connections to another); SIGTERM to exit 1.5-7.9 s per
#     restart; the last reply 76.2-76.6 s after the first post, set by the killed instance's
#     entries (30-37 of them), taken over once idle for the claim time (15 s + 60 s); 1249-1250
#     calls at VK, the rest of 1000 refused with error 6 and sent again.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
command -v redis-server >/dev/null || { echo "bot.sh: redis-server missing: run scripts/install-deps" >&2; exit 1; }
release_build cardbot bot_bench
exec build/release/bench/bot_bench
