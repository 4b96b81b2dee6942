# What one connection's costliest request costs the daemon in memory. For each case a
# fresh daemon is started, one client sends one request frame of `nils` nils in an
# array and a bin of `bin` bytes, and the daemon's peak (VmHWM) and resident size
# (VmRSS) are read once it has ended the connection or answered. Run as root:
#   python3 bench/request_memory.py DAEMON SOCKET [NILS:BIN ...]
# DAEMON admits any root client (bench's privhelperd_compare); SOCKET is its socket.
import os
import socket
import struct
import subprocess
import sys
import time

DEFAULT_CASES = ['3000000:13700000', '4000:1040000', '0:0']


def status(pid):
    fields = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            key, _, value = line.partition(':')
            if key in ('VmHWM', 'VmRSS'):
                fields[key] = int(value.split()[0])
    return fields


def frame(nils, bin_length):
    # [1, 0, {"v": [nil, ...], "b": bin}]
    body = bytearray(b'\x93\x01\x00\x82')
    body += b'\xa1v\xdd' + struct.pack('>I', nils) + b'\xc0' * nils
    body += b'\xa1b\xc6' + struct.pack('>I', bin_length) + b'\x5a' * bin_length
    return struct.pack('>I', len(body)) + bytes(body)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def run_case(daemon, path, nils, bin_length):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    process = subprocess.Popen([daemon], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: os.path.exists(path), 10):
            raise RuntimeError('the daemon made no socket')
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(path)
        # A request it answers, so the connection is admitted before the frame goes.
        hello = b'\x93\x01\x00\x82\xa7pidname\xa0\xa3pid\x01'
        client.sendall(struct.pack('>I', len(hello)) + hello)
        client.settimeout(10)
        client.recv(4096)
        before = status(process.pid)
        outcome = 'sent'
        if nils or bin_length:
            data = frame(nils, bin_length)
            try:
                client.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                outcome = 'cut while sending'
            try:
                reply = client.recv(4096)
                outcome = 'ended' if not reply else 'answered'
            except ConnectionResetError:
                outcome = 'ended'
            except socket.timeout:
                outcome = 'kept, no reply'
        after = status(process.pid)
        client.close()
        return len(data) if nils or bin_length else 0, outcome, before, after
    finally:
        process.terminate()
        process.wait()


def main():
    daemon, path = sys.argv[1], sys.argv[2]
    cases = sys.argv[3:] or DEFAULT_CASES
    print(f'{"nils":>9} {"bin":>9} {"frame":>9} {"outcome":>17} {"HWM before":>11} '
          f'{"HWM after":>10} {"RSS after":>10} (kB)')
    for case in cases:
        nils, bin_length = (int(x) for x in case.split(':'))
        size, outcome, before, after = run_case(daemon, path, nils, bin_length)
        print(f'{nils:>9} {bin_length:>9} {size:>9} {outcome:>17} {before["VmHWM"]:>11} '
              f'{after["VmHWM"]:>10} {after["VmRSS"]:>10}')


main()
