"""The privhelper Python module against the real daemon, values checked against /proc
and ps. Run by the end-to-end tests, which start the daemons and set
PRIVHELPER_TEST_SOCKET (a daemon that admits this interpreter run as root) and
PRIVHELPER_REFUSING_SOCKET (one that admits another program only)."""
import array
import dataclasses
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import inspect

import msgpack

import privhelper

SOCKET = os.environ.get("PRIVHELPER_TEST_SOCKET", "")
ESCAPE_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "escape_cases.json")
REFUSING = os.environ.get("PRIVHELPER_REFUSING_SOCKET", "")


def ps(field, pid):
    return subprocess.run(["ps", "-o", field + "=", "-p", str(pid)], capture_output=True,
                          check=True).stdout.strip()


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid, "rb") as f:
            return f.read().rstrip(b"\n")
    except OSError:
        return b""


def state(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0]
    except (OSError, IndexError):
        return b""


def poll_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class DecodingTest(unittest.TestCase):
    def test_escape_text_shows_what_privhelperctl_shows(self):
        # The cases the C++ escape test reads too.
        with open(ESCAPE_CASES, encoding="utf-8") as cases:
            for case in json.load(cases)["cases"]:
                with self.subTest(case["name"]):
                    raw = bytes.fromhex(case["text"])
                    self.assertEqual(privhelper.escape_text(privhelper.decode_text(raw)), case["escaped"])

    def test_argument_blocks(self):
        cases = [
            ("arguments and environment", 2, b"/bin/sleep\0\0sleep\0 a b \0A=1\0B=\0",
             ("/bin/sleep", ["sleep", " a b "], ["A=1", "B="])),
            ("path ending on a boundary", 1, b"/ab\0x\0", ("/ab", ["x"], [])),
            ("no arguments", 0, b"/bin/sh\0", ("/bin/sh", [], [])),
            ("bytes that are not UTF-8", 1, b"/x\xff\0a\xfe\0", ("/x\udcff", ["a\udcfe"], [])),
            ("padding that is not NUL", 1, b"/bin/sleep\0Xsleep\0", None),
            ("fewer arguments than counted", 3, b"/bin/sleep\0\0sleep\0a\0", None),
            ("unterminated environment", 1, b"/bin/sleep\0\0sleep\0A=1", None),
            ("unterminated path", 1, b"/bin/sleep", None),
            ("negative count", -1, b"/bin/sh\0", None),
        ]
        for name, argc, rest, expected in cases:
            with self.subTest(name):
                data = argc.to_bytes(4, "little", signed=True) + rest
                if expected is None:
                    self.assertRaises(privhelper.Undecodable, privhelper.decode_argument_block, data)
                else:
                    block = privhelper.decode_argument_block(data)
                    self.assertEqual((block.executable, block.arguments, block.environment), expected)

    def test_records_at_their_offsets_and_exact_sizes(self):
        data = bytearray(136)
        data[12:16] = (4242).to_bytes(4, "little")
        data[48:53] = b"sl\xffp\0"
        data[116:120] = (-5).to_bytes(4, "little", signed=True)
        data[128:136] = (123456).to_bytes(8, "little")
        record = privhelper.decode_bsd_info(bytes(data))
        self.assertEqual((record.pid, record.comm, record.nice, record.start_usec),
                         (4242, "sl\udcffp", -5, 123456))
        self.assertEqual(os.fsencode(record.comm), b"sl\xffp")
        for decode, size in [(privhelper.decode_bsd_info, 136), (privhelper.decode_task_info, 96),
                             (privhelper.decode_region_info, 96), (privhelper.decode_rusage_info, 232),
                             (privhelper.decode_task_all_info, 232)]:
            with self.subTest(decode.__name__):
                self.assertTrue(decode(bytes(size)))
                for wrong in (0, size - 1, size + 1):
                    self.assertRaises(privhelper.Undecodable, decode, bytes(wrong))


