#!/usr/bin/env python3
"""Scenarios across hosts: a device (zv_sim) on host 1 of a netns-hosts
network, clients, publishers and subscribers on the others, and the link
faults of netns-link applied while they run. Measures what a user would
see (calls that fail, calls reported failed whose command the device
applied, a stream that stops, a doctor's verdict) and, with --check, holds
the figures to their goals: status 1 when one is missed.

    hosts_scenarios.py --scripts DIR --sim ZV_SIM --ost OST --client
        HOSTS_CLIENT --peer HOSTS_PEER --lag MONOTONIC_LAG.so
        [--check] [--markdown] SCENARIO [OPTIONS]

Scenarios (hosts_scenarios.py SCENARIO --help for their options):
    baseline      calls and a stream, nothing impaired
    cut           calls and a stream across a cut of the link and its heal
    twoif-device  a device with two interfaces, a client on each network
    twoif-client  a client with two interfaces, the device on one network
    twoif-both    the device and a client each on both networks: calls, and
                  a stream received once
    twoif-late    the device's second interface comes up while it runs; a
                  client on that network alone calls it
    nomcast       `ost doctor` with multicast dropped between the hosts
    delay         the same one-way delay both ways, from the first call or
                  as a step in a running loop
    clockstop     a client whose monotonic clock stands still (a suspend)
    poison        one command with a client's UUID and a far-future stamp
    loss          packet loss on the client's link
    jitter        delay and jitter on the client's link
    relay         multicast dropped between the laptop (host 2) and the
                  device (host 1): calls and streams both ways through an
                  `ost relay` beside the device, OST_RELAY on the laptop
    relay-plain   a peer that follows the packet format (plain_peer.py,
                  multicast only) found through the relay, and hearing
                  the laptop
    relay-restart the relay killed and started again mid-run
    relay-two     two relays named, the first one killed
    relay-scope   endpoints of host and process scope never relayed
    relay-twoif   a laptop on two networks, OST_IP unset, through a relay
    relay-doctor  `ost doctor` without a relay, with one that is down, and
                  with one that answers
    rawzmq        plain ZeroMQ (bench/hosts/zmq_reconnect, --zmq) across a
                  cut, with one way of noticing a dead connection (--mech)
    rawzmq-idle   what that way costs on idle connections

Every process runs with a time limit of its own; every wait has a
deadline. Times are CLOCK_BOOTTIME, which all hosts share. Starts itself
again inside `netns-hosts 3` when it is not inside a network of hosts.
With OST_HOSTS_KEEP set, the programs' output is kept (its folder is
named on standard error).
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HOSTS = 3
SERVICE = "/zarvo/corvel/Update"
TOPIC = "/hosts/stream"
# zv_outcome_t values (zv_client.h).
ZV_OK = 0
ZV_DEVICE_SILENT = 2
TIMEOUT_NS = 1_000_000_000
# A reason that tells the user the command may have been applied.
MAY_HAVE_APPLIED = re.compile(r"may have (been )?applied", re.I)


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_BOOTTIME)


def sleep_until(ns):
    while True:
        left = ns - now_ns()
        if left <= 0:
            return
        time.sleep(min(left / 1e9, 0.05))


class Run:
    """One scenario's programs, folder and processes."""

    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="hosts-")
        self.procs = []

    def start(self, name, host, argv, ost_ip=True, env=None):
        """Start argv on host `host` (OST_IP set to its address unless
        ost_ip is False); standard output to NAME.out, error to NAME.err."""
        cmd = ["netns-exec", str(host)]
        extra = dict(env or {})
        if not ost_ip or extra:
            cmd.append("env")
            if not ost_ip:
                cmd += ["-u", "OST_IP"]
            cmd += [f"{k}={v}" for k, v in extra.items()]
        out = open(os.path.join(self.dir, name + ".out"), "w")
        err = open(os.path.join(self.dir, name + ".err"), "w")
        p = subprocess.Popen(cmd + argv, stdout=out, stderr=err,
                             stdin=subprocess.DEVNULL)
        p.name = name
        self.procs.append(p)
        return p

    def lines(self, name):
        try:
            with open(os.path.join(self.dir, name + ".out")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_line(self, name, pattern, seconds=10):
        """The first line of NAME's output that matches, or None once the
        deadline passes."""
        deadline = now_ns() + int(seconds * 1e9)
        rx = re.compile(pattern)
        while now_ns() < deadline:
            for line in self.lines(name):
                if rx.search(line):
                    return line
            time.sleep(0.01)
        return None

    def link(self, *words):
        subprocess.run(["netns-link"] + [str(w) for w in words], check=True)

    def start_sim(self, host=1, ost_ip=True):
        log = os.path.join(self.dir, "sim.log")
        self.start("sim", host, [self.args.sim, "--log", log], ost_ip=ost_ip)
        line = self.wait_line("sim", r"^zv_sim: target ")
        if line is None:
            raise SystemExit("hosts_scenarios: zv_sim did not start: " +
                             self.stderr("sim"))
        return line.split()[-1]

    def stderr(self, name):
        with open(os.path.join(self.dir, name + ".err")) as f:
            return f.read()

    def client(self, name, host, seconds, rate=100, ost_ip=True, env=None):
        return self.start(name, host, [self.args.client, "--rate", str(rate),
                                       "--seconds", str(seconds)],
                          ost_ip=ost_ip, env=env)

    def wait(self, p, seconds):
        try:
            return p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return None

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        return self.wait(p, 5)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    # ---- what the programs wrote --------------------------------------

    def calls(self, name):
        """(seq, t0, t1, outcome, reason) of each call of a hosts_client."""
        out = []
        for line in self.lines(name):
            w = line.split(" ", 5)
            if w[0] == "call" and len(w) >= 5:
                out.append((int(w[1]), int(w[2]), int(w[3]), int(w[4]),
                            w[5] if len(w) == 6 else "-"))
        return out

    def start_ns(self, name):
        for line in self.lines(name):
            if line.startswith("start "):
                return int(line.split()[1])
        return None

    def sim_log(self):
        """The device's record of each Update request, in order."""
        out = []
        try:
            with open(os.path.join(self.dir, "sim.log")) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except FileNotFoundError:
            pass
        return out

    def applied_seqs(self):
        return {int(r["ref_pos"][0]) for r in self.sim_log()
                if r.get("applied") and r.get("ref_pos") and r["ref_pos"][0] >= 0}


# ---- figures shared by the scenarios ----------------------------------


def call_figures(calls, applied, since=None):
    """Counts over the calls that started at or after `since`."""
    sel = [c for c in calls if since is None or c[1] >= since]
    failed = [c for c in sel if c[3] != ZV_OK]
    return {
        "calls": len(sel),
        "failed": len(failed),
        "failed_applied": sum(1 for c in failed if c[0] in applied),
        "over_1050ms": sum(1 for c in sel if c[2] - c[1] > 1_050_000_000),
        "ok_after_deadline": sum(1 for c in sel if c[3] == ZV_OK and
                                 c[2] - c[1] > TIMEOUT_NS),
        "wrong_reason": sum(1 for c in failed if c[0] in applied and
                            not MAY_HAVE_APPLIED.search(c[4])),
        "slowest_ok_ms": round(max((c[2] - c[1] for c in sel if c[3] == ZV_OK),
                                   default=0) / 1e6, 1),
        "p50_ms": round(sorted(c[2] - c[1] for c in sel)[len(sel) // 2] / 1e6, 2)
        if sel else None,
    }


def setup_end(run):
    """When the client first had a reply of the device: the stamp of the
    first command it sent after one (a command sent again after the answer
    to its first, or one with a round trip known; a device's log of the
    first commands says "unmeasured"). The calls that started before it
    carried the setting up of discovery and of the connections both ways
    (about seven round trips), which no call can do within its time-out
    once the round trip passes about 150 ms. None when there was none."""
    sent = [r["sent_ns"] for r in run.sim_log() if r.get("client") and
            r.get("reason") != "unmeasured"]
    return min(sent) if sent else None


def first_ok_after(calls, t):
    """ms from t to the end of the first successful call that ended after
    t (None when none did)."""
    ends = [c[2] for c in calls if c[3] == ZV_OK and c[2] > t]
    return round((min(ends) - t) / 1e6, 1) if ends else None


def stream_figures(run, pub, sub, heal=None, until=None):
    """Messages published and received. With `heal`: ms from it to the
    arrival of the first message published after it, and the messages
    published after it never received; without: those never received
    after the first one was. Messages published in the last second before
    `until` (default: the publisher's last message) are not counted as
    lost: they may still be on their way when the subscriber stops."""
    pubs = [(int(l.split()[1]), int(l.split()[2])) for l in run.lines(pub)
            if l.startswith("pub ")]
    got = [(int(l.split()[1]), int(l.split()[2])) for l in run.lines(sub)
           if l.startswith("msg ")]
    seqs = {s for s, _ in got}
    fig = {"published": len(pubs), "received": len(seqs)}
    if not pubs:
        return fig
    last = min(pubs[-1][1], until or pubs[-1][1]) - 1_000_000_000
    if heal is None:
        first = min(seqs) if seqs else None
        considered = [s for s, t in pubs if first is not None and s >= first
                      and t <= last]
    else:
        after = {s for s, t in pubs if t >= heal}
        back = [t for s, t in got if s in after]
        fig["stream_back_ms"] = round((min(back) - heal) / 1e6, 1) if back else None
        considered = [s for s, t in pubs if heal <= t <= last]
    fig["lost"] = sum(1 for s in considered if s not in seqs)
    return fig


# ---- the scenarios ----------------------------------------------------


def scenario_baseline(run, o):
    run.start_sim()
    sub = run.start("sub", 2, [run.args.peer, "sub", TOPIC, str(o.seconds + 2)])
    run.wait_line("sub", r"^subscribed ")
    pub = run.start("pub", 1, [run.args.peer, "pub", TOPIC, "100", str(o.seconds)])
    c = run.client("client", 2, o.seconds)
    run.wait(c, o.seconds + 10)
    run.wait(pub, o.seconds + 10)
    run.stop(sub)
    calls = run.calls("client")
    fig = call_figures(calls, run.applied_seqs())
    fig["first_ok_ms"] = first_ok_after(calls, run.start_ns("client") or 0)
    fig.update(stream_figures(run, "pub", "sub"))
    goals = [("no failed call", fig["failed"] == 0),
             ("first success within 1 s of the start",
              fig["first_ok_ms"] is not None and fig["first_ok_ms"] <= 1000),
             ("messages received", fig["received"] > 0),
             ("no message lost", fig.get("lost") == 0)]
    return fig, goals


def scenario_cut(run, o):
    run.start_sim()
    total = o.warm + o.cut + o.after
    sub = run.start("sub", 2, [run.args.peer, "sub", TOPIC, str(total + 2)])
    run.wait_line("sub", r"^subscribed ")
    pub = run.start("pub", 1, [run.args.peer, "pub", TOPIC, "100", str(total)])
    c = run.client("client", 2, total)
    if run.wait_line("client", r"^call ", 10) is None:
        raise SystemExit("hosts_scenarios: the client made no call")
    t0 = run.start_ns("client")
    sleep_until(t0 + int(o.warm * 1e9))
    run.link("cut", 1, 2)
    cut = now_ns()
    sleep_until(cut + int(o.cut * 1e9))
    run.link("heal", 1, 2)
    heal = now_ns()
    run.wait(c, total + 10)
    run.wait(pub, total + 10)
    run.stop(sub)
    calls = run.calls("client")
    fig = {"cut_s": o.cut}
    fig["first_ok_after_heal_ms"] = first_ok_after(calls, heal)
    fig.update(call_figures(calls, run.applied_seqs(), since=heal))
    fig.update(stream_figures(run, "pub", "sub", heal=heal))
    back = fig.get("stream_back_ms")
    goals = [("first successful call within 2 s of the heal",
              fig["first_ok_after_heal_ms"] is not None and
              fig["first_ok_after_heal_ms"] <= 2000),
             ("stream back within 2 s of the heal", back is not None and back <= 2000)]
    # --goals back: only how soon calls and the stream come back; the
    # messages lost after the heal are still counted.
    if o.goals != "back":
        goals.append(("no message published after the heal lost",
                      fig.get("lost") == 0))
    return fig, goals


def first_ok_of(run, name):
    calls = run.calls(name)
    start = run.start_ns(name)
    return first_ok_after(calls, start) if start else None, calls


def scenario_twoif_device(run, o):
    run.link("net2", 1)
    run.link("net2", 3, "only")
    host = run.start_sim(ost_ip=False)
    fig = {"device_address": host}
    goals = []
    for name, k in (("client_net1", 2), ("client_net2", 3)):
        c = run.client(name, k, o.seconds, ost_ip=False)
        run.wait(c, o.seconds + 10)
        first, calls = first_ok_of(run, name)
        fig[name + "_first_ok_ms"] = first
        fig[name + "_failed"] = sum(1 for x in calls if x[3] != ZV_OK)
        goals.append((f"{name} (host {k}): first success within "
                      f"{o.first_ok_ms:g} ms",
                      first is not None and first <= o.first_ok_ms))
    return fig, goals


def scenario_twoif_client(run, o):
    run.link("net2", 2)
    run.start_sim()
    c = run.client("client", 2, o.seconds, ost_ip=False)
    run.wait(c, o.seconds + 10)
    first, calls = first_ok_of(run, "client")
    fig = {"client_first_ok_ms": first,
           "failed": sum(1 for x in calls if x[3] != ZV_OK),
           "calls": len(calls)}
    reasons = sorted({x[4] for x in calls if x[3] != ZV_OK})
    if reasons:
        fig["reason"] = reasons[0]
    return fig, [("client with two interfaces: first success within "
                  f"{o.first_ok_ms:g} ms",
                  first is not None and first <= o.first_ok_ms)]


def scenario_twoif_both(run, o):
    # Each hears the other on both networks: only one of them must count,
    # or a subscriber connects to the publisher twice and gets every
    # message twice.
    run.link("net2", 1)
    run.link("net2", 2)
    run.start_sim(ost_ip=False)
    sub = run.start("sub", 2, [run.args.peer, "sub", TOPIC, str(o.seconds + 2)],
                    ost_ip=False)
    run.wait_line("sub", r"^subscribed ")
    pub = run.start("pub", 1, [run.args.peer, "pub", TOPIC, "100",
                               str(o.seconds)], ost_ip=False)
    c = run.client("client", 2, o.seconds, ost_ip=False)
    run.wait(c, o.seconds + 10)
    run.wait(pub, o.seconds + 10)
    run.stop(sub)
    first, calls = first_ok_of(run, "client")
    fig = call_figures(calls, run.applied_seqs())
    fig["first_ok_ms"] = first
    fig.update(stream_figures(run, "pub", "sub"))
    got = [int(l.split()[1]) for l in run.lines("sub") if l.startswith("msg ")]
    fig["received_twice"] = len(got) - len(set(got))
    return fig, [(f"first success within {o.first_ok_ms:g} ms",
                  first is not None and first <= o.first_ok_ms),
                 ("no failed call", fig["failed"] == 0),
                 ("messages received", fig["received"] > 0),
                 ("no message received twice", fig["received_twice"] == 0),
                 ("no message lost", fig.get("lost") == 0)]


def scenario_twoif_late(run, o):
    # The device starts on network 1 alone; its interface on network 2
    # comes up later (Wi-Fi joining), and a client there calls it at once.
    run.start_sim(ost_ip=False)
    run.link("net2", 3, "only")
    up = now_ns()
    run.link("net2", 1)
    c = run.client("client", 3, o.seconds, ost_ip=False)
    run.wait(c, o.seconds + 10)
    calls = run.calls("client")
    fig = {"first_ok_after_up_ms": first_ok_after(calls, up),
           "failed": sum(1 for x in calls if x[3] != ZV_OK),
           "calls": len(calls)}
    # The interface list is read again every heartbeat (1 s).
    return fig, [(f"first success within {o.first_ok_ms:g} ms of the "
                  "interface coming up",
                  fig["first_ok_after_up_ms"] is not None and
                  fig["first_ok_after_up_ms"] <= o.first_ok_ms)]


def doctor(run, name, host):
    p = run.start(name, host, [run.args.ost, "doctor", "--for", "2000"])
    status = run.wait(p, 20)
    verdict = next((l for l in run.lines(name) if l.startswith("verdict:")), "")
    return status, verdict


def scenario_nomcast(run, o):
    run.start_sim()
    s_ok, v_ok = doctor(run, "doctor_open", 2)
    run.link("nomcast", 1, 2)
    s_blocked, v_blocked = doctor(run, "doctor_blocked", 2)
    fig = {"open_status": s_ok, "open_verdict": v_ok,
           "blocked_status": s_blocked, "blocked_verdict": v_blocked}
    return fig, [("with multicast: exit status 0", s_ok == 0),
                 ("multicast dropped: exit status not 0", s_blocked not in (0, None)),
                 ("multicast dropped: the verdict is not ok",
                  not v_blocked.startswith("verdict: ok"))]


def scenario_delay(run, o):
    run.start_sim()
    if o.mode == "first":
        run.link("delay", 2, o.delay)
        c = run.client("client", 2, o.seconds)
        step = run.start_ns("client") or now_ns()
    else:
        c = run.client("client", 2, o.seconds)
        if run.wait_line("client", r"^call \d+ \d+ \d+ 0 ", 10) is None:
            raise SystemExit("hosts_scenarios: no successful call before the step")
        sleep_until(run.start_ns("client") + int(o.warm * 1e9))
        run.link("delay", 2, o.delay)
        step = now_ns()
    run.wait(c, o.seconds + 10)
    calls = run.calls("client")
    fig = {"delay_ms": o.delay, "mode": o.mode}
    fig.update(call_figures(calls, run.applied_seqs(), since=step))
    fig["refused"] = sum(1 for r in run.sim_log() if not r.get("applied")
                         and r.get("reason") != "unmeasured")
    goals = [("no call reported failed whose command was applied",
              fig["failed_applied"] == 0)]
    if o.mode == "first":
        # The calls that set the connections up are counted apart: with the
        # delay there from the first call they cannot all fit in one
        # time-out; every call after them must succeed.
        setup = setup_end(run)
        fig.update(setup_figures(run, calls, setup))
    if 2 * o.delay < 700:
        if o.mode == "first":
            goals.append(("a call succeeds (round trip below 700 ms)",
                          fig["first_ok_ms"] is not None))
            goals.append(("every call once the connections are up succeeds",
                          fig["failed_after_setup"] == 0))
        elif o.max_failed == 0:
            goals.append(("every call succeeds (round trip below 700 ms)",
                          fig["failed"] == 0))
        else:
            # A sanitizer's stall between a command's stamp and its send
            # looks to the device like a delay both ways, and it refuses
            # the command, safely: a few such, never one applied.
            goals.append((f"at most {o.max_failed} calls fail, each refused "
                          "(round trip below 700 ms)",
                          fig["failed"] <= o.max_failed and
                          fig["failed"] <= fig["refused"]))
    return fig, goals


def setup_figures(run, calls, setup):
    """The calls that set the connections up (those before `setup`), and
    the failed calls and refused commands after them."""
    start = run.start_ns("client") or 0
    after = [c for c in calls if setup is not None and c[1] >= setup]
    seqs = {c[0] for c in after}
    return {
        "first_ok_ms": first_ok_after(calls, start),
        "setup_calls": sum(1 for c in calls if setup is None or c[1] < setup),
        "failed_after_setup": sum(1 for c in after if c[3] != ZV_OK)
        if setup is not None else None,
        "refused_after_setup": sum(
            1 for r in run.sim_log() if not r.get("applied") and
            r.get("reason") != "unmeasured" and r.get("ref_pos") and
            int(r["ref_pos"][0]) in seqs),
    }


def scenario_clockstop(run, o):
    run.start_sim()
    lag = os.path.join(run.dir, "lag")
    open(lag, "w").close()
    total = o.warm + o.stop + o.after
    env = {"LD_PRELOAD": run.args.lag, "OST_MONOTONIC_LAG_FILE": lag}
    # A client built with AddressSanitizer refuses to start when another
    # library is preloaded before its runtime; the preload only wraps
    # clock_gettime, which the sanitizer does not need first.
    env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                           ":verify_asan_link_order=0").lstrip(":")
    c = run.client("client", 2, total, env=env)
    if run.wait_line("client", r"^call \d+ \d+ \d+ 0 ", 10) is None:
        raise SystemExit("hosts_scenarios: no successful call before the stop")
    sleep_until(run.start_ns("client") + int(o.warm * 1e9))
    c.send_signal(signal.SIGSTOP)
    stopped = now_ns()
    sleep_until(stopped + int(o.stop * 1e9))
    # At most the time it stood still, so its clock never goes back.
    with open(lag, "w") as f:
        f.write(str(int(o.stop * 1e9)))
    c.send_signal(signal.SIGCONT)
    resumed = now_ns()
    run.wait(c, total + 10)
    calls = run.calls("client")
    after = {c[0] for c in calls if c[1] >= resumed}
    refused = [r for r in run.sim_log() if not r.get("applied") and
               r.get("ref_pos") and int(r["ref_pos"][0]) in after]
    fig = {"stop_s": o.stop}
    fig.update(call_figures(calls, run.applied_seqs(), since=resumed))
    fig["refused_after_resume"] = len(refused)
    if refused:
        seqs = {int(r["ref_pos"][0]) for r in refused}
        last = max(c[1] for c in calls if c[0] in seqs)
        fig["refused_for_s"] = round((last - resumed) / 1e9, 1)
    return fig, [("no command refused after the clock ran again",
                  fig["refused_after_resume"] == 0)]


def scenario_poison(run, o):
    run.start_sim()
    total = o.warm + o.after
    c = run.client("client", 2, total)
    if run.wait_line("client", r"^call \d+ \d+ \d+ 0 ", 10) is None:
        raise SystemExit("hosts_scenarios: no successful call before the stamp")
    sleep_until(run.start_ns("client") + int(o.warm * 1e9))
    stamped = [r for r in run.sim_log() if r.get("client")]
    if not stamped:
        raise SystemExit("hosts_scenarios: the device logged no stamped command")
    client_id = stamped[-1]["client"]
    sent = max(r["sent_ns"] for r in stamped)
    stamp = 2**64 - 1 if o.stamp == "max" else sent + int(float(o.stamp) * 1e9)
    p = run.start("stamped", 3, [run.args.peer, "stamped", SERVICE, client_id,
                                 str(stamp)])
    run.wait(p, 10)
    poisoned = now_ns()
    run.wait(c, total + 10)
    log = run.sim_log()
    forged = [r for r in log if r.get("ref_pos") and r["ref_pos"][0] < 0]
    calls = run.calls("client")
    after = {x[0] for x in calls if x[1] >= poisoned}
    refused = [r for r in log if not r.get("applied") and r.get("ref_pos")
               and int(r["ref_pos"][0]) in after]
    fig = {"stamp": o.stamp,
           "forged_applied": sum(1 for r in forged if r.get("applied")),
           "forged_reason": forged[0].get("reason", "-") if forged else "none logged",
           "client_refused_after": len(refused),
           "client_calls_after": len(after)}
    return fig, [("the forged command is not applied", fig["forged_applied"] == 0
                  and bool(forged)),
                 ("none of the real client's commands refused after it",
                  fig["client_refused_after"] == 0)]


def scenario_loss(run, o):
    run.start_sim()
    if o.loss:
        run.link("loss", 2, o.loss)
    c = run.client("client", 2, o.seconds)
    run.wait(c, o.seconds + 10)
    calls = run.calls("client")
    fig = {"loss_pct": o.loss}
    fig.update(call_figures(calls, run.applied_seqs()))
    return fig, [("no call over 1.05 s", fig["over_1050ms"] == 0),
                 ("no success after the deadline", fig["ok_after_deadline"] == 0),
                 ("every failed call whose command was applied says it may have been",
                  fig["wrong_reason"] == 0)]


def scenario_jitter(run, o):
    run.start_sim()
    run.link("delay", 2, o.delay, o.jitter)
    c = run.client("client", 2, o.seconds)
    run.wait(c, o.seconds + 10)
    calls = run.calls("client")
    fig = {"delay_ms": f"{o.delay}+-{o.jitter}"}
    fig.update(call_figures(calls, run.applied_seqs()))
    # A client's first command, sent before it knows its round trip, is
    # answered without being applied and sent again: not a refusal.
    fig["false_refusals"] = sum(1 for r in run.sim_log() if not r.get("applied")
                                and r.get("reason") != "unmeasured")
    # As with a delay from the first call: the calls that set the
    # connections up are counted apart.
    fig.update(setup_figures(run, calls, setup_end(run)))
    return fig, [("no false refusal once the connections are up",
                  fig["refused_after_setup"] == 0),
                 ("no failed call once the connections are up",
                  fig["failed_after_setup"] == 0)]


PLAIN_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "plain_peer.py")
BACK = "/hosts/back"


def start_relay(run, name, host, extra=()):
    p = run.start(name, host, [run.args.ost, "relay"] + list(extra))
    if run.wait_line(name, r"^relay: ") is None:
        raise SystemExit(f"hosts_scenarios: {name} did not start: " +
                         run.stderr(name))
    return p


def relay_counters(run, name):
    """The counters a relay printed last (when it stopped)."""
    found = {}
    for line in run.lines(name):
        if line.startswith("counters: "):
            found = dict(w.split("=", 1) for w in line.split()[1:])
    return {k: int(v) for k, v in found.items()}


def relay_env(*hosts):
    return {"OST_RELAY": ",".join(f"198.18.0.{h}" for h in hosts)}


def scenario_relay(run, o):
    run.link("nomcast", 1, 2)
    relay = start_relay(run, "relay", 1)
    run.start_sim()
    env = relay_env(1)
    # One stream each way: device host to laptop, laptop to device host.
    sub = run.start("sub", 2, [run.args.peer, "sub", TOPIC, str(o.seconds + 3)],
                    env=env)
    back = run.start("back", 1, [run.args.peer, "sub", BACK, str(o.seconds + 3)])
    run.wait_line("sub", r"^subscribed ")
    run.wait_line("back", r"^subscribed ")
    pub = run.start("pub", 1, [run.args.peer, "pub", TOPIC, "100", str(o.seconds)])
    bpub = run.start("bpub", 2, [run.args.peer, "pub", BACK, "100", str(o.seconds)],
                     env=env)
    c = run.client("client", 2, o.seconds, env=env)
    run.wait(c, o.seconds + 10)
    run.wait(pub, o.seconds + 10)
    run.wait(bpub, o.seconds + 10)
    run.stop(sub)
    run.stop(back)
    run.stop(relay)
    calls = run.calls("client")
    fig = call_figures(calls, run.applied_seqs())
    fig["first_ok_ms"] = first_ok_after(calls, run.start_ns("client") or 0)
    there = stream_figures(run, "pub", "sub")
    back_fig = stream_figures(run, "bpub", "back")
    fig.update({"to_laptop_" + k: v for k, v in there.items()})
    fig.update({"to_device_" + k: v for k, v in back_fig.items()})
    fig["relay"] = relay_counters(run, "relay")
    goals = [("no failed call", fig["failed"] == 0 and fig["calls"] > 0),
             (f"first success within {o.first_ms} ms of the start",
              fig["first_ok_ms"] is not None and fig["first_ok_ms"] <= o.first_ms),
             ("messages received on the laptop", there["received"] > 0),
             ("messages received on the device's host", back_fig["received"] > 0),
             ("no message lost either way",
              there.get("lost") == 0 and back_fig.get("lost") == 0),
             ("the relay dropped nothing", fig["relay"].get("dropped-malformed", 1) == 0
              and fig["relay"].get("dropped-type", 1) == 0
              and fig["relay"].get("dropped-sealed", 1) == 0)]
    if o.key:
        goals.append(("the relay in secure mode",
                      any("secure mode" in line for line in run.lines("relay"))))
    return fig, goals


def discovery_lines(run, name, kind):
    """Lines of `ost discovery` of KIND; "known" lines too for
    "connection" (endpoints heard before its callbacks were in place)."""
    kinds = (kind, "known") if kind == "connection" else (kind,)
    return [l.split() for l in run.lines(name) if l.split()[:1] and l.split()[0] in kinds]


def scenario_relay_plain(run, o):
    run.link("nomcast", 1, 2)
    relay = start_relay(run, "relay", 1)
    peer = run.start("plain", 1, [sys.executable, PLAIN_PEER, "198.18.0.1",
                                  str(o.seconds + 4), "--service", "@@/plain/srv",
                                  "--topic", "@@/plain/topic"])
    if run.wait_line("plain", r"^ready ") is None:
        raise SystemExit("hosts_scenarios: plain_peer did not start: " +
                         run.stderr("plain"))
    t0 = now_ns()
    lap = run.start("laptop", 2, [run.args.ost, "discovery", "--advertise",
                                  "/laptop/topic", "--discover-srv", "@@/plain/srv",
                                  "--for", str(int(o.seconds * 1000))],
                    env=relay_env(1))
    found = run.wait_line("laptop", r"^(srv-connection|srv-known) @@/plain/srv ",
                          o.seconds)
    found_ms = round((now_ns() - t0) / 1e6, 1) if found else None
    topic = run.wait_line("laptop", r"^(connection|known) @@/plain/topic ", o.seconds)
    run.wait(lap, o.seconds + 10)
    # ost discovery puts names on the wire as given.
    heard = run.wait_line("plain", r"^heard ADVERTISE \S+ \S*/laptop/topic$", 5)
    run.stop(peer)
    run.stop(relay)
    fig = {"service_found_ms": found_ms, "topic_found": topic is not None,
           "laptop_heard_by_peer": heard is not None,
           "relay": relay_counters(run, "relay")}
    return fig, [("the laptop finds the plain peer's service", found is not None),
                 ("the laptop finds the plain peer's topic", topic is not None),
                 ("the plain peer hears the laptop's advertisement", heard is not None)]


def scenario_relay_restart(run, o):
    run.link("nomcast", 1, 2)
    relay = start_relay(run, "relay", 1)
    run.start_sim()
    env = relay_env(1)
    total = o.warm + o.after
    c = run.client("client", 2, total, env=env)
    if run.wait_line("client", r"^call \d+ \d+ \d+ 0 ", 10) is None:
        raise SystemExit("hosts_scenarios: no successful call before the restart")
    sleep_until(run.start_ns("client") + int(o.warm * 1e9))
    relay.kill()
    relay.wait()
    killed = now_ns()
    # A client that starts while the relay is down.
    late = run.client("late", 2, o.after - 1, env=env)
    sleep_until(killed + int(o.down * 1e9))
    relay2 = start_relay(run, "relay2", 1)
    restarted = now_ns()
    run.wait(c, total + 10)
    run.wait(late, total + 10)
    run.stop(relay2)
    calls = run.calls("client")
    fig = {"down_s": o.down}
    fig.update(call_figures(calls, run.applied_seqs()))
    late_calls = run.calls("late")
    fig["late_first_ok_after_restart_ms"] = first_ok_after(late_calls, restarted)
    fig["late_failed_after_first_ok"] = sum(
        1 for x in late_calls if x[3] != ZV_OK and x[1] >= restarted +
        int((fig["late_first_ok_after_restart_ms"] or 0) * 1e6))
    fig["relay2"] = relay_counters(run, "relay2")
    hb = 1000
    return fig, [("0 failed calls on the connection already made",
                  fig["failed"] == 0 and fig["calls"] > 0),
                 (f"a client started meanwhile succeeds within {hb} ms of the restart",
                  fig["late_first_ok_after_restart_ms"] is not None and
                  fig["late_first_ok_after_restart_ms"] <= hb),
                 ("every client registered again with the new relay",
                  fig["relay2"].get("registered", 0) >= 2)]


def scenario_relay_two(run, o):
    # Host 3 is a second host of the device's network; the laptop (2)
    # hears neither by multicast.
    run.link("nomcast", 2)
    r1 = start_relay(run, "relay1", 1)
    r3 = start_relay(run, "relay3", 3)
    run.start_sim()
    env = relay_env(1, 3)
    total = o.warm + o.after
    c = run.client("client", 2, total, env=env)
    if run.wait_line("client", r"^call \d+ \d+ \d+ 0 ", 10) is None:
        raise SystemExit("hosts_scenarios: no successful call through two relays")
    sleep_until(run.start_ns("client") + int(o.warm * 1e9))
    run.stop(r1)
    stopped = now_ns()
    late = run.client("late", 2, o.after - 2, env=env)
    run.wait(c, total + 10)
    run.wait(late, total + 10)
    run.stop(r3)
    calls = run.calls("client")
    fig = call_figures(calls, run.applied_seqs())
    fig["late_first_ok_ms"] = first_ok_after(run.calls("late"), run.start_ns("late") or stopped)
    c1, c3 = relay_counters(run, "relay1"), relay_counters(run, "relay3")
    secs = total
    fig["relay1"] = c1
    fig["relay3"] = c3
    # A loop between the two would pass the same datagrams on without end:
    # thousands a second instead of a handful.
    rate = round(c3.get("from-multicast", 0) / secs, 1)
    fig["relay3_from_multicast_per_s"] = rate
    return fig, [("0 failed calls with the first relay gone",
                  fig["failed"] == 0 and fig["calls"] > 0),
                 ("a client started after it finds the device through the second",
                  fig["late_first_ok_ms"] is not None and
                  fig["late_first_ok_ms"] <= o.first_ms),
                 ("both relays carried the client", c1.get("registered", 0) >= 1
                  and c3.get("registered", 0) >= 1),
                 ("no loop between the relays (under 100 datagrams a second)",
                  rate < 100)]


def scenario_relay_scope(run, o):
    run.link("nomcast", 1, 2)
    relay = start_relay(run, "relay", 1)
    ms = str(int(o.seconds * 1000))
    dev = run.start("device_side", 1, [run.args.ost, "discovery", "--advertise",
                                       "/d/all", "--advertise", "/d/host:host",
                                       "--advertise", "/d/proc:process",
                                       "--for", ms])
    lap = run.start("laptop", 2, [run.args.ost, "discovery", "--advertise",
                                  "/l/all", "--advertise", "/l/host:host",
                                  "--advertise", "/l/proc:process",
                                  "--discover", "/d/host", "--discover", "/d/all",
                                  "--for", ms], env=relay_env(1))
    run.wait(dev, o.seconds + 10)
    run.wait(lap, o.seconds + 10)
    run.stop(relay)
    seen_dev = {w[1] for w in discovery_lines(run, "device_side", "connection")}
    seen_lap = {w[1] for w in discovery_lines(run, "laptop", "connection")}
    counters = relay_counters(run, "relay")
    fig = {"device_side_saw": sorted(seen_dev), "laptop_saw": sorted(seen_lap),
           "relay": counters}
    return fig, [("the laptop's endpoint of scope all reaches the device's host",
                  "/l/all" in seen_dev),
                 ("the device host's endpoint of scope all reaches the laptop",
                  "/d/all" in seen_lap),
                 ("nothing of host or process scope crosses",
                  not ({"/l/host", "/l/proc"} & seen_dev) and
                  not ({"/d/host", "/d/proc"} & seen_lap)),
                 ("the laptop sent the relay nothing of host or process scope",
                  counters.get("host-scope-from-clients", -1) == 0 and
                  counters.get("from-clients", 0) > 0),
                 ("the relay dropped the device host's own of host and process "
                  "scope, heard on the group", counters.get("dropped-host-scope", 0) > 0)]


def scenario_relay_twoif(run, o):
    # The laptop is on a second network too, and OST_IP is unset: what it
    # announces must be its address toward the relay, not the other one.
    run.link("net2", 2)
    run.link("nomcast", 1, 2)
    relay = start_relay(run, "relay", 1)
    run.start_sim()
    c = run.client("client", 2, o.seconds, ost_ip=False, env=relay_env(1))
    run.wait(c, o.seconds + 10)
    run.stop(relay)
    first, calls = first_ok_of(run, "client")
    fig = {"first_ok_ms": first, "calls": len(calls),
           "failed": sum(1 for x in calls if x[3] != ZV_OK)}
    return fig, [("no failed call", fig["failed"] == 0 and fig["calls"] > 0),
                 ("first success within 1 s of the start",
                  first is not None and first <= 1000)]


def scenario_relay_doctor(run, o):
    run.link("nomcast", 1, 2)
    run.start_sim()
    s_alone, v_alone = doctor(run, "doctor_alone", 2)
    advice = any("ost relay" in l for l in run.lines("doctor_alone"))
    p = run.start("doctor_norelay", 2, [run.args.ost, "doctor", "--for", "2000"],
                  env=relay_env(1))
    s_none = run.wait(p, 20)
    v_none = next((l for l in run.lines("doctor_norelay") if l.startswith("verdict:")), "")
    relay = start_relay(run, "relay", 1)
    p = run.start("doctor_relay", 2, [run.args.ost, "doctor", "--for", "2000"],
                  env=relay_env(1))
    s_relay = run.wait(p, 20)
    out = run.lines("doctor_relay")
    v_relay = next((l for l in out if l.startswith("verdict:")), "")
    answers = next((l for l in out if l.startswith("relay 198.18.0.1:")), "")
    run.stop(relay)
    fig = {"alone_status": s_alone, "alone_names_relay": advice,
           "no_relay_running_status": s_none, "no_relay_running_verdict": v_none,
           "relay_status": s_relay, "relay_line": answers, "relay_verdict": v_relay}
    return fig, [("alone without a relay: not ok, and the relay named as the thing to try",
                  s_alone not in (0, None) and advice),
                 ("a relay set that does not answer: blocked, exit status 1",
                  s_none == 1 and "does not answer" in v_none),
                 ("a relay that answers: it says how many it relays",
                  "answers; relays for" in answers),
                 ("through the relay: ok, exit status 0",
                  s_relay == 0 and v_relay.startswith("verdict: ok"))]


def tcp_segments(host):
    """TCP segments received plus sent by a host (its /proc/net/snmp)."""
    out = subprocess.run(["netns-exec", str(host), "cat", "/proc/net/snmp"],
                         capture_output=True, text=True, check=True).stdout
    rows = [l.split() for l in out.splitlines() if l.startswith("Tcp:")]
    f = dict(zip(rows[0][1:], rows[1][1:]))
    return int(f["InSegs"]) + int(f["OutSegs"])


def start_rawzmq(run, o, seconds, idle=False):
    extra = ["--idle"] if idle else []
    srv = run.start("zserver", 1, [run.args.zmq, "server", "198.18.0.1",
                                   "198.18.0.2", o.mech, str(seconds + 2)] + extra)
    line = run.wait_line("zserver", r"^ports ")
    if line is None:
        raise SystemExit("hosts_scenarios: zmq_reconnect server did not start: " +
                         run.stderr("zserver"))
    _, rport, pport = line.split()
    cli = run.start("zclient", 2, [run.args.zmq, "client", "198.18.0.2",
                                   "198.18.0.1", rport, pport, o.mech,
                                   str(seconds)] + extra)
    return srv, cli


def scenario_rawzmq(run, o):
    total = o.warm + o.cut + o.after
    if o.rto_max:
        # The kernel's own cap on TCP's retransmission back-off (Linux 6.15
        # and later), per network namespace: not something a program can
        # count on, measured beside the ways a program has.
        for k in (1, 2):
            subprocess.run(["netns-exec", str(k), "sh", "-c",
                            f"echo {o.rto_max} >/proc/sys/net/ipv4/tcp_rto_max_ms"],
                           check=True)
    srv, cli = start_rawzmq(run, o, total)
    start = now_ns()
    sleep_until(start + int(o.warm * 1e9))
    run.link("cut", 1, 2)
    cut = now_ns()
    sleep_until(cut + int(o.cut * 1e9))
    run.link("heal", 1, 2)
    heal = now_ns()
    run.wait(cli, total + 10)
    listened = now_ns()
    run.wait(srv, total + 10)
    calls = run.calls("zclient")
    fig = {"mech": o.mech + (f" rto_max_ms={o.rto_max}" if o.rto_max else ""),
           "cut_s": o.cut, "first_ok_after_heal_ms": first_ok_after(calls, heal)}
    # The server publishes on after the client has stopped listening.
    fig.update(stream_figures(run, "zserver", "zclient", heal=heal,
                              until=listened))
    fig["reconnects"] = sum(1 for l in run.lines("zclient") if l.startswith("reconnect "))
    return fig, [("first success within 2 s of the heal",
                  fig["first_ok_after_heal_ms"] is not None and
                  fig["first_ok_after_heal_ms"] <= 2000),
                 ("stream back within 2 s", fig.get("stream_back_ms") is not None
                  and fig["stream_back_ms"] <= 2000),
                 ("none published after the heal lost", fig.get("lost") == 0)]


def scenario_rawzmq_idle(run, o):
    srv, cli = start_rawzmq(run, o, o.seconds + 5, idle=True)
    # Past the one call, then what the idle connections cost.
    run.wait_line("zclient", r"^call ", 5)
    sleep_until(now_ns() + 1_000_000_000)
    s0 = tcp_segments(2)
    t0 = now_ns()
    sleep_until(t0 + int(o.seconds * 1e9))
    s1 = tcp_segments(2)
    secs = (now_ns() - t0) / 1e9
    run.wait(cli, o.seconds + 10)
    run.wait(srv, o.seconds + 10)
    # The client's three connections (request, reply, stream), both ways.
    return {"mech": o.mech, "tcp_segments_per_s": round((s1 - s0) / secs, 2)}, []


SCENARIOS = {
    "baseline": (scenario_baseline, [("--seconds", float, 4)]),
    "cut": (scenario_cut, [("--cut", float, 10), ("--after", float, 8),
                           ("--warm", float, 3), ("--goals", str, "all")]),
    "twoif-device": (scenario_twoif_device, [("--seconds", float, 2),
                                         ("--first-ok-ms", float, 50)]),
    "twoif-client": (scenario_twoif_client, [("--seconds", float, 2),
                                         ("--first-ok-ms", float, 50)]),
    "twoif-both": (scenario_twoif_both, [("--seconds", float, 4),
                                     ("--first-ok-ms", float, 50)]),
    "twoif-late": (scenario_twoif_late, [("--seconds", float, 3),
                                     ("--first-ok-ms", float, 1500)]),
    "nomcast": (scenario_nomcast, []),
    "delay": (scenario_delay, [("--delay", int, 500), ("--mode", str, "first"),
                               ("--seconds", float, 8), ("--warm", float, 3),
                               ("--max-failed", int, 0)]),
    "clockstop": (scenario_clockstop, [("--stop", float, 3), ("--after", float, 8),
                                       ("--warm", float, 3)]),
    "poison": (scenario_poison, [("--stamp", str, "3600"), ("--after", float, 6),
                                 ("--warm", float, 3)]),
    "loss": (scenario_loss, [("--loss", int, 20), ("--seconds", float, 20)]),
    "jitter": (scenario_jitter, [("--delay", int, 20), ("--jitter", int, 10),
                                 ("--seconds", float, 20)]),
    "relay": (scenario_relay, [("--seconds", float, 4), ("--first-ms", float, 1000)]),
    "relay-plain": (scenario_relay_plain, [("--seconds", float, 4)]),
    "relay-restart": (scenario_relay_restart, [("--warm", float, 3),
                                               ("--after", float, 6),
                                               ("--down", float, 0.5)]),
    "relay-two": (scenario_relay_two, [("--warm", float, 3), ("--after", float, 6),
                                       ("--first-ms", float, 1000)]),
    "relay-doctor": (scenario_relay_doctor, []),
    "relay-twoif": (scenario_relay_twoif, [("--seconds", float, 3)]),
    "relay-scope": (scenario_relay_scope, [("--seconds", float, 4)]),
    "rawzmq": (scenario_rawzmq, [("--mech", str, "none"), ("--cut", float, 10),
                                 ("--after", float, 10), ("--warm", float, 3),
                                 ("--rto-max", int, 0)]),
    "rawzmq-idle": (scenario_rawzmq_idle, [("--mech", str, "none"),
                                           ("--seconds", float, 10)]),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for opt in ("--scripts", "--sim", "--ost", "--client", "--peer", "--lag"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--zmq", help="zmq_reconnect, for the rawzmq scenarios")
    ap.add_argument("--check", action="store_true",
                    help="hold the figures to the goals; status 1 if one is missed")
    ap.add_argument("--key", action="store_true",
                    help="run every program in secure mode, with a key made "
                    "for the run (ost key new)")
    ap.add_argument("--markdown", action="store_true",
                    help="print the figures as one Markdown table row")
    sub = ap.add_subparsers(dest="scenario", required=True)
    for name, (_, opts) in SCENARIOS.items():
        sp = sub.add_parser(name)
        for flag, kind, default in opts:
            sp.add_argument(flag, type=kind, default=default)
    args = ap.parse_args()

    if not os.environ.get("OST_NETNS_HOSTS"):
        os.execv(os.path.join(args.scripts, "netns-hosts"),
                 [os.path.join(args.scripts, "netns-hosts"), str(HOSTS),
                  sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    run = Run(args)
    if args.key:
        key = os.path.join(run.dir, "key")
        subprocess.run([args.ost, "key", "new", key], check=True,
                       stdout=subprocess.DEVNULL)
        os.environ["OST_KEY"] = key
    try:
        fig, goals = SCENARIOS[args.scenario][0](run, args)
    finally:
        run.close()
    missed = [g for g, ok in goals if not ok]
    if args.markdown:
        opts = sys.argv[sys.argv.index(args.scenario) + 1:]
        print("| " + " ".join([args.scenario] + opts) + " | " +
              ", ".join(f"{k}={v}" for k, v in fig.items()) + " | " +
              ("all goals met" if not missed else "missed: " + "; ".join(missed)) + " |")
    else:
        print(f"{args.scenario}: " + json.dumps(fig))
        for g, ok in goals:
            print(("ok   " if ok else "FAIL ") + g)
    if os.environ.get("OST_HOSTS_KEEP"):
        print(f"(the programs' output is in {run.dir})", file=sys.stderr)
    else:
        subprocess.run(["rm", "-rf", run.dir])
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
