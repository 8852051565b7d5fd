#!/usr/bin/env bash
# The whole bot under load: builds the release preset (the shipped binary and bench/bot_bench)
# and runs the driver, which enters a private network namespace of its own (as root; else a user
# namespace), starts redis-server on localhost:6379 there, one fake proxy for VK, Scryfall and
# the store, and build/release/cardbot with the Scryfall pace lifted. Prints seven tables:
# memory per message in flight with the store held, the same with Long Poll as the intake (the
# fake VK holding the 10,000 events), the hit path's messages/s and CPU per message beside the
# bare cost of the same round trips (both with VK's pace lifted), the same over Long Poll, then,
# with the production pace and the name cache on, 100 distinct free-text messages at once and
# the same again, 1,000 replies against a VK that keeps its limit of 20 calls a second, and 100
# distinct names at once with the local card index on (its memory, and the peak of a rebuild).
# About four and a half minutes (SCENARIOS=name_pace, vk_pace or index_names runs one alone,
# about a minute; index_names writes its bulk files into the build tree the first time; vk_pace
# with PACED_VK_RATE=5 about four; SCENARIOS=in_flight,lp_in_flight,hit_path,lp_hit_path the two
# intakes side by side).
#
#   bench/bot.sh
#   MESSAGES=20000 CONNECTIONS=1000 bench/bot.sh      more in flight
#   HIT_SECONDS=20 HIT_CONNECTIONS=32 WINDOW=4000 PROXY_THREADS=12 BARE_THREADS=8 bench/bot.sh
#   SCENARIOS=name_pace NAME_MESSAGES=40 bench/bot.sh
#   SCENARIOS=vk_pace PACED_MESSAGES=2000 bench/bot.sh
#   SCENARIOS=index_names INDEX_MESSAGES=200 INDEX_PRINTINGS=200000 bench/bot.sh
#   SCENARIOS=vk_pace PACED_VK_RATE=5 bench/bot.sh     VK taking fewer than the bot sends
#   SCENARIOS=lp_in_flight,lp_hit_path LP_BATCH=1000 bench/bot.sh   Long Poll, larger batches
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
#   at VK's rate, 1000 messages, VK taking 20 calls a second (one run, load average 12-16)
#     1000 of 1000 replies, each once; the last 50.12 s after the first post (floor 50 s); 1000
#     calls at VK, none refused, at most 20 in any second (the tightest gap 1.5 ms: a call held
#     up on its way, then the next on time). A send waits until the one 20 before it has been
#     answered and a second more, so that no second at VK holds more than 20 however the calls
#     are delayed. Before that (turns spaced only): 1011 calls, 11 refused, 21 in the busiest
#     second, the last reply after 51.01 s.
#   the same with VK taking 5 a second (PACED_VK_RATE=5; one run, load average 16-17)  1000 of
#     1000 replies, each once; the last 230.25 s after the first post (floor 200 s: 4.3 a second
#     on average); 1018 calls, 18 refused with error 6, at most 6 in any second. Each refusal
#     held the sends a second and cut the pace to three quarters, the replies VK took eased it
#     back, and a refused reply went again first without using up its resends. Before that: 43
#     of 1000 replies (957 given up after five resends each), 5964 calls, 5921 refused.
#   card index, 100 distinct real names at once, CARDBOT_CARD_INDEX=on and Scryfall's prices, the
#     production pacing (one run, load average 10-11): the last reply 4.96 s after the first post
#     (floor 4.95 s at VK's 20 a second; 49.5 s through the API above), 0 requests to Scryfall's
#     API (each name an exact match), every peer one reply. default_cards of 100,000 generated
#     printings of the 19,075 real names and all_cards with a Russian printing of each (16.0 and
#     19.4 MB gzip-compressed; generated cards compress far better than Scryfall's): first start to
#     index in use 2.4 s (both downloads, the filter, the build); resident 63.5 MB against 14.2 MB
#     for the same bot without the index (the index 49 MB); a restart on the folder uses its files
#     in 1.0 s with no download; a new default_cards then builds beside the index in use in 1.0 s,
#     peak 120.3 MB resident (from 63.3), 64.0 MB once swapped in.
#   Long Poll as the intake (batches of 100; three runs, load average 8.5-39.5): in flight, 10000
#     events held at VK  10.67-11.27 KB RSS per message (Callback in the same runs 10.78-11.46);
#     all 10000 read and handed to work in 0.78-0.95 s over 100 a_checks; gate open -> all
#     replies 3.32-3.80 s (Callback 3.46-3.91 s); every peer exactly one reply.
#     Hit path, window 2000: 6280-8400 msg/s (Callback in the same runs 7200-10270: 0.61x once,
#     with the machine 97% busy by other helpers, 0.94x twice), 201.3-233.1 us bot CPU per message
#     (Callback 192.9-223.9, 4% less): the same work per message, and the curl worker near a full
#     core unless the machine is. The poller reads one batch at a time (699-861 a_checks of 97
#     updates in 10 s, ~12-14 ms each: the a_check's round trip, the handing on, the position kept
#     in Redis), some 300-400 times what VK lets a community send (20 replies a second).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
command -v redis-server >/dev/null || { echo "bot.sh: redis-server missing: run scripts/install-deps" >&2; exit 1; }
release_build cardbot bot_bench
exec build/release/bench/bot_bench