class PackageTest(unittest.TestCase):
    """The module as a typed package: a version, hints and a docstring on every public
    name, and the py.typed marker beside it."""

    def test_version_and_typed_marker(self):
        self.assertRegex(privhelper.__version__, r"^\d+\.\d+\.\d+$")
        expected = os.environ.get("PRIVHELPER_EXPECTED_VERSION")
        if expected:
            self.assertEqual(privhelper.__version__, expected)
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(privhelper.__file__), "py.typed")))

    def test_every_public_name_has_hints_and_a_docstring(self):
        for name in privhelper.__all__:
            item = getattr(privhelper, name)
            if not callable(item):
                continue
            with self.subTest(name):
                self.assertTrue(inspect.getdoc(item), name)
                functions = [item] if inspect.isfunction(item) else [
                    member for member_name, member in inspect.getmembers(item, inspect.isfunction)
                    if not member_name.startswith("_") and member.__module__ == privhelper.__name__]
                for function in functions:
                    self.assertTrue(inspect.getdoc(function), function.__qualname__)
                    hints = function.__annotations__
                    self.assertIn("return", hints, function.__qualname__)
                    for parameter in inspect.signature(function).parameters:
                        if parameter not in ("self", "cls"):
                            self.assertIn(parameter, hints, function.__qualname__)
                if dataclasses.is_dataclass(item):
                    for field in dataclasses.fields(item):
                        self.assertNotEqual(field.type, "typing.Any", (name, field.name))


