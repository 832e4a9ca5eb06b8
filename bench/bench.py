#!/usr/bin/env python3
"""What running Q9 costs, each figure beside its reference measured in the same run.

    bench/bench.py [--build DIR] [--quick] [--only SECTION,...]

Rows (goal in brackets):
  sampling   tracker CPU per 1,000 ticks at 1 s on a real X server, windows switched now and then,
             against a bare C loop doing the same X11 queries and one SQLite insert per tick,
             both running side by side                                            [<= 1.3x]
  memory     the tracker's peak resident memory while sampling                    [<= 12 MB]
  start      `q9 --help` wall time against `nginx -v` (hyperfine, rounds alternated) [<= 1.5x]
  dashboard  GET /api/dashboard for every tab over a day, week, month and year of a 3-year
             database, against the minimal statements of the same rows in the sqlite3 shell,
             requests and statements alternated, 200 requests a row
                                                                 [<= 1.5x median; p99 <= 2x median]
  page       the built page files at 1, 10 and 50 connections (wrk), against nginx serving the same
             files with the same headers, each serving gzip files compressed once (nginx:
             gzip_static), rounds alternated                                       [>= 0.9x]
  load       50 dashboard clients for 60 s while sampling every second  [0 errors, 0 missed ticks]
  restore    the largest backup the limits allow, against sqlite3's JSON output of the same rows
                                                         [<= 2x time; peak memory <= 3x document]
  size       a generated 3-year database, compacted, against its folded rows and the names they
             point at in the smallest form SQLite stores them (clustered on their keys, no other
             index)                                                                [<= 1.5x]
  sync       writing this computer's device file of a year and of three years (POST /api/sync)
             against sqlite3's JSON of the same rows through gzip; reading it on another tracker
             against gzip -d of the file alone; the dashboard over two devices against one
                                                                              [figures]

The machine may be shared: every figure is a median over runs, and each reference runs in the same
minutes as what it is compared with. Everything happens in temporary directories, on free loopback
ports and a display of its own; nothing touches the user's data.
"""
import argparse, contextlib, http.client, json, os, re, shutil, signal, socket, statistics
import subprocess, sys, tempfile, time, urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(ROOT, "build"))
ap.add_argument("--quick", action="store_true", help="shorter runs, for trying the script out")
ap.add_argument("--only", default="", help="comma-separated sections to run (sampling, start, "
                "dashboard, page, load, restore, size, sync); all when empty")
ARGS = ap.parse_args()
Q9 = os.path.join(ARGS.build, "q9")
GEN = os.path.join(ARGS.build, "bench", "gen")
XLOOP = os.path.join(ARGS.build, "bench", "xloop")
WEB = os.path.join(ROOT, "web", "dist", "app")
QUICK = ARGS.quick
ONLY = set(filter(None, ARGS.only.split(",")))


def wanted(section):
    return not ONLY or section in ONLY

ROWS = []  # (measure, subject, reference, ratio text, goal, met)


def out(line=""):
    print(line, flush=True)


