#!/usr/bin/env python3
"""A minimal privhelperd client: sends one request and prints the reply as JSON.

    python3 examples/client.py '{"kill": "", "pid": 0}'          # {"kill": -1}
    python3 examples/client.py '{"pidname": "", "pid": 1}'

The daemon admits only the clients its build-time requirement names (by default the
installed privhelperctl run as root); a daemon built with PRIVHELPER_CLIENT_REQUIREMENT
"uid 0" admits this script run as root. Byte data in the reply prints as
{"$data": "<hex>"}, a received descriptor as {"$fd": N}. See docs/protocol.md.
Needs python3-msgpack.
"""
import argparse
import array
import json
import socket
import struct
import sys

import msgpack

MAX_BODY = 16 * 1024 * 1024


def recv_exact(sock, count, fds):
    """Reads `count` bytes; descriptors that come along are appended to `fds`."""
    data = b""
    while len(data) < count:
        chunk, ancillary, _, _ = sock.recvmsg(count - len(data), socket.CMSG_SPACE(64 * 4))
        if not chunk:
            raise ConnectionError("the daemon closed the connection without a reply "
                                  "(refused by its admission check?)")
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                received = array.array("i")
                received.frombytes(payload[: len(payload) - len(payload) % received.itemsize])
                fds.extend(received)
        data += chunk
    return data


def read_frame(sock):
    fds = []
    (length,) = struct.unpack(">I", recv_exact(sock, 4, fds))
    if length > MAX_BODY:
        raise ValueError("frame of %d bytes" % length)
    body = recv_exact(sock, length, fds)

    def ext_hook(code, data):
        if code == 1 and len(data) == 4:
            return {"$fd": fds[struct.unpack(">I", data)[0]]}
        raise ValueError("unexpected extension type %d" % code)

    return msgpack.unpackb(body, raw=False, ext_hook=ext_hook, strict_map_key=True)


def printable(value):
    if isinstance(value, bytes):
        return {"$data": value.hex()}
    if isinstance(value, dict):
        return {key: printable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [printable(item) for item in value]
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", default="/run/org.privhelper.helper.sock")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait")
    parser.add_argument("request", help='a JSON object, e.g. {"kill": "", "pid": 0}')
    args = parser.parse_args()

    request = json.loads(args.request)
    if not isinstance(request, dict):
        parser.error("the request must be a JSON object")
    request_id = 1
    body = msgpack.packb([request_id, 0, request], use_bin_type=True)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(args.timeout)
        sock.connect(args.socket)
        sock.sendall(struct.pack(">I", len(body)) + body)
        frame_id, reply_to, reply = read_frame(sock)
        if frame_id != 0 or reply_to != request_id:
            raise ValueError("a reply to %r, not to our request" % reply_to)
    print(json.dumps(printable(reply)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
