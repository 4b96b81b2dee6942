#!/usr/bin/env python3
"""procmon.py: the tiny monitor in Python, granted only the record queries.

A Python program is the interpreter to the daemon's `exe` clause, which runs any
script: its clients.d file must admit it by group membership or polkit, e.g.

    [Client]
    Require = group privhelper-monitor
    Commands = read

(privhelper-monitor: a group whose members are the users allowed to run monitors), or
`Require = polkit` for a desktop user. Needs python3-privhelper.

    procmon.py [SOCKET]
"""
import os
import sys

import privhelper


def main():
    try:
        client = privhelper.Client(*sys.argv[1:2])
    except privhelper.PrivhelperError as error:
        sys.exit("procmon: %s" % error)
    with client:
        for record in client.scan_all():
            pid = record.pidinfo.pid
            try:
                name = client.name(pid)
            except privhelper.Failed:
                continue
            print("%7d %s" % (pid, privhelper.escape_text(name)))
        try:
            client.kill(os.getpid(), 0)
        except privhelper.Denied as error:
            print("kill: %s" % error)


if __name__ == "__main__":
    main()
