#!/usr/bin/env python3
"""Restores the largest backup the limits allow into a fresh tracker and reports the time the
restore takes and the tracker's peak memory.

    bench/restore_largest.py [path/to/q9]

The document holds 2,200,000 hourly and 2,200,000 website-hourly rows (ten applications and ten
websites over 220,000 hours), and 100,000 raw application and 100,000 raw website samples, all of
them rows the import takes. Everything happens in a temporary directory on a free loopback port.
"""
import io, json, os, socket, subprocess, sys, tempfile, time, urllib.request, zipfile

q9 = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "q9")
HOURS, APPS, SAMPLES = 220_000, 10, 100_000
now = int(time.time())
last_hour = now // 3600 * 3600 - 200 * 3600
first_hour = last_hour - (HOURS - 1) * 3600

def document():
    out = io.StringIO()
    out.write('{"schema_version":1,"exported_at":%d,"apps":[' % now)
    out.write(",".join('{"id":%d,"name":"App %d","category":"neutral","tag":"","title":"",'
                       '"color":"","is_browser":%s,"created_at":1}' % (i, i, "true" if i == 0 else "false")
                       for i in range(APPS)))
    out.write('],"websites":[')
    out.write(",".join('{"id":%d,"host":"site%d.example","category":"neutral","tag":"","title":"",'
                       '"color":"","created_at":1}' % (i, i) for i in range(APPS)))
    out.write('],"hourly":[["hour_start","app_id","seconds"]')
    for h in range(first_hour, last_hour + 1, 3600):
        out.write("".join(",[%d,%d,150]" % (h, a) for a in range(APPS)))
    start = now // 5 * 5 - SAMPLES * 5
    out.write('],"samples":[["ts","app_id"]')
    out.write("".join(",[%d,0]" % (start + 5 * i) for i in range(SAMPLES)))
    out.write('],"website_hourly":[["hour_start","website_id","app_id","seconds"]')
    for h in range(first_hour, last_hour + 1, 3600):
        out.write("".join(",[%d,%d,0,150]" % (h, w) for w in range(APPS)))
    out.write('],"website_samples":[["ts","website_id","app_id"]')
    out.write("".join(",[%d,0,0]" % (start + 5 * i) for i in range(SAMPLES)))
    out.write('],"tag_colors":[],"goals":[]}')
    return out.getvalue().encode()

def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

def main():
    doc = document()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("q9-backup.json", doc)
    archive = buf.getvalue()
    with tempfile.TemporaryDirectory() as home:
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        env = dict(os.environ, XDG_DATA_HOME=home, HL_AUTH="off", HL_HTTP_ADDR="127.0.0.1:%d" % port)
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([q9], env=env, stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if "msg=listening" in line:
                break
        before = peak_kib(proc.pid)
        body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n\r\n"
                + archive + b"\r\n--XyZ--\r\n")
        req = urllib.request.Request("http://127.0.0.1:%d/api/restore" % port, data=body, method="POST",
                                     headers={"Content-Type": "multipart/form-data; boundary=XyZ"})
        t0 = time.monotonic()
        with urllib.request.urlopen(req, timeout=3600) as r:
            answer = json.load(r)
        elapsed = time.monotonic() - t0
        after = peak_kib(proc.pid)
        proc.terminate(); proc.wait()
    print("document %.1f MB, archive %.1f MB" % (len(doc) / 1e6, len(archive) / 1e6))
    print("answer", answer)
    print("restore %.1f s, tracker peak memory %.0f MiB (%.0f MiB before the restore)"
          % (elapsed, after / 1024, before / 1024))

if __name__ == "__main__":
    main()
