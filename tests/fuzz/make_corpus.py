#!/usr/bin/env python3
"""Writes the seed corpus of packet_fuzzer: one valid datagram of each kind.

    tests/fuzz/make_corpus.py tests/fuzz/corpus
"""
import os
import struct
import sys


def s(text):
    data = text.encode()
    return struct.pack('<Q', len(data)) + data


def header(type_code, puuid='5f0e8d56-2a1b-4c3d-9e8f-0123456789ab'):
    return struct.pack('<H', 1) + s(puuid) + struct.pack('<BH', type_code, 0)


NODE = '0b9c6a3e-7d21-4f58-a0b4-fedcba987654'


def base(topic, addr, ctrl, scope):
    return s(topic) + s(addr) + s(ctrl) + s(NODE) + struct.pack('<B', scope)


SEEDS = {
    'advertise': header(1) + base('@@/t', 'tcp://127.0.0.1:5000',
                                  'tcp://127.0.0.1:5001', 2) + s('not used'),
    'subscribe': header(2) + s('@@/zarvo/corvel/Update'),
    'unadvertise': header(3) + base('@/p@/t', 'tcp://127.0.0.1:5000', '', 1)
    + s('not used'),
    'heartbeat': header(4),
    'bye': header(5),
    'adv_srv': header(6) + base('@@/zarvo/corvel/Update',
                                'tcp://127.0.0.1:6000', 'identity', 0)
    + s('not used'),
    'sub_srv': header(7) + s('@@/zarvo/corvel/GetDeviceInfo'),
    'unadvertise_srv': header(8) + base('@@/s', 'tcp://127.0.0.1:6000',
                                        'identity', 2) + s('not used'),
    'service_body': header(6) + base('@@/s', 'tcp://127.0.0.1:6000', '', 2)
    + s('zarvo.msgs.Req') + s('zarvo.msgs.Rep'),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
