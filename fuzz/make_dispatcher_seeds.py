#!/usr/bin/env python3
"""Writes the dispatcher fuzzer's seed inputs: a script of the fakes' answers, then
frames of requests, each command with its usual fields and the edge cases of the
dispatch order. Run once; the seeds are kept in the tree with what campaigns found."""
import os
import struct
import sys

SCRIPT_LENGTH = 40
# Byte offsets with no file-list entries: 19 name length, 20 name result, 22 argument
# block, 23 spawning, 25 another peer registered (see ScriptFakes).


def pack(value):
    if value is None:
        return b"\xc0"
    if value is True or value is False:
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 128:
            return bytes([value])
        if value >= 2**63:
            return b"\xcf" + struct.pack(">Q", value)
        return b"\xd3" + struct.pack(">q", value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode()
        if len(raw) < 32:
            return bytes([0xA0 | len(raw)]) + raw
        if len(raw) < 256:
            return b"\xd9" + bytes([len(raw)]) + raw
        return b"\xda" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, bytes):
        return b"\xc4" + bytes([len(value)]) + value
    if isinstance(value, Fd):
        return b"\xd6\x01" + struct.pack(">I", value.index)
    if isinstance(value, list):
        return bytes([0x90 | len(value)]) + b"".join(pack(v) for v in value)
    if isinstance(value, dict):
        return bytes([0x80 | len(value)]) + b"".join(pack(k) + pack(v) for k, v in value.items())
    raise TypeError(value)


class Fd:
    def __init__(self, index):
        self.index = index


def frame(body, request_id=1):
    encoded = pack([request_id, 0, body])
    return struct.pack(">I", len(encoded)) + encoded


def seed(*frames, script=bytes(SCRIPT_LENGTH)):
    return script + b"".join(frames)


PID = {"pid": 1}
SEEDS = {
    "pidinfo": seed(frame({"pidinfo": "", **PID})),
    "rusage": seed(frame({"rusage": "", **PID})),
    "taskinfo": seed(frame({"taskinfo": "", **PID})),
    "taskallinfo": seed(frame({"taskallinfo": "", **PID})),
    "taskalltable": seed(frame({"taskalltable": "", "pids": bytes([1, 0, 0, 0, 2, 0, 0, 0])})),
    "regioninfo": seed(frame({"regioninfo": "", **PID})),
    "pidname": seed(frame({"pidname": "", **PID}), script=bytes([0] * 19 + [12, 2] + [0] * 19)),
    "arguments": seed(frame({"arguments": "", **PID}), script=bytes([0] * 22 + [4 << 2] + [0] * 17)),
    "pidfiles": seed(frame({"pidfiles": "", **PID}),
                     script=bytes([0] * 15 + [3, 0x31, 0x39, 0x41, 2, 0, 0x05, 0xF3, 0x23] + [0] * 16)),
    "kill": seed(frame({"kill": "", "pid": 77, "signal": 0})),
    "setpriority": seed(frame({"setpriority": "", "pid": 77, "priority": 5})),
    "isrunning": seed(frame({"isrunning": "", "cpu": 3}), script=bytes([7, 0xFF, 0x00] + [0] * 37)),
    "setcpucount": seed(frame({"setcpucount": "", "count": 3, "hyper": 1, "prefer_phys": 1}),
                        script=bytes([7, 0x0F, 0x00, 0, 0, 5, 3] + [0] * 33)),
    "requestcpuinfo": seed(frame({"requestcpuinfo": ""})),
    "throttle": seed(frame({"throttle": "", "enable": 1})),
    "powermetrics": seed(frame({"powermetrics": "", "sample_interval": 1000})),
    "applyboot": seed(frame({"applyboot": "", "script": "/bin/true", "install": "a b", "plist": "$x",
                             "gyrotune": "'\"", "settings": "s"})),
    "applyboot_long": seed(frame({"applyboot": "", "script": "/s", "install": "i" * 9000, "plist": "",
                                  "gyrotune": "", "settings": ""})),
    "deletehelper": seed(frame({"deletehelper": ""}), script=bytes([0] * 23 + [0x18] + [0] * 16)),
    "deletehelper_and_quit": seed(frame({"deletehelper": "", "quit": ""})),
    "quit": seed(frame({"quit": ""})),
    "quit_with_pidinfo_other_peer": seed(frame({"quit": "", "pidinfo": "", **PID}),
                                         script=bytes([0] * 25 + [1] + [0] * 14)),
    "quit_last_peer": seed(frame({"quit": "", "pidinfo": "", **PID})),
    "no_reply_wanted": seed(frame({"pidinfo": "", **PID}, 0), frame({"kill": "", "pid": 5}, 2)),
    "key_not_a_string": seed(frame({"pidinfo": 1, "arguments": "", **PID})),
    "pid_wraps_negative": seed(frame({"taskinfo": "", "pid": 4294967295}),
                               frame({"pidfiles": "", "pid": 2147483648}, 2),
                               frame({"kill": "", "pid": 4294967296}, 3)),
    "every_type": seed(frame({"pidname": "", "pid": -3, "n": None, "b": True, "f": 1.5, "d": b"\x00\x01",
                              "a": [1, "x", [None]], "m": {"k": {"pid": 2}}, "fd": Fd(0), "u": 2**64 - 1})),
    "many_requests": seed(*[frame({k: "", "pid": i}, i + 1) for i, k in enumerate(
        ["pidinfo", "rusage", "arguments", "pidfiles", "pidname", "kill", "isrunning", "requestcpuinfo"])]),
    "broken_frame_after_request": seed(frame({"kill": "", "pid": 9}), struct.pack(">I", 3) + b"\x93\x01\x00"),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "dispatcher_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
