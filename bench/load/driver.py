#!/usr/bin/python3
"""Load and bad-client scenarios against the bot binary (standard library only).

Run by bench/load.sh inside a private network namespace, so that port 80 is the bot's own:

    driver.py BOT_BINARY

Starts the bot on port 80 with its four VK_ settings and with http_proxy/https_proxy pointing
at a stub proxy of this script, which answers every CONNECT (and every proxied GET) with 502
at once and counts them by host: the bot's outside requests fail fast, and the counts show
how many background tasks reached Scryfall and VK. For each scenario it runs a well-behaved
client beside the bad ones (wrk with keep-alive confirmation events, and a probe opening a
fresh connection every 20 ms), samples the bot's VmRSS, open fds and threads every 100 ms, then
waits for the fds to come back to their idle count and checks that the bot still answers.
Figures are printed, nothing is asserted on time.

Knobs (environment): HOLD [6] seconds of well-behaved load per scenario, IDLE_CONNS [10000],
BURST [100000] events per burst round, BURST_ROUNDS [2], SLOW [1000] slowloris clients,
HELD_HEADS [4000] heads announcing 1 MiB that send 16 bytes of their body and then nothing.
"""
import collections
import json
import multiprocessing
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 80
SECRET = "s3cr3t"
GROUP = 123
CONFIRM = "confirm-4e1d"
HOLD = float(os.environ.get("HOLD", "6"))
IDLE_CONNS = int(os.environ.get("IDLE_CONNS", "10000"))
BURST = int(os.environ.get("BURST", "100000"))
BURST_ROUNDS = int(os.environ.get("BURST_ROUNDS", "2"))
SLOW = int(os.environ.get("SLOW", "1000"))
HELD_HEADS = int(os.environ.get("HELD_HEADS", "4000"))
READERS = 20  # clients that pipeline requests and never read the answers
ADMIN_PORT = 9180  # the admin listener's, by default
SILENT_ADMIN = 75  # connections to it that never send a byte
PIPELINED = 60000  # requests each: about 10 MiB, more than the socket buffers hold
MIB = 1 << 20
SETTLE = 2.5  # seconds between the end of a scenario and its idle figures

CONFIRM_BODY = json.dumps({"type": "confirmation", "group_id": GROUP, "secret": SECRET})
MESSAGE_BODY = json.dumps({"type": "message_new",
                           "object": {"text": "Lightning Bolt", "peer_id": 2000000001},
                           "group_id": GROUP, "secret": SECRET})


