#!/usr/bin/env python3
"""A crowd through one relay: N discovery services (relay_client) on N hosts
of a netns-hosts network, each host's multicast dropped by its own
firewall, and one `ost relay` on host 1. Measures how long after the last
client started every client has seen the whole crowd, the relay's CPU and
resident memory in a steady window, and what was dropped (the relay's
counters, and the kernel's UDP receive errors on the relay's host and on
the clients' hosts).

    scale.py --ost OST --client RELAY_CLIENT [--clients N] [--window S]

Prints one Markdown table row. Starts itself again inside
`netns-hosts N+1` when it is not inside a network of hosts.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
HEARTBEAT_MS = 1000

DROP_MULTICAST = """
table ip ostnomcast {
  chain out { type filter hook output priority 0; ip daddr 224.0.0.0/4 drop; }
  chain in { type filter hook input priority 0; ip daddr 224.0.0.0/4 drop; }
}
"""


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_BOOTTIME)


def udp_errors(host):
    out = subprocess.run(["netns-exec", str(host), "cat", "/proc/net/snmp"],
                         capture_output=True, text=True, check=True).stdout
    rows = [l.split() for l in out.splitlines() if l.startswith("Udp:")]
    f = dict(zip(rows[0][1:], rows[1][1:]))
    return int(f["InErrors"]) + int(f.get("RcvbufErrors", 0))


def cpu_rss(pid):
    with open(f"/proc/{pid}/stat") as f:
        w = f.read().rsplit(")", 1)[1].split()
    ticks = int(w[11]) + int(w[12])
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return ticks / os.sysconf("SC_CLK_TCK"), rss


def first(path, word):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(word + " "):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ost", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--window", type=float, default=10)
    o = ap.parse_args()
    if not os.environ.get("OST_NETNS_HOSTS"):
        script = os.path.join(SCRIPTS, "netns-hosts")
        os.execv(script, [script, str(o.clients + 1), sys.executable,
                          os.path.abspath(__file__)] + sys.argv[1:])

    work = tempfile.mkdtemp(prefix="relay-scale-")
    procs = []
    try:
        for k in range(2, o.clients + 2):
            subprocess.run(["netns-exec", str(k), "nft", "-f", "-"],
                           input=DROP_MULTICAST, text=True, check=True)
        relay_out = open(os.path.join(work, "relay.out"), "w")
        relay = subprocess.Popen(["netns-exec", "1", o.ost, "relay"],
                                 stdout=relay_out, stderr=subprocess.STDOUT)
        procs.append(relay)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(os.path.join(work, "relay.out")) as f:
                if f.read().startswith("relay: "):
                    break
            time.sleep(0.01)
        errors0 = udp_errors(1)
        lifetime = 30 + o.window
        for k in range(2, o.clients + 2):
            out = open(os.path.join(work, f"c{k}.out"), "w")
            procs.append(subprocess.Popen(
                ["netns-exec", str(k), "env", "OST_RELAY=198.18.0.1",
                 o.client, str(k), str(o.clients), str(lifetime)],
                stdout=out, stderr=open(os.path.join(work, f"c{k}.err"), "w")))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            fulls = [first(os.path.join(work, f"c{k}.out"), "full")
                     for k in range(2, o.clients + 2)]
            if all(fulls):
                break
            time.sleep(0.1)
        starts = [first(os.path.join(work, f"c{k}.out"), "start")
                  for k in range(2, o.clients + 2)]
        fulls = [first(os.path.join(work, f"c{k}.out"), "full")
                 for k in range(2, o.clients + 2)]
        seen = sum(1 for x in fulls if x)
        last_start = max(s for s in starts if s) if any(starts) else None
        full_ms = (round((max(fulls) - last_start) / 1e6)
                   if seen == o.clients and last_start else None)
        # The steady state: everyone heartbeats and re-announces.
        time.sleep(2)
        c0, _ = cpu_rss(relay.pid)
        t0 = time.monotonic()
        time.sleep(o.window)
        c1, rss = cpu_rss(relay.pid)
        secs = time.monotonic() - t0
        errors = udp_errors(1) - errors0
        client_errors = sum(udp_errors(k) for k in range(2, o.clients + 2))
        relay.send_signal(signal.SIGINT)
        relay.wait(10)
        relay_out.close()
        counters = {}
        with open(os.path.join(work, "relay.out")) as f:
            for line in f:
                if line.startswith("counters: "):
                    counters = dict(w.split("=", 1) for w in line.split()[1:])
        dropped = sum(int(counters.get(k, 0)) for k in (
            "dropped-malformed", "dropped-type", "dropped-host-scope",
            "dropped-table-full"))
        cpu_pct = round(100 * (c1 - c0) / secs, 1)
        goals = [("full view within 2 heartbeat intervals of the last start",
                  full_ms is not None and full_ms <= 2 * HEARTBEAT_MS),
                 ("0 datagrams dropped by the relay", dropped == 0),
                 ("0 UDP receive errors on the relay's host", errors == 0)]
        missed = [g for g, ok in goals if not ok]
        print(f"| {o.clients} clients | full view {seen}/{o.clients}, "
              f"{full_ms} ms after the last start | relay CPU {cpu_pct} % of a "
              f"core, RSS {rss} KiB | dropped "
              f"{dropped} by the relay, {errors} UDP errors on its host, "
              f"{client_errors} on the clients' hosts; to-clients "
              f"{counters.get('to-clients')}, from-clients "
              f"{counters.get('from-clients')} | "
              f"{'all goals met' if not missed else 'missed: ' + '; '.join(missed)} |")
        return 0 if not missed else 1
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if os.environ.get("RELAY_SCALE_KEEP"):
            print(f"(kept {work})", file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
