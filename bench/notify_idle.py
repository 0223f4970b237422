#!/usr/bin/env python3
"""Idle cost and stop time of `qx-notify start`, each beside its baseline in the same run.

    bench/notify_idle.py QX_NOTIFY_BINARY [--seconds 60] [--runs 10]

The service runs with every worker, the endpoint and four alerts on, against the stub server
(tests/support/stub_server.py) and python3-dbusmock's notification server on a private bus,
in temporary HOME and XDG folders. Idle: CPU time (utime + stime from /proc/PID/stat) and
resident memory (VmRSS) over the measured period, beside `sleep` for the same period. Stop:
the time from SIGTERM to the exit, median of the runs, beside the same for `sleep`.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "tests", "support", "stub_server.py")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for(path, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="qx-notify-bench-")
    env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"),
               XDG_CONFIG_HOME=os.path.join(root, "config"))
    setting = {"enabled": True, "hourly_checkins": True, "new_day_greetings": True,
               "server_monitoring": True, "productivity_score": True, "http_port": 5667,
               "alerts": [{"category": c, "thresholds_minutes": [30, 60], "positive": p}
                          for c, p in (("Work", True), ("Media", False), ("Comms", False),
                                       ("All", True))]}
    stub_config = os.path.join(root, "stub.json")
    with open(stub_config, "w") as f:
        json.dump({"routes": [
            {"method": "GET", "path": "/api/0/info",
             "answers": [{"json": {"hostname": "bench", "version": "v", "testing": False,
                                   "device_id": "d"}}]},
            {"method": "GET", "path": "/api/0/settings/qx-notify", "answers": [{"json": setting}]}],
            "default": {"status": 200, "json": {}}}, f)
    stub = subprocess.Popen(["/usr/bin/python3", STUB, "--config", stub_config],
                            stdout=subprocess.PIPE, text=True)
    port = stub.stdout.readline().strip()
    bus_file = os.path.join(root, "bus")
    bus = subprocess.Popen(
        ["dbus-run-session", "--", "sh", "-c",
         f"echo $$ > {bus_file}.pid && "
         f"echo $DBUS_SESSION_BUS_ADDRESS > {bus_file}.new && mv {bus_file}.new {bus_file} && "
         "exec /usr/bin/python3 -m dbusmock --template notification_daemon"],
        stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(bus_file):
            time.sleep(0.02)
        time.sleep(0.5)
        with open(bus_file) as f:
            env["DBUS_SESSION_BUS_ADDRESS"] = f.read().strip()

        def start_service(n):
            err = os.path.join(root, f"service-{n}.err")
            proc = subprocess.Popen([args.binary, "--port", port, "start"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=open(err, "w"))
            if not wait_for(err, "Sending initial checkins", 20):
                proc.kill()
                sys.exit(f"the service did not start; see {err}")
            time.sleep(0.2)
            return proc

        def idle(proc):
            cpu0, rss0 = cpu_seconds(proc.pid), rss_kib(proc.pid)
            time.sleep(args.seconds)
            return cpu_seconds(proc.pid) - cpu0, rss0, rss_kib(proc.pid)

        def stop_time(proc):
            began = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
            return time.monotonic() - began

        service = start_service(0)
        sleeper = subprocess.Popen(["sleep", str(args.seconds * 2 + 10)])
        # Both idle periods in parallel, so they share the machine's load.
        cpu_base0, rss_base0 = cpu_seconds(sleeper.pid), rss_kib(sleeper.pid)
        cpu, rss0, rss1 = idle(service)
        cpu_base = cpu_seconds(sleeper.pid) - cpu_base0
        rss_base1 = rss_kib(sleeper.pid)
        stop_time(service)
        print(f"idle {args.seconds:.0f} s   qx-notify: cpu {cpu:.3f} s, rss {rss0 / 1024:.1f} -> "
              f"{rss1 / 1024:.1f} MiB   |   sleep: cpu {cpu_base:.3f} s, rss "
              f"{rss_base0 / 1024:.1f} -> {rss_base1 / 1024:.1f} MiB")
        stops, base_stops = [], []
        for n in range(1, args.runs + 1):
            stops.append(stop_time(start_service(n)))
            s = subprocess.Popen(["sleep", "60"])
            time.sleep(0.2)
            base_stops.append(stop_time(s))
        sleeper.kill()
        sleeper.wait()
        print(f"stop by SIGTERM, median of {args.runs}   qx-notify: "
              f"{statistics.median(stops) * 1000:.0f} ms (max {max(stops) * 1000:.0f})   |   "
              f"sleep: {statistics.median(base_stops) * 1000:.1f} ms")
    finally:
        stub.terminate()
        stub.wait()
        # The mock server by its pid; dbus-run-session then ends with the bus daemon.
        with open(bus_file + ".pid") as f:
            os.kill(int(f.read()), signal.SIGTERM)
        bus.wait(timeout=10)


if __name__ == "__main__":
    main()
