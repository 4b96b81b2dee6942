#!/usr/bin/env python3
"""A small privhelperd client over the privhelper module.

    client.py [--socket PATH] top [COUNT]   # the processes using the most memory
    client.py [--socket PATH] raw JSON      # any request; the reply printed as JSON

    python3 examples/client.py raw '{"kill": "", "pid": 0}'       # {"kill": -1}

The daemon admits only the clients its build-time requirement names (by default the
installed privhelperctl run as root); a daemon built with PRIVHELPER_CLIENT_REQUIREMENT
"uid 0" admits this script run as root. In a raw reply, byte data prints as
{"$data": "<hex>"} and a received descriptor as {"$fd": N}. Needs the privhelper module
(python3-privhelper, or PYTHONPATH=python in the source tree) and python3-msgpack.
"""
import argparse
import json
import sys

import privhelper


def printable(value):
    if isinstance(value, bytes):
        return {"$data": value.hex()}
    if isinstance(value, privhelper.Descriptor):
        return {"$fd": value.fd}
    if isinstance(value, dict):
        return {key: printable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [printable(item) for item in value]
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", default=privhelper.DEFAULT_SOCKET)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait")
    commands = parser.add_subparsers(dest="command", required=True)
    top = commands.add_parser("top", help="the processes using the most memory")
    top.add_argument("count", type=int, nargs="?", default=5)
    raw = commands.add_parser("raw", help="any request, as a JSON object")
    raw.add_argument("request", help='e.g. {"kill": "", "pid": 0}')
    args = parser.parse_args()

    try:
        with privhelper.Client(args.socket, timeout=args.timeout) as client:
            if args.command == "raw":
                request = json.loads(args.request)
                if not isinstance(request, dict):
                    parser.error("the request must be a JSON object")
                print(json.dumps(printable(client.call(request))))
                return 0
            records = sorted(client.scan_all(), key=lambda r: r.taskinfo.resident_size, reverse=True)
            for record in records[:args.count]:
                # Any user names a process, with any bytes: never raw to the terminal.
                name = privhelper.escape_text(record.pidinfo.comm)
                print("%7d %10d KiB %3d threads  %s" % (record.pidinfo.pid,
                      record.taskinfo.resident_size // 1024, record.taskinfo.threadnum, name))
    except privhelper.PrivhelperError as error:
        print("client.py: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