class FramingTest(unittest.TestCase):
    """Against a scripted peer: what a daemon may send, byte for byte."""

    def serve(self, frames):
        """A socket whose peer, once a client connects, sends `frames`: (body, fds)
        pairs, each frame's descriptors with its first byte. The replies all arrive
        before the client reads."""
        directory = tempfile.mkdtemp(prefix="privhelper-py-peer-")
        self.addCleanup(shutil.rmtree, directory)
        path = os.path.join(directory, "peer.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(path)
        server.listen(1)
        client = privhelper.Client(path, timeout=5)
        self.addCleanup(client.close)
        peer, _ = server.accept()
        self.addCleanup(peer.close)
        for body, fds in frames:
            data = struct.pack(">I", len(body)) + body
            ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
            peer.sendmsg([data], ancillary)
        return client, peer

    def pipe_with(self, text):
        read_end, write_end = os.pipe()
        os.write(write_end, text)
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        return read_end

    def test_descriptors_stay_with_their_frames_when_replies_are_pipelined(self):
        fd_ref = msgpack.ExtType(1, struct.pack(">I", 0))
        frames = [
            (msgpack.packb([0, 1, {"fd": fd_ref}]), [self.pipe_with(b"first")]),
            (msgpack.packb([0, 2, {"none": 0}]), []),
            (msgpack.packb([0, 3, {"fd": fd_ref}]), [self.pipe_with(b"third")]),
        ]
        client, _ = self.serve(frames)
        replies = list(client.pipeline([{"a": ""}, {"b": ""}, {"c": ""}]))
        self.assertEqual(replies[1], {"none": 0})
        self.assertEqual(os.read(replies[0]["fd"].fileno(), 100), b"first")
        self.assertEqual(os.read(replies[2]["fd"].fileno(), 100), b"third")
        # Not inherited by programs the client starts.
        self.assertFalse(os.get_inheritable(replies[0]["fd"].fileno()))

    def test_malformed_replies_are_undecodable(self):
        cases = [
            ("not msgpack", b"\xc1"),
            ("not a frame", msgpack.packb({"a": 1})),
            ("an unknown extension", msgpack.packb([0, 1, {"x": msgpack.ExtType(9, b"")}])),
            ("a descriptor index with no descriptor", msgpack.packb([0, 1, {"fd": msgpack.ExtType(1, b"\0\0\0\5")}])),
        ]
        for name, body in cases:
            with self.subTest(name):
                client, _ = self.serve([(body, [])])
                self.assertRaises(privhelper.Undecodable, client.call, {"a": ""})

    def test_text_that_is_not_utf8_is_decoded_without_raising(self):
        body = b"\x93\x00\x01\x81\xadreply_pidname\xa4sl\xffp"
        client, _ = self.serve([(body, [])])
        self.assertEqual(os.fsencode(client.name(1)), b"sl\xffp")

    def test_failures_are_named_by_whether_the_process_exists(self):
        """The daemon's failure replies cannot tell a process that is gone from one it may
        not touch: the module asks the kernel (kill(pid, 0)) and raises the kind."""
        with open("/proc/sys/kernel/pid_max") as pid_max:
            gone = int(pid_max.read()) + 1
        here = os.getpid()
        no_files = {"reply_pidfiles": "reply_pidfiles", "result": 1, "pidfds": [], "pidfiles": []}

        def tagged(key):
            return {"reply_" + key: "reply_" + key, "result": 0}

        cases = [
            ("kill, gone", {"kill": -1}, lambda c: c.kill(gone, 15), privhelper.NoSuchProcess),
            ("kill, here", {"kill": -1}, lambda c: c.kill(here, 0), privhelper.NotPermitted),
            ("setpriority, gone", {"setpriority": "FAIL"}, lambda c: c.set_priority(gone, 5),
             privhelper.NoSuchProcess),
            ("setpriority, here", {"setpriority": "FAIL"}, lambda c: c.set_priority(here, 5),
             privhelper.NotPermitted),
            ("pidinfo, gone", tagged("pidinfo"), lambda c: c.pid_info(gone), privhelper.NoSuchProcess),
            ("pidinfo, here", tagged("pidinfo"), lambda c: c.pid_info(here), privhelper.Failed),
            ("pidname, gone", {"reply_pidname": ""}, lambda c: c.name(gone), privhelper.NoSuchProcess),
            ("pidname, here", {"reply_pidname": ""}, lambda c: c.name(here), privhelper.Failed),
            ("pidfiles empty, gone", no_files, lambda c: c.open_files(gone), privhelper.NoSuchProcess),
            ("pidfiles empty, here", no_files, lambda c: c.open_files(here), None),
        ]
        for name, reply, call, expected in cases:
            with self.subTest(name):
                client, _ = self.serve([(msgpack.packb([0, 1, reply]), [])])
                if expected is None:
                    self.assertEqual(call(client), [])
                    continue
                with self.assertRaises(expected) as raised:
                    call(client)
                self.assertIs(type(raised.exception), expected)
                # What psutil's users catch.
                builtin = {privhelper.NoSuchProcess: ProcessLookupError,
                           privhelper.NotPermitted: PermissionError}.get(expected, OSError)
                self.assertIsInstance(raised.exception, builtin)
                self.assertIsInstance(raised.exception, privhelper.Failed)

    def test_tool_commands_past_the_daemons_bound_raise_failed(self):
        cases = [
            ("applyboot", {"applyboot": "FAIL"}, lambda c: c.apply_boot("/s", "", "", "", "")),
            ("deletehelper", {"reply": "Legacy helper not removed: too many tool runs"}, lambda c: c.delete_helper()),
        ]
        for name, reply, call in cases:
            with self.subTest(name):
                client, _ = self.serve([(msgpack.packb([0, 1, reply]), [])])
                with self.assertRaises(privhelper.Failed) as raised:
                    call(client)
                self.assertIn("tool runs", str(raised.exception))

    def test_arguments_are_checked_before_sending(self):
        """A pid outside 32 bits would be cut to its low bits by the daemon, a nice value
        clamped by the kernel, a str read as 0 (the daemon itself): none is sent."""
        cases = [
            ("pid as str", lambda c: c.set_priority("1", 5), privhelper.ArgumentTypeError, TypeError),
            ("priority as float", lambda c: c.set_priority(1, 5.0), privhelper.ArgumentTypeError, TypeError),
            ("pid as bool", lambda c: c.name(True), privhelper.ArgumentTypeError, TypeError),
            ("signal as str", lambda c: c.kill(1, "TERM"), privhelper.ArgumentTypeError, TypeError),
            ("script as bytes", lambda c: c.apply_boot(b"/bin/true", "", "", "", ""),
             privhelper.ArgumentTypeError, TypeError),
            ("pid past 32 bits", lambda c: c.name(2 ** 32 + 1), privhelper.InvalidArgument, ValueError),
            ("pid 2**31", lambda c: c.pid_info(2 ** 31), privhelper.InvalidArgument, ValueError),
            ("negative pid", lambda c: c.open_files(-1), privhelper.InvalidArgument, ValueError),
            ("kill pid 0", lambda c: c.kill(0, 15), privhelper.InvalidArgument, ValueError),
            ("signal past SIGRTMAX", lambda c: c.kill(1, int(signal.SIGRTMAX) + 1),
             privhelper.InvalidArgument, ValueError),
            ("nice 20", lambda c: c.set_priority(1, 20), privhelper.InvalidArgument, ValueError),
            ("nice -21", lambda c: c.set_priority(1, -21), privhelper.InvalidArgument, ValueError),
            ("scan with a str", lambda c: c.scan([1, "2"]), privhelper.ArgumentTypeError, TypeError),
            # The daemon would end the connection, and the client would blame admission.
            ("a request past what the daemon reads",
             lambda c: c.apply_boot("/s", "x" * privhelper.MAX_REQUEST_BODY, "", "", ""),
             privhelper.InvalidArgument, ValueError),
        ]
        client, peer = self.serve([])
        for name, call, expected, builtin in cases:
            with self.subTest(name):
                with self.assertRaises(expected) as raised:
                    call(client)
                self.assertIsInstance(raised.exception, builtin)
        peer.setblocking(False)
        self.assertRaises(BlockingIOError, peer.recv, 1)

    def test_a_closed_connection_is_named_by_whether_a_reply_came(self):
        """Before any reply the daemon refused this client, and only it knows which rule
        did: the message says where to look, never a requirement. After one, it ended
        the connection."""
        reply = (msgpack.packb([0, 1, {"reply_pidname": "init"}]), [])
        ended = ["privhelperd ended the connection",
                 "journalctl -t privhelperd -t privhelperd-audit"]
        cases = [
            ("before any reply", [], b"", privhelper.Refused,
             ["closed the connection without answering: it refused this client",
              "journalctl -t privhelperd", "privhelper-clients(5)"]),
            ("after a reply", [reply], b"", privhelper.Disconnected, ended),
            ("within the first reply", [], b"\x00\x00\x00\x64\x93", privhelper.Disconnected,
             ended),
        ]
        for name, frames, cut, expected, words in cases:
            with self.subTest(name):
                client, peer = self.serve(frames)
                for _ in frames:
                    self.assertEqual(client.name(1), "init")
                if cut:
                    # Within the reply to the request the client is about to send.
                    def cut_short(peer=peer, cut=cut):
                        peer.recv(4096)
                        peer.sendall(cut)
                        peer.close()
                    thread = threading.Thread(target=cut_short)
                    thread.start()
                    self.addCleanup(thread.join)
                else:
                    peer.close()
                with self.assertRaises(expected) as raised:
                    client.name(1)
                for word in words:
                    self.assertIn(word, str(raised.exception))
                self.assertNotIn("requirement", str(raised.exception))

    def test_quit_needs_no_grant_but_quit(self):
        """A client granted no "kill" (here: nothing) still quits: the probe's denial is
        an answer."""
        client, peer = self.serve([(msgpack.packb([0, 1, {"denied": "isrunning"}]), [])])
        received = bytearray()

        def drain():
            while True:
                chunk = peer.recv(65536)
                if not chunk:
                    break
                received.extend(chunk)
            peer.close()

        reader = threading.Thread(target=drain)
        reader.start()
        client.quit()
        reader.join()
        bodies = []
        while received:
            length = struct.unpack(">I", received[:4])[0]
            bodies.append(msgpack.unpackb(bytes(received[4:4 + length]))[2])
            del received[:4 + length]
        self.assertEqual([sorted(b) for b in bodies], [["cpu", "isrunning"], ["quit"]])


@unittest.skipUnless(os.geteuid() == 0, "needs root to listen as another user")
class ServerCheckTest(unittest.TestCase):
    """Before anything is sent, the client checks who listens on the socket."""

    def test_another_users_socket_is_refused_unless_named(self):
        directory = tempfile.mkdtemp(prefix="privhelper-foreign-")
        os.chmod(directory, 0o777)
        path = os.path.join(directory, "daemon.sock")
        ready_read, ready_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.setresgid(65534, 65534, 65534)
                os.setresuid(65534, 65534, 65534)
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                listener.bind(path)
                listener.listen(8)
                os.write(ready_write, b"r")
                signal.pause()
            finally:
                os._exit(1)
        os.close(ready_write)
        try:
            self.assertEqual(os.read(ready_read, 1), b"r")
            with self.assertRaises(privhelper.UntrustedServer) as raised:
                privhelper.Client(path)
            self.assertIsInstance(raised.exception, privhelper.CannotConnect)
            self.assertIn("uid 65534", str(raised.exception))
            privhelper.Client(path, server_uid=65534).close()
            privhelper.Client(path, server_uid=None).close()
        finally:
            os.close(ready_read)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            shutil.rmtree(directory)


@unittest.skipUnless(SOCKET, "needs a daemon: PRIVHELPER_TEST_SOCKET")
class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.client = privhelper.Client(SOCKET)
        self.addCleanup(self.client.close)
        self.dir = tempfile.mkdtemp(prefix="privhelper-py-")
        self.addCleanup(shutil.rmtree, self.dir)

    def child(self, name=b"sleep", argv0=b"sleep", env=None):
        """A sleep run from a file named `name` (bytes), killed at the end."""
        path = os.path.join(os.fsencode(self.dir), name)
        if not os.path.exists(path):
            shutil.copy("/bin/sleep", path)
        process = subprocess.Popen([argv0, b"100"], executable=path, env=env or {})
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        # Asleep: past exec and the loader, so its memory no longer moves.
        self.assertTrue(poll_until(lambda: comm(process.pid) == name[:15] and state(process.pid) == b"S"))
        return process

    def test_records_of_a_process_with_a_name_that_is_not_utf8(self):
        raw_name = b"sl\xffp"
        process = self.child(raw_name, argv0=b"argv0 \xfe", env={b"A": b"\xfd"})
        name = self.client.name(process.pid)
        self.assertEqual(os.fsencode(name), raw_name)
        record = self.client.pid_info(process.pid)
        self.assertEqual((record.pid, record.ppid, record.uid), (process.pid, os.getpid(), os.geteuid()))
        self.assertEqual(os.fsencode(record.comm), raw_name)
        block = self.client.arguments(process.pid)
        self.assertEqual(os.fsencode(block.executable), os.path.join(os.fsencode(self.dir), raw_name))
        self.assertEqual([os.fsencode(a) for a in block.arguments], [b"argv0 \xfe", b"100"])
        self.assertEqual([os.fsencode(e) for e in block.environment], [b"A=\xfd"])
        task = self.client.task_info(process.pid)
        self.assertEqual(task.threadnum, int(ps("nlwp", process.pid)))
        self.assertAlmostEqual(task.virtual_size // 1024, int(ps("vsz", process.pid)), delta=4)
        rusage = self.client.rusage(process.pid)
        self.assertGreater(rusage.proc_start_abstime, 0)
        region = self.client.region_info(process.pid)
        self.assertGreater(region.size, 0)

    def test_scan_pipelines_many_pids_and_leaves_out_ended_ones(self):
        processes = [self.child() for _ in range(3)]
        ended = self.child()
        ended.kill()
        ended.wait()
        pids = [p.pid for p in processes] + [ended.pid, os.getpid()] * 200
        records = self.client.scan(pids)
        self.assertEqual([r.pidinfo.pid for r in records],
                         [p.pid for p in processes] + [os.getpid()] * 200)
        for record in records[:3]:
            pid = record.pidinfo.pid
            self.assertEqual(record.pidinfo.comm, "sleep")
            self.assertEqual(record.taskinfo.resident_size // 1024, int(ps("rss", pid)))
        everyone = {r.pidinfo.pid for r in self.client.scan_all()}
        self.assertIn(1, everyone)
        self.assertTrue({p.pid for p in processes} <= everyone)

    def test_open_files_list_this_process_files(self):
        path = os.path.join(self.dir, "open file \udcff")
        with open(path, "wb") as handle:
            files = self.client.open_files(os.getpid())
            self.assertIn(privhelper.OpenFile(handle.fileno(), path), files)

    def test_kill_and_renice(self):
        process = self.child()
        self.client.set_priority(process.pid, 7)
        self.assertEqual(ps("ni", process.pid), b"7")
        self.client.kill(process.pid, signal.SIGTERM)
        self.assertEqual(process.wait(timeout=10), -signal.SIGTERM)
        with open("/proc/sys/kernel/pid_max") as pid_max:
            unused = int(pid_max.read()) + 1
        # No such process: each call says so, open_files as privhelperctl files does.
        for call in (lambda: self.client.kill(unused, 0), lambda: self.client.name(unused),
                     lambda: self.client.pid_info(unused), lambda: self.client.open_files(unused),
                     lambda: self.client.set_priority(unused, 5)):
            self.assertRaises(ProcessLookupError, call)
            self.assertRaises(privhelper.NoSuchProcess, call)

    def test_processor_states_match_sysfs(self):
        processors = self.client.processor_states()
        self.assertEqual(len(processors.states), processors.counts.logical_cpu_max)
        self.assertEqual(processors.states.count(privhelper.ProcessorState.RUNNING),
                         processors.counts.logical_cpu)
        self.assertEqual(processors.states[0], privhelper.ProcessorState.RUNNING)

    def test_sampler_output_is_a_file(self):
        sampler = self.client.power_metrics(10)
        with sampler.output as output:
            self.assertEqual(output.read(), b"sampler -s cpu_power --hide-cpu-duty-cycle -n 1 -i 10\ndone\n")
        self.assertGreater(sampler.pid, 0)

    def test_raw_call_and_pipelined_replies_in_order(self):
        self.assertEqual(self.client.call({"kill": "", "pid": 0}), {"kill": -1})
        replies = list(self.client.pipeline({"pidname": "", "pid": pid} for pid in [1, os.getpid()] * 300))
        self.assertEqual(len(replies), 600)
        self.assertEqual(replies[1]["reply_pidname"], replies[599]["reply_pidname"])


@unittest.skipUnless(SOCKET and REFUSING, "needs the daemons")
class ErrorKindsTest(unittest.TestCase):
    def test_each_error_is_its_own_kind(self):
        with self.assertRaises(privhelper.CannotConnect):
            privhelper.Client("/nonexistent/privhelper.sock")
        with privhelper.Client(REFUSING) as refused:
            self.assertRaises(privhelper.Refused, refused.name, 1)
            self.assertRaises(privhelper.Refused, refused.name, 1)  # and it stays so
        with privhelper.Client(SOCKET, timeout=0.5) as client:
            self.assertRaises(privhelper.InvalidArgument, client.apply_boot, "/bin/true\0x", "", "", "", "")
            # A request without a command key gets no reply.
            self.assertRaises(privhelper.Timeout, client.call, {"pid": 1})
            self.assertRaises(privhelper.Timeout, client.name, 1)


if __name__ == "__main__":
    unittest.main()