def request(body, path="/callback/message", extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: bot\r\nContent-Type: application/json\r\n{extra}"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def bare_post(extra, body=b""):
    """A POST to the callback whose head is Host and `extra` (header lines, each ending in CRLF)
    alone: the framing (Content-Length, Transfer-Encoding) is the caller's to give, or to get
    wrong."""
    return f"POST /callback/message HTTP/1.1\r\nHost: bot\r\n{extra}\r\n".encode() + body


CONFIRM_REQUEST = request(CONFIRM_BODY)
MESSAGE_REQUEST = request(MESSAGE_BODY)

CONTENT_LENGTH = re.compile(rb"\r\ncontent-length:\s*(\d+)", re.I)


def take_responses(buf):
    """Splits the complete responses off the front of buf: ([(status, body)], rest)."""
    out = []
    pos = 0
    while True:
        end = buf.find(b"\r\n\r\n", pos)
        if end < 0:
            break
        head = buf[pos:end]
        try:
            status = int(head[9:12])
        except ValueError:
            status = -1
        m = CONTENT_LENGTH.search(head)
        length = int(m.group(1)) if m and status >= 200 else 0
        if len(buf) < end + 4 + length:
            break
        out.append((status, bytes(buf[end + 4:end + 4 + length])))
        pos = end + 4 + length
    return out, buf[pos:]


def connect(timeout=5.0):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def closed_by_peer(socks):
    """How many of the connections the other side has closed (or reset)."""
    n = 0
    for s in socks:
        s.setblocking(False)  # with a time-out set, recv would wait for data first
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                n += 1
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


def health_check(timeout=3.0):
    """GET /healthz on the admin listener as a container's health check asks it: (whether it
    answered 200 within `timeout`, the seconds it took)."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", ADMIN_PORT), timeout=timeout) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bot\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        return got.startswith(b"HTTP/1.1 200"), time.monotonic() - t0
    except OSError:
        return False, time.monotonic() - t0


def exchange(data, timeout=2.0):
    """One request on a fresh connection: (status, body) of the first reply, or None."""
    try:
        with connect(timeout) as s:
            s.sendall(data)
            buf = b""
            while True:
                got, _ = take_responses(buf)
                if got:
                    return got[0]
                chunk = s.recv(65536)
                if not chunk:
                    return None
                buf += chunk
    except OSError:
        return None


# ---------------------------------------------------------------- stub proxy (own process)

# "closed before asking": connections the bot gave up before sending its request line (a
# transfer cancelled or timed out just as it connected)
PROXY_KINDS = ("scryfall", "vk", "store", "other", "closed before asking")
PROXY_PROCESSES = 4  # a single Python process would set the pace of the bot's outside requests


def proxy_main(listener, counts):
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, None)
    reply = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    while True:
        for key, _ in sel.select():
            if key.data is None:
                for _ in range(256):
                    try:
                        conn, _ = listener.accept()
                    except BlockingIOError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, [b""])
                continue
            conn = key.fileobj
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            key.data[0] += chunk
            head = key.data[0]
            if chunk and b"\r\n\r\n" not in head:
                continue
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            if not head:
                kind = 4
            elif "scryfall" in line:
                kind = 0
            elif "vk.com" in line:
                kind = 1
            elif "starcitygames" in line:
                kind = 2
            else:
                kind = 3
            with counts[kind].get_lock():
                counts[kind].value += 1
            try:
                conn.send(reply)
            except OSError:
                pass
            sel.unregister(conn)
            conn.close()


class StubProxy:
    def __init__(self):
        self.port = 0
        listeners = []
        for _ in range(PROXY_PROCESSES):  # one listener each, the kernel spreads connections
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            listener.bind(("127.0.0.1", self.port))
            listener.listen(4096)
            self.port = listener.getsockname()[1]
            listeners.append(listener)
        self.counts = [multiprocessing.Value("q", 0) for _ in PROXY_KINDS]
        self.processes = [multiprocessing.Process(target=proxy_main, args=(listener, self.counts),
                                                  daemon=True) for listener in listeners]
        for process in self.processes:
            process.start()
        for listener in listeners:
            listener.close()

    def snapshot(self):
        return {k: c.value for k, c in zip(PROXY_KINDS, self.counts)}

    def stop(self):
        for process in self.processes:
            process.terminate()
            process.join()


# ---------------------------------------------------------------- bot process and its figures

class Monitor(threading.Thread):
    """Samples VmRSS, VmHWM, Threads and the open fds of the bot every 100 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.lock = threading.Lock()
        self.stop_flag = False
        self.current = self.sample()
        self.reset()

    def sample(self):
        fig = {"rss": 0, "hwm": 0, "vm": 0, "threads": 0, "fds": 0}
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        fig["rss"] = int(line.split()[1])
                    elif line.startswith("VmHWM:"):
                        fig["hwm"] = int(line.split()[1])
                    elif line.startswith("VmSize:"):
                        fig["vm"] = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        fig["threads"] = int(line.split()[1])
            fig["fds"] = len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            pass
        return fig

    def reset(self):
        with self.lock:
            self.peak = dict(self.current)

    def peaks(self):
        with self.lock:
            return dict(self.peak)

    def run(self):
        while not self.stop_flag:
            fig = self.sample()
            with self.lock:
                self.current = fig
                for k, v in fig.items():
                    self.peak[k] = max(self.peak[k], v)
            time.sleep(0.1)


def kib(n):
    return f"{n / 1024:.1f} MiB"


# ---------------------------------------------------------------- the well-behaved client

class WellBehaved:
    """wrk on keep-alive connections, plus a probe that opens a fresh connection every 20 ms."""

    def __init__(self):
        self.wrk = None
        self.probe = None

    def start(self, seconds=HOLD):
        env = dict(os.environ, LOAD_CONFIRM=CONFIRM, LOAD_BODY=CONFIRM_BODY)
        self.wrk = subprocess.Popen(
            ["wrk", "-t2", "-c8", f"-d{seconds:g}s", "--timeout", "2s", "-s",
             os.path.join(HERE, "confirm.lua"), f"http://127.0.0.1:{PORT}/callback/message"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.probe_stats = {"ok": 0, "failed": 0, "lat": []}
        self.probe_stop = threading.Event()
        self.probe = threading.Thread(target=self._probe, daemon=True)
        self.probe.start()

    def _probe(self):
        while not self.probe_stop.is_set():
            t0 = time.monotonic()
            got = exchange(CONFIRM_REQUEST, timeout=2.0)
            dt = time.monotonic() - t0
            if got == (200, CONFIRM.encode()):
                self.probe_stats["ok"] += 1
                self.probe_stats["lat"].append(dt)
            else:
                self.probe_stats["failed"] += 1
            self.probe_stop.wait(max(0.0, 0.02 - dt))

    def finish(self):
        out, _ = self.wrk.communicate()
        self.probe_stop.set()
        self.probe.join()
        m = re.search(r"LOADJSON (\{.*\})", out)
        wrk = json.loads(m.group(1)) if m else {"requests": 0, "duration_us": 1, "wrong": -1,
                                                "err_connect": -1, "err_read": -1,
                                                "err_write": -1, "err_timeout": -1,
                                                "lat_p50_us": 0, "lat_p99_us": 0,
                                                "lat_max_us": 0, "raw": out}
        lat = sorted(self.probe_stats["lat"])
        probe = {"ok": self.probe_stats["ok"], "failed": self.probe_stats["failed"],
                 "p50_ms": 1000 * statistics.median(lat) if lat else 0.0,
                 "max_ms": 1000 * lat[-1] if lat else 0.0}
        return wrk, probe


# ---------------------------------------------------------------- clients run together

class Fleet:
    """Connections that each send their payload as fast as the bot takes it and read until the
    bot closes, all at once on one selector. Results per connection: statuses, how it ended
    ('eof', 'reset' or 'open' at the time-out), bytes of the payload sent."""

    def __init__(self, specs):
        # specs: [(label, payload bytes, half-close after sending)]
        self.conns = []
        for label, payload, shut in specs:
            s = connect()
            s.setblocking(False)
            self.conns.append({"label": label, "sock": s, "out": memoryview(payload), "sent": 0,
                               "shut": shut, "in": b"", "statuses": [], "end": None,
                               "t0": time.monotonic(), "t_reply": None})

    def run(self, timeout):
        sel = selectors.DefaultSelector()
        for c in self.conns:
            sel.register(c["sock"], selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        live = len(self.conns)
        deadline = time.monotonic() + timeout
        while live and time.monotonic() < deadline:
            for key, ev in sel.select(0.1):
                c = key.data
                if c["end"]:
                    continue
                s = c["sock"]
                if ev & selectors.EVENT_WRITE:
                    try:
                        c["sent"] += s.send(c["out"][c["sent"]:c["sent"] + 262144])
                    except BlockingIOError:
                        pass
                    except OSError:
                        c["out"] = c["out"][:c["sent"]]  # the bot closed: stop sending
                    if c["sent"] >= len(c["out"]):
                        if c["shut"]:
                            try:
                                s.shutdown(socket.SHUT_WR)
                            except OSError:
                                pass
                        sel.modify(s, selectors.EVENT_READ, c)
                if ev & selectors.EVENT_READ:
                    try:
                        chunk = s.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk = None
                    if chunk:
                        got, c["in"] = take_responses(c["in"] + chunk)
                        if got and c["t_reply"] is None:
                            c["t_reply"] = time.monotonic() - c["t0"]
                        c["statuses"] += [st for st, _ in got]
                        continue
                    c["end"] = "eof" if chunk == b"" else "reset"
                    sel.unregister(s)
                    live -= 1
        for c in self.conns:
            c["end"] = c["end"] or "open"
            c["sock"].close()
        return self.conns


def outcome(c):
    st = "+".join(str(s) for s in c["statuses"]) or "no reply"
    return f"{st}, {c['end']}"


# ---------------------------------------------------------------- scenarios

class Bench:
    def __init__(self, binary):
        self.proxy = StubProxy()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "VK_TOKEN": "bench-token",
            "VK_SECRET_KEY": SECRET,
            "VK_GROUP_ID": str(GROUP),
            "VK_CONFIRMATION_STRING": CONFIRM,
            "CARDBOT_MODE": "release",
            "CARDBOT_SCRYFALL_INTERVAL_MS": "0",
            "http_proxy": f"http://127.0.0.1:{self.proxy.port}",
            "https_proxy": f"http://127.0.0.1:{self.proxy.port}",
        }
        self.stderr_path = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                        f"cardbot-load-{os.getpid()}.stderr")
        self.stderr = open(self.stderr_path, "w")
        self.bot = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                    stderr=self.stderr)
        deadline = time.monotonic() + 10
        while exchange(CONFIRM_REQUEST, 0.5) != (200, CONFIRM.encode()):
            if self.bot.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"load: the bot did not come up (see {self.stderr_path})")
            time.sleep(0.05)
        self.mon = Monitor(self.bot.pid)
        self.mon.start()
        time.sleep(0.5)
        self.base = self.mon.sample()
        self.client = WellBehaved()
        self.rows = []
        print(f"bot pid {self.bot.pid}: {self.base['threads']} threads, idle at "
              f"{kib(self.base['rss'])} RSS, {self.base['fds']} fds; "
              f"fd limit (soft) {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}", flush=True)

    def settled(self):
        """The figures once the bot has had time to hand memory back (it does so about a second
        after activity ends)."""
        time.sleep(SETTLE)
        return self.mon.sample()

    def wait_idle(self, limit):
        """Waits (at most `limit` s) for the fds to come back to the idle count and stay there
        for half a second; returns the seconds it took, or None."""
        t0 = time.monotonic()
        since = None
        while time.monotonic() - t0 < limit:
            fig = self.mon.sample()
            if fig["fds"] <= self.base["fds"]:
                since = since or time.monotonic()
                if time.monotonic() - since >= 0.5:
                    return since - t0
            else:
                since = None
            time.sleep(0.05)
        return None

    def scenario(self, name, attack, idle_limit=20.0):
        print(f"\n== {name}", flush=True)
        before = self.proxy.snapshot()
        self.mon.reset()
        t0 = time.monotonic()
        notes = attack()
        spent = time.monotonic() - t0
        peak = self.mon.peaks()
        back = self.wait_idle(idle_limit)
        idle = self.settled()
        alive = exchange(CONFIRM_REQUEST) == (200, CONFIRM.encode())
        after = self.proxy.snapshot()
        wrk, probe = notes.pop("served")
        for line in notes.pop("lines", []):
            print("   " + line)
        for k, v in notes.items():
            print(f"   {k}: {v}")
        rps = wrk["requests"] / (wrk["duration_us"] / 1e6)
        errors = sum(wrk[k] for k in ("err_connect", "err_read", "err_write", "err_timeout"))
        print(f"   served (wrk, 8 keep-alive conns): {wrk['requests']} requests, {rps:.0f}/s, "
              f"p50 {wrk['lat_p50_us'] / 1000:.2f} ms, p99 {wrk['lat_p99_us'] / 1000:.2f} ms, "
              f"max {wrk['lat_max_us'] / 1000:.1f} ms; socket errors {errors}, "
              f"wrong answers {wrk['wrong']}")
        print(f"   served (probe, fresh conn / 20 ms): {probe['ok']} ok, {probe['failed']} "
              f"failed, p50 {probe['p50_ms']:.2f} ms, max {probe['max_ms']:.1f} ms")
        print(f"   bot peak: {kib(peak['rss'])} RSS, {peak['fds']} fds, {peak['threads']} "
              f"threads; back at idle: {kib(idle['rss'])} RSS, {idle['fds']} fds "
              f"({'after %.1f s' % back if back is not None else 'NOT within %g s' % idle_limit})"
              f"; still serving: {'yes' if alive else 'NO'}")
        delta = {k: after[k] - before[k] for k in after if after[k] != before[k]}
        print(f"   outside requests the bot made (stub proxy): {delta or 'none'}", flush=True)
        self.rows.append((name, wrk["requests"], rps, errors + max(wrk["wrong"], 0),
                          probe["failed"], peak, idle, back, alive, spent))

    # 1 -------------------------------------------------------------------------------------
    def idle_connections(self):
        n = IDLE_CONNS
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft < n + 500:
            n = max(0, soft - 500)
            print(f"   fd limit {soft}: holding {n} connections instead of {IDLE_CONNS}")
        socks = []
        t0 = time.monotonic()
        failed = 0
        for _ in range(n):
            try:
                socks.append(connect())
            except OSError:
                failed += 1
        opened = time.monotonic() - t0
        # wait until the bot has accepted them all (or 5 s)
        deadline = time.monotonic() + 5
        while self.mon.sample()["fds"] < self.base["fds"] + len(socks) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        accepted = self.mon.sample()["fds"] - self.base["fds"]
        self.client.start()
        served = self.client.finish()
        closed_by_bot = closed_by_peer(socks)
        for s in socks:
            s.close()
        return {"served": served,
                "idle connections": f"{len(socks)} opened in {opened:.2f} s ({failed} failed), "
                                    f"{accepted} held by the bot, {closed_by_bot} closed by it "
                                    f"while held"}

    # 2 -------------------------------------------------------------------------------------
    def burst(self, total, conns=100, depth=64):
        """`total` message_new events pipelined over `conns` keep-alive connections."""
        per = [total // conns + (1 if i < total % conns else 0) for i in range(conns)]
        socks = [connect() for _ in range(conns)]
        sel = selectors.DefaultSelector()
        state = []
        for s, n in zip(socks, per):
            s.setblocking(False)
            k = min(depth, n)
            st = {"sock": s, "left": n - k, "inflight": k, "out": MESSAGE_REQUEST * k, "in": b""}
            state.append(st)
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, st)
        statuses = collections.Counter()
        done_conns = 0
        ended = 0
        t0 = time.monotonic()
        deadline = t0 + 120
        while done_conns + ended < conns and time.monotonic() < deadline:
            for key, ev in sel.select(0.5):
                st = key.data
                s = st["sock"]
                if ev & selectors.EVENT_WRITE and st["out"]:
                    try:
                        sent = s.send(st["out"])
                        st["out"] = st["out"][sent:]
                    except BlockingIOError:
                        pass
                    if not st["out"]:
                        sel.modify(s, selectors.EVENT_READ, st)
                if ev & selectors.EVENT_READ:
                    try:
                        chunk = s.recv(262144)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk = b""
                    if not chunk:
                        sel.unregister(s)
                        ended += 1
                        continue
                    got, st["in"] = take_responses(st["in"] + chunk)
                    for status, body in got:
                        statuses[(status, body)] += 1
                    st["inflight"] -= len(got)
                    if st["left"] and st["inflight"] <= depth // 2 and not st["out"]:
                        k = min(depth - st["inflight"], st["left"])
                        st["out"] = MESSAGE_REQUEST * k
                        st["inflight"] += k
                        st["left"] -= k
                        sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE, st)
                    if st["left"] == 0 and st["inflight"] == 0:
                        sel.unregister(s)
                        done_conns += 1
        spent = time.monotonic() - t0
        for s in socks:
            s.close()
        ok = statuses.pop((200, b"ok"), 0)
        return ok, spent, dict(statuses), ended

    def event_burst(self):
        lines = []
        self.client.start(HOLD)
        for r in range(1, BURST_ROUNDS + 1):
            before = self.proxy.snapshot()
            ok, spent, other, ended = self.burst(BURST)
            if r == 1:
                served = self.client.finish()
            # the tasks end when their reply to VK has failed at the stub
            t0 = time.monotonic()
            last, still = None, time.monotonic()
            while time.monotonic() - t0 < 60:
                vk = self.proxy.snapshot()["vk"] - before["vk"]
                if vk >= ok:
                    break
                if vk != last:
                    last, still = vk, time.monotonic()
                elif time.monotonic() - still > 5:
                    break
                time.sleep(0.05)
            drained = time.monotonic() - t0
            after = self.proxy.snapshot()
            fig = self.settled()
            lines.append(
                f"round {r}: {ok} of {BURST} answered 200 \"ok\" in {spent:.2f} s "
                f"({ok / spent:.0f}/s){', other answers %s' % other if other else ''}"
                f"{', %d connections closed by the bot' % ended if ended else ''}; "
                f"tasks reached Scryfall {after['scryfall'] - before['scryfall']}, "
                f"VK {after['vk'] - before['vk']} times within {drained:.1f} s after the "
                f"burst; {SETTLE:g} s later {kib(fig['rss'])} RSS, {fig['fds']} fds")
        return {"served": served, "lines": lines}

    # 3 -------------------------------------------------------------------------------------
    def slow_clients(self):
        head = bare_post("User-Agent: " + "s" * 200 + "\r\n")
        body_head = CONFIRM_REQUEST.split(b"\r\n\r\n")[0] + b"\r\n\r\n"
        slow_heads = [connect() for _ in range(SLOW)]
        slow_bodies = [connect() for _ in range(SLOW // 5)]
        readers = [connect() for _ in range(READERS)]
        silent_admin = [socket.create_connection(("127.0.0.1", ADMIN_PORT), timeout=5.0)
                        for _ in range(SILENT_ADMIN)]
        health = []  # (answered 200 within 3 s, seconds) of a health check each second
        checking = threading.Event()

        def check_health():  # on a thread of its own: a check may wait its whole time-out
            while not checking.wait(max(0.0, 1.0 - (health[-1][1] if health else 0.0))):
                health.append(health_check())

        checker = threading.Thread(target=check_health, daemon=True)
        checker.start()
        for s in slow_bodies:
            s.sendall(body_head)
        for s in readers:
            s.setblocking(False)
        pipeline = CONFIRM_REQUEST * PIPELINED
        reader_sent = [0] * len(readers)
        self.client.start()
        t0 = time.monotonic()
        tick = 0
        while time.monotonic() - t0 < HOLD:
            for s in slow_heads:
                try:
                    s.send(head[tick:tick + 1])
                except OSError:
                    pass
            for s in slow_bodies:
                try:
                    s.send(CONFIRM_BODY.encode()[tick:tick + 1])
                except OSError:
                    pass
            for i, s in enumerate(readers):  # pipelining, never reading
                try:
                    while reader_sent[i] < len(pipeline):
                        reader_sent[i] += s.send(pipeline[reader_sent[i]:reader_sent[i] + 65536])
                except OSError:
                    pass
            tick += 1
            time.sleep(max(0.0, t0 + tick - time.monotonic()))
        served = self.client.finish()
        checking.set()
        checker.join()

        lines = [
            f"{len(slow_heads)} clients sending a head a byte a second ({tick} bytes each): "
            f"{closed_by_peer(slow_heads)} closed by the bot",
            f"{len(slow_bodies)} clients sending a body a byte a second: "
            f"{closed_by_peer(slow_bodies)} closed by the bot",
            f"{len(readers)} clients pipelining confirmations without reading: "
            f"{sum(reader_sent) // len(CONFIRM_REQUEST)} requests taken by the kernel and bot "
            f"before they stalled (of {PIPELINED * len(readers)})",
            f"{SILENT_ADMIN} silent connections to the admin listener: "
            f"{sum(ok for ok, _ in health)} of {len(health)} health checks (GET /healthz, 3 s "
            f"time-out, one a second) answered, the slowest in "
            f"{1000 * max((t for _, t in health), default=0):.0f} ms; {closed_by_peer(silent_admin)} of the "
            f"silent ones closed by the bot",
        ]
        for s in slow_heads + slow_bodies + readers + silent_admin:
            s.close()
        return {"served": served, "lines": lines}

    # 4 -------------------------------------------------------------------------------------
    def big_bodies(self, each=50):
        def event_of(size):
            frame = json.dumps({"type": "message_new",
                                "object": {"text": "Lightning Bolt", "peer_id": 1},
                                "group_id": GROUP, "secret": SECRET, "pad": ""})
            return (frame[:-2] + "x" * (size - len(frame)) + '"}').encode()

        over = event_of(2 * MIB)
        chunked = b"".join(b"%x\r\n" % len(part) + part + b"\r\n"
                           for part in (over[i:i + 65536] for i in range(0, 20 * 65536, 65536)))
        cases = [
            ("Content-Length 1 MiB exactly (at the bound)", "200",
             bare_post(f"Content-Length: {MIB}\r\n") + event_of(MIB), False),
            ("Content-Length 1 MiB + 1, body sent", "413",
             bare_post(f"Content-Length: {MIB + 1}\r\n") + event_of(MIB + 1), False),
            ("Content-Length 2 MiB, head only", "413",
             bare_post(f"Content-Length: {2 * MIB}\r\n"), False),
            ("Content-Length 2 MiB, body streamed", "413",
             bare_post(f"Content-Length: {2 * MIB}\r\n") + over, False),
            ("Content-Length 2 MiB, Expect: 100-continue", "413",
             bare_post(f"Content-Length: {2 * MIB}\r\nExpect: 100-continue\r\n"), False),
            ("chunked, 1.25 MiB in 64 KiB chunks", "413",
             bare_post("Transfer-Encoding: chunked\r\n") + chunked + b"0\r\n\r\n", False),
            ("Content-Length 10^18", "413",
             bare_post("Content-Length: 1000000000000000000\r\n"), False),
        ]
        held = self.held_heads()
        result = self.run_cases(cases, each, "bodies over the bound")
        result["lines"].insert(0, held)
        return result

    def held_heads(self):
        """Heads announcing 1 MiB, each with 16 bytes of its body and then nothing, as an attacker
        holds them for the body's time-out (about 600 KB sent for the 4000): what the bot's
        address space and resident memory take on for them."""
        before = self.mon.sample()
        socks = []
        for _ in range(HELD_HEADS):
            s = connect()
            s.sendall(bare_post(f"Content-Length: {MIB}\r\n") + b"x" * 16)
            socks.append(s)
        time.sleep(1.0)  # for the bot to have read them all; figures only
        held = self.mon.sample()
        for s in socks:
            s.close()
        return (f"{HELD_HEADS} heads announcing 1 MiB with 16 bytes each, held: address space "
                f"{kib(before['vm'])} -> {kib(held['vm'])}, RSS {kib(before['rss'])} -> "
                f"{kib(held['rss'])}")

    def run_cases(self, cases, each, what):
        specs = [(label, payload, shut) for label, _, payload, shut in cases
                 for _ in range(each)]
        self.client.start()
        t0 = time.monotonic()
        conns = Fleet(specs).run(timeout=5.0)
        spent = time.monotonic() - t0
        served = self.client.finish()
        lines = [f"{len(specs)} connections ({each} per case) in {spent:.2f} s:"]
        unexpected = 0
        for label, expected, _, _ in cases:
            mine = [c for c in conns if c["label"] == label]
            got = collections.Counter(outcome(c) for c in mine)
            replies = [c["t_reply"] for c in mine if c["t_reply"] is not None]
            sent = statistics.median(c["sent"] for c in mine)
            wrong = sum(n for o, n in got.items() if not o.startswith(expected))
            unexpected += wrong
            lines.append(f"  {label}: expected {expected}; got "
                         + ", ".join(f"{n}x {o}" for o, n in got.most_common())
                         + (f"; first reply after {1000 * statistics.median(replies):.1f} ms"
                            if replies else "")
                         + f"; {sent / 1024:.0f} KiB sent"
                         + (f"  <-- {wrong} UNEXPECTED" if wrong else ""))
        lines.append(f"unexpected answers ({what}): {unexpected}")
        return {"served": served, "lines": lines}

    # 5 -------------------------------------------------------------------------------------
    def malformed(self, each=100):
        ok = CONFIRM_BODY.encode()
        many = "".join(f"H{i}: v\r\n" for i in range(6000))  # 56 KiB, under the 64 KiB bound
        cases = [
            ("chunk size not hex", "400", bare_post("Transfer-Encoding: chunked\r\n", b"zz\r\nhi\r\n0\r\n\r\n"), False),
            ("chunk longer than its size", "400", bare_post("Transfer-Encoding: chunked\r\n", b"2\r\nhello\r\n0\r\n\r\n"), False),
            ("chunk size overflowing 64 bits", "400", bare_post("Transfer-Encoding: chunked\r\n", b"1" + b"0" * 20 + b"\r\nx\r\n"), False),
            ("chunked body cut off by the client", "no reply", bare_post("Transfer-Encoding: chunked\r\n", b"10\r\nabc"), True),
            ("Content-Length twice, differing", "400", bare_post(f"Content-Length: {len(ok)}\r\nContent-Length: 3\r\n", ok), False),
            ("Content-Length negative", "400", bare_post("Content-Length: -1\r\n"), False),
            ("Content-Length and chunked together", "400",
             bare_post(f"Content-Length: {len(ok)}\r\nTransfer-Encoding: chunked\r\n", ok), False),
            ("70 KiB of header fields", "431", bare_post("X-Flood: " + "a" * 70000 + "\r\n"), False),
            ("6000 header fields (56 KiB, under the bound)", "200",
             bare_post(many + f"Content-Length: {len(ok)}\r\n", ok), False),
            ("header without a colon", "400", bare_post("NoColonHere\r\n"), False),
            ("NUL in a header value", "400", bare_post("X-A: a\x00b\r\n"), False),
            ("invalid method G@T", "400", b"G@T /callback/message HTTP/1.1\r\nHost: bot\r\n\r\n", False),
            ("unknown method FOO", "404", b"FOO /callback/message HTTP/1.1\r\nHost: bot\r\n\r\n", False),
            ("lower-case method post", "404", CONFIRM_REQUEST.replace(b"POST", b"post", 1), False),
            ("HTTP/2 preface", "400", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", False),
            ("HTTP/9.9", "400", CONFIRM_REQUEST.replace(b"HTTP/1.1", b"HTTP/9.9", 1), False),
            ("binary garbage (a TLS hello)", "400", bytes.fromhex("160301020001000200") + os.urandom(200), False),
            ("bad percent-encoding in the path", "400", request(CONFIRM_BODY, "/callback/%zz"), False),
            ("valid request, then garbage", "200+400", CONFIRM_REQUEST + b"\x01\x02 nonsense\r\n\r\n", False),
        ]
        return self.run_cases(cases, each, "malformed requests")

    # 6 -------------------------------------------------------------------------------------
    def fd_exhaustion(self):
        """The bot's soft fd limit lowered to room for 1000 connections, 1500 held: accepting
        fails with EMFILE (retried with growing pauses) until they go."""
        soft, hard = resource.prlimit(self.bot.pid, resource.RLIMIT_NOFILE)
        limit = self.base["fds"] + 1000
        resource.prlimit(self.bot.pid, resource.RLIMIT_NOFILE, (limit, hard))
        try:
            self.client.start()  # its keep-alive connections are open before the fds run out
            time.sleep(0.3)
            socks = [connect() for _ in range(1500)]  # the kernel completes them all
            time.sleep(HOLD - 0.3)
            held = self.mon.sample()["fds"]
            served = self.client.finish()
            t0 = time.monotonic()
            for sock in socks:
                sock.close()
            deadline = t0 + 10
            while exchange(CONFIRM_REQUEST, 0.5) != (200, CONFIRM.encode()) and \
                    time.monotonic() < deadline:
                pass
            back = time.monotonic() - t0
        finally:
            resource.prlimit(self.bot.pid, resource.RLIMIT_NOFILE, (soft, hard))
        return {"served": served,
                "lines": [f"fd limit {limit}, 1500 connections held: the bot had {held} fds open; "
                          f"a fresh connection was served {back:.2f} s after they closed "
                          "(the probe's failures while they were held are expected)"]}

    def run(self):
        self.scenario(f"1. {IDLE_CONNS} idle connections held open", self.idle_connections)
        self.scenario(f"2. {BURST} message_new events in a burst, {BURST_ROUNDS} rounds",
                      self.event_burst, idle_limit=60.0)
        self.scenario(f"3. slowloris: {SLOW} slow heads, {SLOW // 5} slow bodies, "
                      f"{READERS} clients that never read, {SILENT_ADMIN} silent at the admin "
                      "port", self.slow_clients)
        self.scenario("4. bodies over the 1 MiB bound", self.big_bodies)
        self.scenario("5. malformed HTTP", self.malformed)
        self.scenario("6. fds exhausted: limit lowered, 1500 connections held",
                      self.fd_exhaustion)

        fig = self.mon.sample()
        t0 = time.monotonic()
        self.bot.send_signal(signal.SIGTERM)
        # The stop waits for the replies still owed (CARDBOT_DRAIN_TIMEOUT, 45 s), and the stub's
        # VK fails every one of them: give it that and the few seconds its giving up takes.
        try:
            code = self.bot.wait(60)
        except subprocess.TimeoutExpired:
            self.bot.kill()
            code = "killed after 60 s"
        stopped = time.monotonic() - t0
        self.mon.stop_flag = True
        self.proxy.stop()
        self.stderr.close()
        with open(self.stderr_path, errors="replace") as f:
            err = f.read().splitlines()

        print("\n== summary (RSS in MiB; served = wrk requests, errors = wrk socket errors and "
              "wrong answers, probe = failed fresh-connection requests)")
        print(f"{'scenario':<58} {'served':>8} {'req/s':>7} {'errors':>6} {'probe':>5} "
              f"{'peak RSS':>8} {'peak fds':>8} {'idle RSS':>8} {'idle fds':>8} {'alive':>5}")
        for name, reqs, rps, errors, probe, peak, idle, back, alive, _ in self.rows:
            print(f"{name[:58]:<58} {reqs:>8} {rps:>7.0f} {errors:>6} {probe:>5} "
                  f"{peak['rss'] / 1024:>8.1f} {peak['fds']:>8} {idle['rss'] / 1024:>8.1f} "
                  f"{idle['fds']:>8} {'yes' if alive else 'NO':>5}")
        print(f"idle at start: {self.base['rss'] / 1024:.1f} MiB RSS, {self.base['fds']} fds; "
              f"VmHWM over the run {fig['hwm'] / 1024:.1f} MiB")
        print(f"SIGTERM: exit status {code} after {stopped:.2f} s; the bot wrote {len(err)} "
              f"lines on stderr ({self.stderr_path})")
        # reports start at the margin, their details are indented
        reports = collections.Counter(line for line in err if line and not line[0].isspace())
        for line, n in reports.most_common(8):
            print(f"   {n}x {line[:160]}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: driver.py BOT_BINARY")
    Bench(sys.argv[1]).run()


if __name__ == "__main__":
    main()