def row(measure, subject, reference, ratio, goal, met):
    ROWS.append((measure, subject, reference, ratio, goal, met))
    out("  %-44s %-16s %-16s %-9s %-22s %s" % (measure, subject, reference, ratio, goal,
                                              "met" if met else "MISSED"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout=60, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_and_switches(pid):
    """On-CPU nanoseconds and context switches summed over the process's threads."""
    cpu = switches = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu += int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return cpu, switches


def thread_cpu(pid):
    """On-CPU nanoseconds and context switches of each thread of a process, by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])
            sw = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        sw += int(line.split()[1])
            out[tid] = (ns, sw)
    return out


def sql(db, statement):
    return subprocess.run(["sqlite3", db, statement], check=True, capture_output=True,
                          text=True).stdout.strip()


def pctl(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class Tracker:
    """One q9 process over its own data directory."""

    def __init__(self, home, display=None, extra_env=None):
        self.home, self.port = home, free_port()
        os.makedirs(os.path.join(home, "q9"), mode=0o700, exist_ok=True)
        env = dict(os.environ, XDG_DATA_HOME=home, HL_AUTH="off",
                   HL_HTTP_ADDR="127.0.0.1:%d" % self.port, XDG_RUNTIME_DIR=home,
                   HOME=home, HL_UPDATE_URL="http://127.0.0.1:9/none")
        # A first start opens the dashboard in a browser; a stand-in xdg-open keeps a browser's
        # start-up out of what is measured.
        bindir = os.path.join(home, "bin")
        os.makedirs(bindir, exist_ok=True)
        opener = os.path.join(bindir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)
        env["PATH"] = bindir + ":" + env.get("PATH", "")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        env.update(extra_env or {})
        self.env = env
        self.log = open(os.path.join(home, "q9.log"), "w+")
        self.proc = subprocess.Popen([Q9], env=env, stdout=subprocess.DEVNULL, stderr=self.log)
        wait_for(lambda: "msg=listening" in open(self.log.name).read() or self.proc.poll() is not None,
                 120, "the tracker to listen")
        if self.proc.poll() is not None:
            raise RuntimeError("q9 ended: " + open(self.log.name).read()[-2000:])
        self.db = os.path.join(home, "q9", "q9.db")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)
        self.log.close()


def configure(db, interval):
    sql(db, "INSERT INTO meta(key, value) VALUES ('sample_interval_seconds', '%d'), "
            "('idle_threshold_seconds', '86400') ON CONFLICT(key) DO UPDATE SET value = excluded.value"
        % interval)


# ---------------------------------------------------------------------------------------------
# The desktop: Xvfb with a window manager and three windows to switch between.

class Desktop:
    def __init__(self, tmp):
        self.procs = []
        n = 140
        while os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            n += 1
        self.display = ":%d" % n
        self.env = dict(os.environ, DISPLAY=self.display, HOME=tmp)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.procs.append(subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1024x768x24",
                                            "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n), 30, "Xvfb")
        self.procs.append(subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        for prog in (["xlogo"], ["xclock"], ["xeyes"]):
            self.procs.append(subprocess.Popen(prog, env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        self.windows = []
        def found():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "xlogo|xclock|xeyes"],
                               env=self.env, capture_output=True, text=True)
            self.windows = r.stdout.split()
            return len(self.windows) >= 3
        wait_for(found, 30, "the windows")
        self.turn = 0

    def switch(self):
        """Brings the next window to the front and moves the pointer (input, so nobody is idle)."""
        self.turn += 1
        w = self.windows[self.turn % len(self.windows)]
        subprocess.run(["xdotool", "windowactivate", w], env=self.env, capture_output=True)
        subprocess.run(["xdotool", "mousemove", str(100 + self.turn % 7 * 50), "200"], env=self.env,
                       capture_output=True)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            with contextlib.suppress(Exception):
                p.wait(10)


# ---------------------------------------------------------------------------------------------

def bench_sampling(tmp, desktop):
    out("sampling at 1 s, tracker and the C loop side by side")
    home = os.path.join(tmp, "sampling")
    first = Tracker(home)  # creates the database
    first.stop()
    configure(first.db, 1)
    loop_db = os.path.join(tmp, "xloop.db")
    tracker = Tracker(home, desktop.display)
    loop = subprocess.Popen([XLOOP, loop_db, "1000"], env=desktop.env, stdout=subprocess.PIPE,
                            text=True)
    time.sleep(5)  # past the start-up of both
    seconds = 60 if QUICK else 150
    t0, t0_unix = time.monotonic(), int(time.time())
    a0, b0 = cpu_and_switches(tracker.proc.pid), cpu_and_switches(loop.pid)
    threads0 = thread_cpu(tracker.proc.pid)
    while time.monotonic() - t0 < seconds:
        time.sleep(5)
        desktop.switch()
    a1, b1 = cpu_and_switches(tracker.proc.pid), cpu_and_switches(loop.pid)
    t1_unix = int(time.time())
    threads1 = thread_cpu(tracker.proc.pid)
    rss_tracker = proc_status(tracker.proc.pid, "VmHWM")
    rss_loop = proc_status(loop.pid, "VmHWM")
    libs = sum(1 for line in open("/proc/%d/maps" % tracker.proc.pid)
               if ".so" in line and "r-xp" in line)
    loop.send_signal(signal.SIGTERM)
    loop.wait(30)
    tracker.stop()
    ticks_tracker = int(sql(tracker.db, "SELECT count(*) FROM samples WHERE ts >= %d AND ts < %d"
                            % (t0_unix + 1, t1_unix)))
    ticks_loop = int(sql(loop_db, "SELECT count(*) FROM samples WHERE ts >= %d AND ts < %d"
                         % (t0_unix + 1, t1_unix)))
    # Both tick once a second; a tick the tracker could not record (no active window for a moment
    # while windows switch) still cost it a tick.
    ticks = max(t1_unix - t0_unix, 1)
    per_t = (a1[0] - a0[0]) / 1e9 / ticks * 1000
    per_l = (b1[0] - b0[0]) / 1e9 / ticks * 1000
    sw_t = (a1[1] - a0[1]) / ticks
    sw_l = (b1[1] - b0[1]) / ticks
    out("  %d ticks: tracker recorded %d samples, %.2f context switches a tick; loop %d rows, %.2f a"
        " tick; tracker maps %d shared objects" % (ticks, ticks_tracker, sw_t, ticks_loop, sw_l, libs))
    # Where the tracker's time goes, thread by thread: the sampling thread, the writer it hands
    # each observation to, and the rest (HTTP, rollup, safety copy, main loop) that should idle.
    busy = sorted(((threads1[t][0] - threads0.get(t, (0, 0))[0],
                    threads1[t][1] - threads0.get(t, (0, 0))[1]) for t in threads1), reverse=True)
    out("  tracker threads, busiest first (us a tick / switches a tick): " + ", ".join(
        "%.0f/%.2f" % (ns / 1e3 / ticks, sw / ticks) for ns, sw in busy[:6]))
    row("tracker CPU per 1,000 ticks at 1 s", "%.3f s" % per_t, "%.3f s (C loop)" % per_l,
        "%.2fx" % (per_t / per_l), "<= 1.3x", per_t / per_l <= 1.3)
    row("tracker peak resident memory (sampling)", "%.1f MB" % (rss_tracker / 1024),
        "%.1f MB (C loop)" % (rss_loop / 1024), "-", "<= 12 MB", rss_tracker / 1024 <= 12)
    return rss_tracker


def bench_start(tmp):
    out("start-up: q9 --help against nginx -v (hyperfine, rounds alternated)")
    q9, ng = [], []
    rounds = 3 if QUICK else 5
    for _ in range(rounds):
        for cmd, into in ((Q9 + " --help", q9), ("nginx -v", ng)):
            js = os.path.join(tmp, "hf.json")
            subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs", "30",
                            "--export-json", js, cmd], check=True, capture_output=True)
            into.extend(json.load(open(js))["results"][0]["times"])
    a, b = statistics.median(q9) * 1e3, statistics.median(ng) * 1e3
    row("`q9 --help` wall time", "%.2f ms" % a, "%.2f ms (nginx -v)" % b, "%.2fx" % (a / b),
        "<= 1.5x", a / b <= 1.5)
    # What a plain `q9 open` costs beside a running tracker: it finds the tracker, asks it for a
    # sign-in link and hands that to the (stand-in) opener. Shown, not held to a goal.
    tracker = Tracker(os.path.join(tmp, "open"))
    try:
        js = os.path.join(tmp, "hf.json")
        subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs",
                        "10" if QUICK else "30", "--export-json", js, Q9 + " open"], check=True,
                       capture_output=True, env=tracker.env)
        t = statistics.median(json.load(open(js))["results"][0]["times"]) * 1e3
        out("  `q9 open` beside a running tracker: %.2f ms, %.2fx nginx -v" % (t, t / b))
    finally:
        tracker.stop()


# The reports each dashboard tab runs, and the tables each report reads (for its minimal statement).
# Every tab also heads its view with the range's tracked time (attributed); the overview adds its
# time per day (attributed), and full application time leaves out ignored websites' raw samples.
ATTR, NETAPP, FULLAPP, WEBSITE = "hwsx", "hsx", "hwsx", "wx"  # hourly, website_hourly, samples, website_samples
TABS = {
    "overview": [ATTR, ATTR, ATTR],
    "categories": [ATTR, ATTR],
    "tags": [ATTR, ATTR, ATTR, ATTR],
    "apps": [FULLAPP, FULLAPP, ATTR],
    "websites": [WEBSITE, WEBSITE, ATTR],
}
TABS["all"] = TABS["overview"] + TABS["tags"] + TABS["apps"] + TABS["websites"] + [NETAPP]
# The overview as the page asks for it: with the period before for the comparison, whose
# reference reads the tables over that period too.
COMPARED = "overview+previous"
RANGES = [("day", 86400, "hour"), ("week", 7 * 86400, "dow"), ("month", 30 * 86400, "dom"),
          ("year", 365 * 86400, "month")]


def minimal_sql(tables, frm, to, n):
    parts = []
    if "h" in tables:
        parts.append("SELECT app_id, seconds FROM hourly WHERE hour_start >= %d AND hour_start < %d")
    if "w" in tables:
        parts.append("SELECT -website_id, seconds FROM website_hourly WHERE hour_start >= %d AND "
                     "hour_start < %d")
    if "s" in tables:
        parts.append("SELECT app_id, " + str(n) + " FROM samples WHERE ts >= %d AND ts < %d")
    if "x" in tables:
        parts.append("SELECT -website_id, " + str(n) + " FROM website_samples WHERE ts >= %d AND ts < %d")
    body = " UNION ALL ".join(p % (frm, to) for p in parts)
    return "WITH touched(k, s) AS (%s) SELECT k, SUM(s) FROM touched GROUP BY k;" % body


class Shell:
    """A sqlite3 shell kept open on the database, fed statements through a pipe."""

    def __init__(self, db):
        self.p = subprocess.Popen(["sqlite3", "-batch", db], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)

    def run(self, statements):
        t0 = time.perf_counter()
        self.p.stdin.write("".join(s + "\n" for s in statements) + "SELECT 'q9-bench-end';\n")
        self.p.stdin.flush()
        while self.p.stdout.readline().strip() != "q9-bench-end":
            pass
        return time.perf_counter() - t0

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def bench_dashboard(tracker, now):
    out("dashboard: /api/dashboard against the minimal statements in the sqlite3 shell, alternated")
    conn = http.client.HTTPConnection("127.0.0.1", tracker.port, timeout=120)
    shell = Shell(tracker.db)
    n = int(sql(tracker.db, "SELECT value FROM meta WHERE key = 'sample_interval_seconds'") or 5)
    worst = []
    for tab, reports in list(TABS.items()) + [(COMPARED, TABS["overview"])]:
        for label, length, bucket in RANGES:
            frm, to = now - length, now
            path = "/api/dashboard?from=%d&to=%d&bucket=%s&tab=%s" % (
                frm, to, bucket, "overview" if tab == COMPARED else tab)
            stmts = [minimal_sql(t, frm, to, n) for t in reports]
            if tab == COMPARED:
                path += "&compare_from=%d" % (frm - length)
                stmts.append(minimal_sql(ATTR, frm - length, frm, n))
            ours, ref = [], []
            # At least 200 requests a row, so the 99th percentile is a percentile and not the
            # slowest request; the reference runs after every fourth request (at least 50 times).
            runs = 9 if QUICK else 200
            for i in range(runs + 2):
                t0 = time.perf_counter()
                conn.request("GET", path, headers={"Host": "127.0.0.1:%d" % tracker.port})
                r = conn.getresponse()
                body = r.read()
                took = time.perf_counter() - t0
                if r.status != 200:
                    raise RuntimeError("dashboard %s: %d %s" % (path, r.status, body[:200]))
                took_ref = shell.run(stmts) if QUICK or i % 4 == 0 or i < 2 else None
                if i >= 2:  # the first two warm the caches
                    ours.append(took)
                    if took_ref is not None:
                        ref.append(took_ref)
            m, p99, mr = statistics.median(ours), pctl(ours, 99), statistics.median(ref)
            ok = m / mr <= 1.5 and p99 <= 2 * m
            worst.append((m / mr, tab, label))
            row("/api/dashboard %s %s" % (tab, label), "%.2f/%.2f ms" % (m * 1e3, p99 * 1e3),
                "%.2f ms" % (mr * 1e3), "%.2fx" % (m / mr), "<=1.5x, p99<=2x med", ok)
    shell.close()
    conn.close()


HEADER_SKIP = {"date", "content-length", "content-type", "content-encoding", "etag", "last-modified",
               "vary", "accept-ranges", "connection", "keep-alive", "transfer-encoding", "server"}


def page_paths():
    paths = []
    for dirpath, _, files in os.walk(WEB):
        for f in files:
            if f.endswith((".gz", ".br", ".map")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), WEB)
            paths.append("/" + ("" if rel == "index.html" else rel))
    return sorted(paths)


def bench_page(tmp, tracker):
    out("page files: the tracker against nginx on the same files, wrk, rounds alternated")
    paths = page_paths()
    # The headers the tracker sends with its page files, for nginx to send as well.
    conn = http.client.HTTPConnection("127.0.0.1", tracker.port, timeout=30)
    conn.request("GET", "/", headers={"Host": "127.0.0.1:%d" % tracker.port,
                                      "Accept-Encoding": "gzip"})
    r = conn.getresponse()
    r.read()
    extra = [(k, v) for k, v in r.getheaders() if k.lower() not in HEADER_SKIP]
    conn.close()
    port = free_port()
    nginx_dir = os.path.join(tmp, "nginx")
    os.makedirs(nginx_dir, exist_ok=True)
    # The tracker holds its text files compressed once (gzip level 9, when that is smaller); nginx
    # gets the same precompressed files beside the originals and serves them with gzip_static,
    # instead of compressing on every request.
    # nginx's workers may run as another user (when the bench runs as root), so the copy lives in
    # a directory of its own that everyone may read, not under the private temporary directory.
    www_parent = tempfile.mkdtemp(prefix="q9-bench-www-")
    os.chmod(www_parent, 0o755)
    www = os.path.join(www_parent, "www")
    shutil.copytree(WEB, www)
    import gzip
    precompressed = 0
    for p in paths:
        f = os.path.join(www, p.lstrip("/") or "index.html")
        if not f.endswith((".html", ".js", ".css", ".svg", ".json", ".txt", ".webmanifest")):
            continue
        data = open(f, "rb").read()
        packed = gzip.compress(data, 9, mtime=0)
        if len(packed) < len(data):
            with open(f + ".gz", "wb") as g:
                g.write(packed)
            precompressed += 1
    adds = "".join('      add_header %s "%s" always;\n' % (k, v.replace('"', '\\"')) for k, v in extra)
    conf = os.path.join(nginx_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 4;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path %(d)s; proxy_temp_path %(d)s; fastcgi_temp_path %(d)s;
  uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;
  gzip off;
  gzip_static on;
  server {
    listen 127.0.0.1:%(port)d;
    root %(web)s;
    location / {
%(adds)s    }
  }
}
""" % {"d": nginx_dir, "port": port, "web": www, "adds": adds})
    nginx = subprocess.Popen(["nginx", "-c", conf, "-e", os.path.join(nginx_dir, "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: _connects(port), 30, "nginx")
    lua = os.path.join(tmp, "paths.lua")
    with open(lua, "w") as f:
        f.write("local paths = {%s}\nlocal i = 0\nrequest = function()\n  i = i %% #paths + 1\n"
                "  return wrk.format(\"GET\", paths[i])\nend\n" % ", ".join('"%s"' % p for p in paths))
    out("  %d files (%d precompressed for nginx): %s; headers copied: %s" % (
        len(paths), precompressed, " ".join(paths), ", ".join(k for k, _ in extra)))
    rounds = 2 if QUICK else 3
    for conns in (1, 10, 50):
        q9, ng = [], []
        for _ in range(rounds):
            for p, into in ((tracker.port, q9), (port, ng)):
                rps, errors = wrk(p, conns, 3 if QUICK else 5, lua)
                if errors:
                    out("  %d errors at %d connections on port %d" % (errors, conns, p))
                into.append(rps)
        a, b = statistics.median(q9), statistics.median(ng)
        row("page files, %d connection%s" % (conns, "s" if conns > 1 else ""), "%.0f req/s" % a,
            "%.0f req/s (nginx)" % b, "%.2fx" % (a / b), ">= 0.9x", a / b >= 0.9)
    nginx.terminate()
    nginx.wait(10)
    shutil.rmtree(www_parent)


def _connects(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
        return True
    return False


def wrk(port, conns, seconds, lua, path="/", latency=False):
    cmd = ["wrk", "-t", str(min(conns, 4)), "-c", str(conns), "-d", "%ds" % seconds,
           "--timeout", "30s", "-H", "Host: 127.0.0.1:%d" % port, "-H", "Accept-Encoding: gzip"]
    if lua:
        cmd += ["-s", lua]
    if latency:
        cmd.append("--latency")
    text = subprocess.run(cmd + ["http://127.0.0.1:%d%s" % (port, path)], check=True,
                          capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(x) for x in m.groups())
    if latency:
        return rps, errors, text
    return rps, errors


def bench_load(tmp, tracker, now):
    out("load: 50 dashboard clients for 60 s while the tracker samples every second")
    lua = os.path.join(tmp, "dash.lua")
    day = now - now % 86400
    with open(lua, "w") as f:
        paths = ["/api/dashboard?from=%d&to=%d&bucket=hour&tab=%s" % (day - 86400, now, t)
                 for t in ("overview", "apps", "websites", "tags", "categories")]
        f.write("local paths = {%s}\nlocal i = 0\nrequest = function()\n  i = i %% #paths + 1\n"
                "  return wrk.format(\"GET\", paths[i])\nend\n" % ", ".join('"%s"' % p for p in paths))
    seconds = 20 if QUICK else 60
    t0 = int(time.time()) + 1
    rps, errors, text = wrk(tracker.port, 50, seconds, lua, latency=True)
    t1 = int(time.time())
    samples = int(sql(tracker.db, "SELECT count(*) FROM samples WHERE ts >= %d AND ts < %d"
                      % (t0, t1 - 1)))
    missed = max(0, (t1 - 1 - t0) - samples)
    p99 = re.search(r"99%\s+([\d.]+\w+)", text).group(1)
    p50 = re.search(r"50%\s+([\d.]+\w+)", text).group(1)
    row("50 dashboard clients, %d s, sampling at 1 s" % seconds,
        "%d err, %d missed" % (errors, missed), "-", "-", "0 errors, 0 missed", errors == 0 and missed == 0)
    out("  %.0f requests/s, latency median %s, p99 %s; %d samples in %d s" % (rps, p50, p99, samples,
                                                                         t1 - 1 - t0))


def bench_restore(tmp):
    out("restore: the largest backup the limits allow, against sqlite3 -json of the same rows")
    import io, zipfile
    import restore_largest
    doc = restore_largest.document()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("q9-backup.json", doc)
    archive = buf.getvalue()
    body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n\r\n"
            + archive + b"\r\n--XyZ--\r\n")
    # Each round restores into a fresh tracker, then times sqlite3 on the rows it wrote.
    tooks, refs, peak = [], [], 0
    for i in range(1 if QUICK else 3):
        home = os.path.join(tmp, "restore%d" % i)
        tracker = Tracker(home)
        req = urllib.request.Request("http://127.0.0.1:%d/api/restore" % tracker.port, data=body,
                                     method="POST",
                                     headers={"Content-Type": "multipart/form-data; boundary=XyZ"})
        t0 = time.perf_counter()
        with urllib.request.urlopen(req, timeout=3600) as r:
            answer = json.load(r)
        tooks.append(time.perf_counter() - t0)
        peak = max(peak, proc_status(tracker.proc.pid, "VmHWM") * 1024)
        tracker.stop()
        if answer.get("hourly_added") != restore_largest.HOURS * restore_largest.APPS:
            raise RuntimeError("restore took other rows than the document's: %r" % answer)
        t0 = time.perf_counter()
        with open(os.devnull, "w") as sink:
            subprocess.run(["sqlite3", "-json", tracker.db,
                            "SELECT * FROM apps; SELECT * FROM websites; SELECT * FROM hourly; "
                            "SELECT * FROM samples; SELECT * FROM website_hourly; "
                            "SELECT * FROM website_samples;"], check=True, stdout=sink)
        refs.append(time.perf_counter() - t0)
        shutil.rmtree(home)
    took, ref = statistics.median(tooks), statistics.median(refs)
    out("  %d rounds: restore %s s, sqlite3 -json %s s" % (
        len(tooks), " ".join("%.1f" % t for t in tooks), " ".join("%.1f" % t for t in refs)))
    row("restore of the largest document", "%.1f s" % took, "%.1f s (sqlite3 -json)" % ref,
        "%.2fx" % (took / ref), "<= 2x", took / ref <= 2)
    row("restore peak memory against the document", "%.0f MB" % (peak / 1e6),
        "%.0f MB (document)" % (len(doc) / 1e6), "%.2fx" % (peak / len(doc)), "<= 3x",
        peak / len(doc) <= 3)


def bench_size(tmp):
    out("size: a generated 3-year database, compacted, against the smallest form of its rows")
    home = os.path.join(tmp, "size")
    os.makedirs(home)
    db, compact, smallest = (os.path.join(home, n) for n in ("q9.db", "compact.db", "smallest.db"))
    subprocess.run([GEN, "--years", "3", db], check=True, stdout=subprocess.DEVNULL)
    sql(db, "VACUUM INTO '%s'" % compact)
    sql(smallest, """
        CREATE TABLE apps (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
        CREATE TABLE websites (id INTEGER PRIMARY KEY, host TEXT NOT NULL);
        CREATE TABLE hourly (hour_start INTEGER, app_id INTEGER, seconds INTEGER,
                             PRIMARY KEY (hour_start, app_id)) WITHOUT ROWID;
        CREATE TABLE website_hourly (hour_start INTEGER, website_id INTEGER, app_id INTEGER,
                                     seconds INTEGER,
                                     PRIMARY KEY (hour_start, website_id, app_id)) WITHOUT ROWID;
        ATTACH '%s' AS q;
        INSERT INTO apps SELECT id, name FROM q.apps;
        INSERT INTO websites SELECT id, host FROM q.websites;
        INSERT INTO hourly SELECT hour_start, app_id, seconds FROM q.hourly ORDER BY 1, 2;
        INSERT INTO website_hourly SELECT hour_start, website_id, app_id, seconds
          FROM q.website_hourly ORDER BY 1, 2, 3;
        DETACH q;
        VACUUM;""" % compact)
    a, b = os.path.getsize(compact), os.path.getsize(smallest)
    tables = sql(compact, "SELECT group_concat(name || ' ' || (pgsize / 1024) || ' KiB', ', ') "
                          "FROM (SELECT name, sum(pgsize) AS pgsize FROM dbstat GROUP BY name "
                          "ORDER BY 2 DESC)")
    out("  pages by table and index: " + tables)
    row("database size, 3 years, compacted", "%.2f MB" % (a / 1e6),
        "%.2f MB (smallest)" % (b / 1e6), "%.2fx" % (a / b), "<= 1.5x", a / b <= 1.5)


def api_call(tracker, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", tracker.port, timeout=3600)
    headers = {"Host": "127.0.0.1:%d" % tracker.port}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=data, headers=headers)
    r = conn.getresponse()
    answer = r.read()
    conn.close()
    if r.status >= 300:
        raise RuntimeError("%s %s: %d %s" % (method, path, r.status, answer[:300]))
    return answer


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def bench_sync(tmp):
    out("sync: device files of a year and of three years, written, read, and counted")
    runs = 3 if QUICK else 7
    for years in (1, 3):
        base = os.path.join(tmp, "sync%d" % years)
        folder = os.path.join(base, "Sync")
        os.makedirs(folder)
        homes = []
        for name in ("writer", "reader", "fresh"):
            home = os.path.join(base, name)
            os.makedirs(os.path.join(home, "q9"), mode=0o700)
            if name != "fresh":
                subprocess.run([GEN, "--years", str(years), os.path.join(home, "q9", "q9.db")],
                               check=True, stdout=subprocess.DEVNULL)
            homes.append(home)
        # The writer and a fresh tracker with nothing of its own share the folder first: each
        # round the writer writes a new version, and the fresh one reads it.
        writer, fresh = Tracker(homes[0]), Tracker(homes[2])
        reader = None
        try:
            for t in (writer, fresh):
                api_call(t, "PUT", "/api/settings/sync", {"folder": folder})
            writer_id = json.loads(api_call(writer, "GET", "/api/settings"))["device_id"]
            path = os.path.join(folder, "q9-%s.q9sync" % writer_id)
            rows = ("SELECT * FROM apps; SELECT * FROM websites; SELECT * FROM hourly; "
                    "SELECT * FROM samples; SELECT * FROM website_hourly; "
                    "SELECT * FROM website_samples;")
            writes, write_refs, reads, read_refs = [], [], [], []
            for i in range(runs + 1):
                # A file says when it was written to the second: a new second, a new version.
                time.sleep(1.05 - time.time() % 1)
                w = timed(lambda: api_call(writer, "POST", "/api/sync"))
                wr = timed(lambda: subprocess.run(
                    "sqlite3 -json %s '%s' | gzip -6 > /dev/null" % (writer.db, rows), shell=True,
                    check=True))
                # Each write carries a new time, so the fresh tracker reads a new version.
                r = timed(lambda: api_call(fresh, "POST", "/api/sync"))
                rr = timed(lambda: subprocess.run(
                    ["gzip", "-dc"], stdin=open(path, "rb"), stdout=subprocess.DEVNULL, check=True))
                if i >= 1:  # the first round warms the caches
                    writes.append(w)
                    write_refs.append(wr)
                    reads.append(r)
                    read_refs.append(rr)
            size = os.path.getsize(path)
            w, wr = statistics.median(writes), statistics.median(write_refs)
            r, rr = statistics.median(reads), statistics.median(read_refs)
            row("device file of %d year%s: write (%.1f MB)" % (years, "s" if years > 1 else "",
                                                               size / 1e6),
                "%.0f ms" % (w * 1e3), "%.0f ms (sqlite3|gzip)" % (wr * 1e3), "%.2fx" % (w / wr),
                "figure", True)
            row("device file of %d year%s: read" % (years, "s" if years > 1 else ""),
                "%.0f ms" % (r * 1e3), "%.0f ms (gzip -d)" % (rr * 1e3), "%.2fx" % (r / rr),
                "figure", True)
            # A tracker with years of its own that has read the writer's file.
            fresh_id = json.loads(api_call(fresh, "GET", "/api/settings"))["device_id"]
            fresh.stop()
            os.remove(os.path.join(folder, "q9-%s.q9sync" % fresh_id))
            reader = Tracker(homes[1])
            api_call(reader, "PUT", "/api/settings/sync", {"folder": folder})
            listed = json.loads(api_call(reader, "POST", "/api/sync"))
            if len(listed) != 2:
                raise RuntimeError("the reader does not see the writer: %r" % listed)
            now = int(time.time())
            for label, length, bucket in (("month", 31 * 86400, "dom"), ("year", 365 * 86400, "month")):
                base_path = "/api/dashboard?from=%d&to=%d&bucket=%s&tab=all" % (now - length, now, bucket)
                two, one = [], []
                for i in range(runs + 2):
                    a = timed(lambda: api_call(reader, "GET", base_path + "&device=all"))
                    b = timed(lambda: api_call(reader, "GET", base_path + "&device=this"))
                    if i >= 2:
                        two.append(a)
                        one.append(b)
                m2, m1 = statistics.median(two), statistics.median(one)
                row("/api/dashboard all %s, %d-year devices: two / one" % (label, years),
                    "%.1f ms" % (m2 * 1e3), "%.1f ms (one)" % (m1 * 1e3), "%.2fx" % (m2 / m1),
                    "figure", True)
        finally:
            for t in (writer, fresh, reader):
                if t:
                    t.stop()
        shutil.rmtree(base)


def main():
    for tool in ("nginx", "wrk", "hyperfine", "sqlite3", "Xvfb", "openbox", "xdotool"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("bench: %s is missing (scripts/bench-deps.sh installs it)" % tool)
    os.environ["PATH"] += ":/usr/sbin"
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="q9-bench-") as tmp:
        out("q9 bench (%s)" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
        out("  %-44s %-16s %-16s %-9s %-22s %s" % ("measure", "q9", "reference", "ratio", "goal", ""))
        desktop = Desktop(tmp)
        try:
            if wanted("sampling"):
                bench_sampling(tmp, desktop)
            if wanted("start"):
                bench_start(tmp)
            # A 3-year database, sampled every second while it is asked.
            db_home = os.path.join(tmp, "years")
            os.makedirs(os.path.join(db_home, "q9"), mode=0o700)
            db = os.path.join(db_home, "q9", "q9.db")
            subprocess.run([GEN, "--years", "3", "--interval", "1", db], check=True,
                           stdout=subprocess.DEVNULL)
            configure(db, 1)
            tracker = Tracker(db_home, desktop.display)
            try:
                now = int(time.time())
                if wanted("dashboard"):
                    bench_dashboard(tracker, now)
                if wanted("page"):
                    bench_page(tmp, tracker)
                if wanted("load"):
                    # A window in front, so every tick has something to record even when the
                    # sampling section (which switches windows) did not run before.
                    desktop.switch()
                    bench_load(tmp, tracker, int(time.time()))
                rss = proc_status(tracker.proc.pid, "VmHWM")
                out("  tracker peak resident memory after the dashboard runs and the load: %.1f MB"
                    % (rss / 1024))
            finally:
                tracker.stop()
        finally:
            desktop.close()
        if wanted("restore"):
            bench_restore(tmp)
        if wanted("size"):
            bench_size(tmp)
        if wanted("sync"):
            bench_sync(tmp)
    missed = [r for r in ROWS if not r[5]]
    out()
    out("%d rows, %d goals met, %d missed; %.0f s" % (len(ROWS), len(ROWS) - len(missed), len(missed),
                                                   time.monotonic() - started))


if __name__ == "__main__":
    main()
