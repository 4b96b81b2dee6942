# psutil's process_iter with the attributes a monitoring tool asks for, the reference
# for the daemon's process-table scan. Prints the median seconds of N full iterations,
# after one iteration that warms psutil's own caches, and the processes seen.
#   /usr/bin/python3 bench/psutil_scan.py [N]
import statistics
import sys
import time

import psutil

ATTRS = ['pid', 'ppid', 'username', 'nice', 'memory_info', 'name']


def scan():
    return sum(1 for _ in psutil.process_iter(ATTRS))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    count = scan()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        count = scan()
        times.append(time.perf_counter() - start)
    print(statistics.median(times), count)


main()
