#!/usr/bin/env python3
"""A discovery peer written from the packet format alone, independent of the
transport's code: multicast only, as any peer that follows the published
format. It joins 224.0.0.7:11319 on ADDR, announces the given services and
topics with every heartbeat (once a second), answers asks for them, and
prints one line per datagram it hears from another process:

    heard TYPE PUUID NAME

where TYPE is the message type's name and NAME the topic or service (or -).
It prints "ready PUUID" once its socket is set up and says "BYE" when it
stops (after SECONDS, or on SIGINT or SIGTERM).

    plain_peer.py ADDR SECONDS [--service NAME]... [--topic NAME]...
"""

import argparse
import signal
import socket
import struct
import sys
import time
import uuid

GROUP = "224.0.0.7"
PORT = 11319
NAMES = ["UNINITIALIZED", "ADVERTISE", "SUBSCRIBE", "UNADVERTISE",
         "HEARTBEAT", "BYE", "ADV_SRV", "SUB_SRV", "UNADVERTISE_SRV",
         "NEW_CONNECTION", "END_CONNECTION"]
ADVERTISE, SUBSCRIBE, HEARTBEAT, BYE, ADV_SRV, SUB_SRV = 1, 2, 4, 5, 6, 7
SCOPE_ALL = 2


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def header(puuid, kind):
    return struct.pack("<H", 1) + text(puuid) + struct.pack("<BH", kind, 0)


def advertise(puuid, kind, name, addr, ctrl, nuuid):
    return (header(puuid, kind) + text(name) + text(addr) + text(ctrl) +
            text(nuuid) + struct.pack("<B", SCOPE_ALL) + text("not used"))


def read_text(data, pos):
    if pos + 8 > len(data):
        raise ValueError("short")
    (n,) = struct.unpack_from("<Q", data, pos)
    pos += 8
    if n > len(data) - pos:
        raise ValueError("short")
    return data[pos:pos + n].decode(errors="replace"), pos + n


def parse(data):
    """(puuid, type, name) of one datagram; ValueError if it does not fit."""
    if len(data) < 2:
        raise ValueError("short")
    puuid, pos = read_text(data, 2)
    if pos + 3 > len(data):
        raise ValueError("short")
    kind = data[pos]
    pos += 3
    name = "-"
    if kind in (1, 2, 3, 6, 7, 8):
        name, pos = read_text(data, pos)
    return puuid, kind, name


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("addr")
    ap.add_argument("seconds", type=float)
    ap.add_argument("--service", action="append", default=[])
    ap.add_argument("--topic", action="append", default=[])
    o = ap.parse_args()

    stop = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.append(1))

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                 socket.inet_aton(o.addr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(o.addr))
    s.bind(("", PORT))
    s.settimeout(0.05)

    me = str(uuid.uuid4())
    node = str(uuid.uuid4())
    offers = {}
    port = 20000
    for kind, names in ((ADV_SRV, o.service), (ADVERTISE, o.topic)):
        for n in names:
            # Synthetic endpoints: nothing listens on them.
            offers[(kind, n)] = advertise(me, kind, n, f"tcp://{o.addr}:{port}",
                                          f"tcp://{o.addr}:{port + 1}", node)
            port += 2

    def send(data):
        s.sendto(data, (GROUP, PORT))

    print(f"ready {me}", flush=True)
    end = time.monotonic() + o.seconds
    beat = 0.0
    while not stop and time.monotonic() < end:
        if time.monotonic() >= beat:
            send(header(me, HEARTBEAT))
            for d in offers.values():
                send(d)
            beat = time.monotonic() + 1.0
        try:
            data, _ = s.recvfrom(65536)
        except (socket.timeout, InterruptedError):
            continue
        try:
            puuid, kind, name = parse(data)
        except ValueError:
            continue
        if puuid == me:
            continue
        print(f"heard {NAMES[kind] if kind < len(NAMES) else kind} {puuid} {name}",
              flush=True)
        answer = {SUBSCRIBE: ADVERTISE, SUB_SRV: ADV_SRV}.get(kind)
        if answer and (answer, name) in offers:
            send(offers[(answer, name)])
    send(header(me, BYE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
