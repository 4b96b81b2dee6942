# What one connection's costliest request costs the daemon in memory. For each case a
# fresh daemon is started, one client sends one request frame of `nils` nils in an
# array and a bin of `bin` bytes, and the daemon's peak (VmHWM) and resident size
# (VmRSS) are read once it has ended the connection or answered. Run as root:
#   python3 bench/request_memory.py DAEMON SOCKET [NILS:BIN ...]
# DAEMON admits any root client (bench's privhelperd_compare); SOCKET is its socket.
#
# With --users UID[,UID...] --connections N, each user is admitted by a client file and
# opens N connections, each of which sends the costliest frame within the request bounds
# but its last byte; once all have, each sends its last byte at once. Printed: how many
# connections the daemon still held with their frame begun, how many it ended, and its
# VmHWM before the attack, with the frames begun, and after:
#   python3 bench/request_memory.py DAEMON SOCKET --users 65534,65533 --connections 32
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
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
        client.sendall(hello())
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


WORST = (4000, 1040000)  # within 1 MiB and 4,096 values


def hello():
    body = b'\x93\x01\x00\x82\xa7pidname\xa0\xa3pid\x01'
    return struct.pack('>I', len(body)) + body


def tenant(path, uid, count, begun, go):
    # One user's connections, in a child of that uid: reports how many were admitted
    # and held their frame begun, then sends the last bytes when `go` is readable.
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(uid, uid, uid)
    data = frame(*WORST)
    held = []
    for _ in range(count):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            client.connect(path)
            client.settimeout(10)
            client.sendall(hello())
            if not client.recv(4096):
                continue
            client.sendall(data[:-1])
            held.append(client)
        except OSError:
            client.close()
    # The daemon ends a connection whose frame would pass the share at its header.
    alive = []
    time.sleep(0.5)
    for client in held:
        client.setblocking(False)
        try:
            ended = client.recv(1) == b''
        except BlockingIOError:
            ended = False
        except OSError:
            ended = True
        client.setblocking(True)
        if not ended:
            alive.append(client)
    os.write(begun, f'{len(alive)} {count - len(alive)}\n'.encode())
    os.read(go, 1)
    for client in alive:
        try:
            client.sendall(data[-1:])
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    # The daemon closes each once it has decoded and served the frame.
    for client in alive:
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass
    os._exit(0)


def run_tenants(daemon, path, uids, count):
    policy = tempfile.mkdtemp(prefix='privhelper-bench-', dir='/run')
    os.chmod(policy, 0o755)
    for uid in uids:
        with open(os.path.join(policy, f'u{uid}.conf'), 'w') as f:
            f.write(f'[Client]\nRequire = uid {uid}\nCommands = read\n')
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    os.chmod(os.path.dirname(path), 0o755)
    if os.path.exists(path):
        os.unlink(path)
    process = subprocess.Popen([daemon, f'--admin-clients={policy}'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children = []
    try:
        if not wait_for(lambda: os.path.exists(path), 10):
            raise RuntimeError('the daemon made no socket')
        before = status(process.pid)
        go_read, go_write = os.pipe()
        reports = []
        for uid in uids:
            begun_read, begun_write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(begun_read)
                tenant(path, uid, count, begun_write, go_read)
            os.close(begun_write)
            children.append(pid)
            reports.append(begun_read)
        held = []
        for uid, report in zip(uids, reports):
            with os.fdopen(report) as f:
                held.append((uid, f.readline().split()))
        during = status(process.pid)
        os.write(go_write, b'g' * len(uids))
        for pid in children:
            os.waitpid(pid, 0)
        children = []
        after = status(process.pid)
        for uid, (alive, ended) in held:
            print(f'uid {uid}: {count} connections, {alive} held their frame begun, {ended} ended')
        print(f'VmHWM before {before["VmHWM"]} kB, with the frames begun {during["VmHWM"]} kB, '
              f'after they were sent whole {after["VmHWM"]} kB; VmRSS after {after["VmRSS"]} kB')
    finally:
        for pid in children:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        process.terminate()
        process.wait()
        shutil.rmtree(policy)


def main():
    daemon, path = sys.argv[1], sys.argv[2]
    if len(sys.argv) == 7 and sys.argv[3] == '--users' and sys.argv[5] == '--connections':
        run_tenants(daemon, path, [int(u) for u in sys.argv[4].split(',')], int(sys.argv[6]))
        return
    cases = sys.argv[3:] or DEFAULT_CASES
    print(f'{"nils":>9} {"bin":>9} {"frame":>9} {"outcome":>17} {"HWM before":>11} '
          f'{"HWM after":>10} {"RSS after":>10} (kB)')
    for case in cases:
        nils, bin_length = (int(x) for x in case.split(':'))
        size, outcome, before, after = run_case(daemon, path, nils, bin_length)
        print(f'{nils:>9} {bin_length:>9} {size:>9} {outcome:>17} {before["VmHWM"]:>11} '
              f'{after["VmHWM"]:>10} {after["VmRSS"]:>10}')


main()
