"""A client of privhelperd: one connection, one method per command, records decoded
into dataclasses with the field names of docs/records.md, errors as exceptions of
their own kind.

    import privhelper
    with privhelper.Client() as client:
        print(client.name(1))
        for record in client.scan_all():
            print(record.pidinfo.pid, record.taskinfo.resident_size,
                  privhelper.escape_text(record.pidinfo.comm))

Text from the daemon (names, paths, arguments) may be any bytes: it is decoded as
UTF-8 with the "surrogateescape" error handler, so it never raises, and
os.fsencode(text) gives the original bytes back (the same as os.fsdecode on a UTF-8
system). Texts sent (a boot script's path) are encoded the same way. Any user chooses
them: pass them through escape_text() before they reach a terminal or a log.

Pure Python over python3-msgpack. See docs/protocol.md for the wire protocol.
"""
import array
import collections
import dataclasses
import enum
import os
import socket
import struct
import time

import msgpack

__all__ = [
    "DEFAULT_SOCKET", "Client", "PrivhelperError", "CannotConnect", "Refused", "Timeout",
    "Disconnected", "Failed", "Undecodable", "InvalidArgument", "BsdInfo", "TaskInfo",
    "TaskAllInfo", "RegionInfo", "RusageInfo", "ArgumentBlock", "OpenFile",
    "ProcessorCounts", "ProcessorState", "Processors", "Sampler", "Descriptor",
    "decode_bsd_info", "decode_task_info", "decode_task_all_info", "decode_region_info",
    "decode_rusage_info", "decode_argument_block", "decode_text", "escape_text",
]

DEFAULT_SOCKET = "/run/org.privhelper.helper.sock"
MAX_BODY = 16 * 1024 * 1024
_DESCRIPTOR_EXT = 1
_MAX_FDS = 64


class PrivhelperError(Exception):
    """Any error of a call; the subclass tells which kind."""


class CannotConnect(PrivhelperError):
    """Nothing listens on the socket, or it cannot be reached."""


class Refused(PrivhelperError):
    """The connection ended before any reply: the admission check refused this client."""


class Timeout(PrivhelperError):
    """No reply in time; the connection is of no further use."""


class Disconnected(PrivhelperError):
    """The daemon ended the connection after it had answered before."""


class Failed(PrivhelperError):
    """The daemon answered that the command failed."""


class Undecodable(PrivhelperError):
    """The reply lacks what the command answers, or its record is malformed."""


class InvalidArgument(PrivhelperError):
    """The request cannot be sent as asked (a text with a NUL inside)."""


def decode_text(raw):
    """Bytes as text that never fails: os.fsencode() of the result gives them back."""
    return raw.decode("utf-8", "surrogateescape")


_NAMED_CONTROLS = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n",
                   "\v": "\\v", "\f": "\\f", "\r": "\\r", "\x1b": "\\e"}


def escape_text(text):
    """A decoded text made safe for a terminal or a log line, escaped as privhelperctl
    shows it: the backslash and BEL, BS, TAB, LF, VT, FF, CR, ESC by name (\\a ... \\e),
    other C0 controls and DEL as \\xHH, C1 controls as \\xc2\\xHH, and each byte that was
    not valid UTF-8 as \\xHH. Printable text, valid UTF-8 included, is kept."""
    out = []
    for char in text:
        code = ord(char)
        if char in _NAMED_CONTROLS:
            out.append(_NAMED_CONTROLS[char])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif 0x80 <= code <= 0x9F:
            out.append("\\xc2\\x%02x" % code)
        elif 0xDC80 <= code <= 0xDCFF:  # a byte surrogateescape kept
            out.append("\\x%02x" % (code - 0xDC00))
        else:
            out.append(char)
    return "".join(out)


def _fixed_text(raw):
    return decode_text(raw.split(b"\0", 1)[0])


def _record(name, fmt, fields, text_fields=(), doc=""):
    """A dataclass for a little-endian record and its decoder (exact size only)."""
    layout = struct.Struct("<" + fmt)
    cls = dataclasses.make_dataclass(name, fields, frozen=True)
    cls.__doc__ = doc
    cls.SIZE = layout.size

    def decode(data):
        if not isinstance(data, (bytes, bytearray)) or len(data) != layout.size:
            raise Undecodable("%s record of %d bytes, expected %d"
                              % (name, len(data) if isinstance(data, (bytes, bytearray)) else -1,
                                 layout.size))
        values = list(layout.unpack(data))
        for index, field in enumerate(fields):
            if field in text_fields:
                values[index] = _fixed_text(values[index])
        return cls(*values)

    return cls, decode


BsdInfo, decode_bsd_info = _record(
    "BsdInfo", "12I16s32s5Ii2Q",
    ["flags", "status", "xstatus", "pid", "ppid", "uid", "gid", "ruid", "rgid", "svuid",
     "svgid", "reserved", "comm", "name", "nfiles", "pgid", "pjobc", "tdev", "tpgid", "nice",
     "start_sec", "start_usec"],
    text_fields=("comm", "name"),
    doc="BSD info (pidinfo), 136 bytes. comm and name are text.")

TaskInfo, decode_task_info = _record(
    "TaskInfo", "6Q12i",
    ["virtual_size", "resident_size", "total_user", "total_system", "threads_user",
     "threads_system", "policy", "faults", "pageins", "cow_faults", "messages_sent",
     "messages_received", "syscalls_mach", "syscalls_unix", "csw", "threadnum", "numrunning",
     "priority"],
    doc="Task info (taskinfo), 96 bytes; sizes in bytes, times in nanoseconds.")

RegionInfo, decode_region_info = _record(
    "RegionInfo", "4IQ14I2Q",
    ["protection", "max_protection", "inheritance", "flags", "offset", "behavior",
     "user_wired_count", "user_tag", "pages_resident", "pages_shared_now_private",
     "pages_swapped_out", "pages_dirtied", "ref_count", "shadow_depth", "share_mode",
     "private_pages_resident", "shared_pages_resident", "obj_id", "depth", "address", "size"],
    doc="Region info (regioninfo), 96 bytes: the process's first mapping.")

RusageInfo, decode_rusage_info = _record(
    "RusageInfo", "16s27Q",
    ["uuid", "user_time", "system_time", "pkg_idle_wkups", "interrupt_wkups", "pageins",
     "wired_size", "resident_size", "phys_footprint", "proc_start_abstime",
     "proc_exit_abstime", "child_user_time", "child_system_time", "child_pkg_idle_wkups",
     "child_interrupt_wkups", "child_pageins", "child_elapsed_abstime", "diskio_bytesread",
     "diskio_byteswritten", "cpu_time_qos_default", "cpu_time_qos_maintenance",
     "cpu_time_qos_background", "cpu_time_qos_utility", "cpu_time_qos_legacy",
     "cpu_time_qos_user_initiated", "cpu_time_qos_user_interactive", "billed_system_time",
     "serviced_system_time"],
    doc="Resource usage v3 (rusage), 232 bytes; uuid is 16 bytes.")


@dataclasses.dataclass(frozen=True)
class TaskAllInfo:
    """Task-all info (taskallinfo), 232 bytes: BSD info then task info."""
    pidinfo: BsdInfo
    taskinfo: TaskInfo
    SIZE = BsdInfo.SIZE + TaskInfo.SIZE


def decode_task_all_info(data):
    if not isinstance(data, (bytes, bytearray)) or len(data) != TaskAllInfo.SIZE:
        raise Undecodable("taskallinfo record of %d bytes, expected %d"
                          % (len(data) if isinstance(data, (bytes, bytearray)) else -1,
                             TaskAllInfo.SIZE))
    return TaskAllInfo(decode_bsd_info(data[:BsdInfo.SIZE]), decode_task_info(data[BsdInfo.SIZE:]))


@dataclasses.dataclass(frozen=True)
class ArgumentBlock:
    executable: str
    arguments: list
    environment: list


def decode_argument_block(data):
    """i32 argc, the executable path, NUL padding to a multiple of 8, argc arguments,
    then the environment; every string NUL-terminated."""
    if len(data) < 4:
        raise Undecodable("argument block of %d bytes has no argument count" % len(data))
    (argc,) = struct.unpack_from("<i", data)
    if argc < 0:
        raise Undecodable("argument block with a negative argument count")
    end = data.find(b"\0", 4)
    if end < 0:
        raise Undecodable("argument block: the executable path has no terminator")
    executable = decode_text(data[4:end])
    offset = end + 1
    aligned = (offset + 7) // 8 * 8
    if aligned > len(data) and argc > 0:
        raise Undecodable("argument block ends inside the padding after the executable path")
    if data[offset:aligned].strip(b"\0"):
        raise Undecodable("argument block: padding after the executable path is not NUL")
    offset = min(aligned, len(data))
    strings = []
    while offset < len(data):
        end = data.find(b"\0", offset)
        if end < 0:
            if len(strings) < argc:
                raise Undecodable("argument block holds %d of %d arguments" % (len(strings), argc))
            raise Undecodable("argument block: the last environment string has no terminator")
        strings.append(decode_text(data[offset:end]))
        offset = end + 1
    if len(strings) < argc:
        raise Undecodable("argument block holds %d of %d arguments" % (len(strings), argc))
    return ArgumentBlock(executable, strings[:argc], strings[argc:])


@dataclasses.dataclass(frozen=True)
class OpenFile:
    fd: int
    path: str


@dataclasses.dataclass(frozen=True)
class ProcessorCounts:
    logical_cpu_max: int
    physical_cpu_max: int
    logical_cpu: int
    physical_cpu: int


class ProcessorState(enum.IntEnum):
    UNKNOWN = 0
    STOPPED = 1
    RUNNING = 2


@dataclasses.dataclass(frozen=True)
class Processors:
    counts: ProcessorCounts
    states: list  # ProcessorState per logical processor, in the daemon's order


@dataclasses.dataclass
class Sampler:
    """The running power sampler: its pid and its standard output as a binary file."""
    pid: int
    output: object


class Descriptor:
    """A descriptor received in a reply of call(); closed by close() or when collected."""

    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd

    def detach(self):
        fd, self.fd = self.fd, -1
        return fd

    def close(self):
        if self.fd >= 0:
            os.close(self.detach())

    def __del__(self):
        self.close()

    def __repr__(self):
        return "Descriptor(%d)" % self.fd


def _tagged(reply, key, what):
    tag = "reply_" + key
    if reply.get(tag) != tag:
        raise Undecodable('the reply is not tagged "%s"' % tag)
    if reply.get("result") != 1:
        raise Failed(what)
    data = reply.get(key)
    if not isinstance(data, bytes):
        raise Undecodable('the reply carries no "%s" data' % key)
    return data


def _string(reply, key):
    value = reply.get(key)
    if not isinstance(value, str):
        raise Undecodable('the reply lacks the string "%s"' % key)
    return value


def _integer(reply, key):
    value = reply.get(key)
    if not isinstance(value, int) or isinstance(value, bool):
        raise Undecodable('the reply lacks the integer "%s"' % key)
    return value


def _processor_state(reply):
    value = reply.get("isrunning")
    if value not in (0, 1, 2) or isinstance(value, bool):
        raise Undecodable('the reply lacks "isrunning" as 0, 1 or 2')
    return ProcessorState(value)


def _check_text(*texts):
    for text in texts:
        if "\0" in text:
            raise InvalidArgument("a text holds a NUL byte")


class Client:
    """One connection to the daemon. Not for use by several threads at once."""

    def __init__(self, socket_path=DEFAULT_SOCKET, timeout=10.0, window=256):
        self.socket_path = socket_path
        self.timeout = timeout
        self.window = max(1, window)
        self.answered = False
        self._next_id = 1
        self._broken = None
        self._buffer = bytearray()
        self._fds = []  # received with the frame being read
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._sock.settimeout(timeout)
            self._sock.connect(socket_path)
        except OSError as error:
            self._sock.close()
            raise CannotConnect("cannot connect to %s: %s; is privhelperd running?"
                                % (socket_path, error.strerror or error)) from None
        self._packer = msgpack.Packer(use_bin_type=True, unicode_errors="surrogateescape")

    def close(self):
        self._sock.close()
        for fd in self._fds:
            os.close(fd)
        self._fds = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the connection ----------------------------------------------------------

    def _lost(self, timed_out=False):
        if timed_out:
            error = Timeout("no reply from privhelperd within %g s" % self.timeout)
        elif self.answered:
            error = Disconnected("privhelperd closed the connection before answering every request")
        else:
            error = Refused("privhelperd at %s closed the connection without answering: its "
                            "admission check refused this client" % self.socket_path)
        self._broken = error
        return error

    def _send(self, request, want_reply=True):
        if self._broken:
            raise self._broken
        request_id = 0
        if want_reply:
            request_id, self._next_id = self._next_id, self._next_id + 1
        try:
            body = self._packer.pack([request_id, 0, request])
        except (TypeError, ValueError, OverflowError) as error:
            raise InvalidArgument("the request cannot be encoded: %s" % error) from None
        try:
            self._sock.sendall(struct.pack(">I", len(body)) + body)
        except socket.timeout:
            raise self._lost(timed_out=True) from None
        except OSError:
            raise self._lost() from None
        return request_id

    def _fill(self, count, deadline):
        """Reads until `count` bytes are buffered, never past them: a read that reached
        into the next frame could take that frame's descriptors for this one's."""
        while len(self._buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise self._lost(timed_out=True)
            try:
                self._sock.settimeout(left)
                chunk, ancillary, _, _ = self._sock.recvmsg(
                    count - len(self._buffer), socket.CMSG_SPACE(_MAX_FDS * 4),
                    socket.MSG_CMSG_CLOEXEC)
            except socket.timeout:
                raise self._lost(timed_out=True) from None
            except OSError:
                raise self._lost() from None
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds = array.array("i")
                    fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
                    self._fds.extend(fds)
            if not chunk:
                raise self._lost()
            self._buffer += chunk

    def _read_frame(self, deadline):
        self._fill(4, deadline)
        (length,) = struct.unpack_from(">I", self._buffer)
        if length > MAX_BODY:
            self._broken = Undecodable("a frame of %d bytes" % length)
            raise self._broken
        self._fill(4 + length, deadline)
        body = bytes(self._buffer[4:4 + length])
        del self._buffer[:4 + length]
        # Descriptors travel with a frame's first byte, and no read went past this frame.
        fds, self._fds = self._fds, []
        used = set()

        def ext_hook(code, data):
            if code == _DESCRIPTOR_EXT and len(data) == 4:
                (index,) = struct.unpack(">I", data)
                if index < len(fds):
                    used.add(index)
                    return Descriptor(fds[index])
            raise Undecodable("an extension value of type %d" % code)

        try:
            frame = msgpack.unpackb(body, raw=False, ext_hook=ext_hook, strict_map_key=True,
                                    unicode_errors="surrogateescape")
        except PrivhelperError:
            raise
        except Exception as error:
            raise Undecodable("a reply that is not MessagePack: %s" % error) from None
        finally:
            for index, fd in enumerate(fds):
                if index not in used:
                    os.close(fd)
        if (not isinstance(frame, list) or len(frame) != 3 or not isinstance(frame[2], dict)):
            raise Undecodable("a frame that is not [id, reply_to, body]")
        return frame

    def _await(self, request_id):
        # The timeout covers the whole read of a reply.
        deadline = time.monotonic() + self.timeout
        while True:
            _, reply_to, body = self._read_frame(deadline)
            self.answered = True
            if reply_to == request_id:
                return body
            if reply_to > request_id:
                raise Undecodable("a reply to request %d while awaiting %d" % (reply_to, request_id))

    def pipeline(self, requests):
        """Sends the requests with at most `window` unanswered at a time; yields each
        reply in order."""
        in_flight = collections.deque()
        requests = iter(requests)
        exhausted = False
        while True:
            while not exhausted and len(in_flight) < self.window:
                request = next(requests, None)
                if request is None:
                    exhausted = True
                    break
                in_flight.append(self._send(request))
            if not in_flight:
                return
            yield self._await(in_flight.popleft())

    def call(self, request):
        """Any request (a dict), and its reply as the daemon sent it."""
        return next(self.pipeline([request]))

    def send(self, request):
        """A request that wants no reply; then finish() waits until the daemon is done."""
        self._send(request, want_reply=False)

    def finish(self):
        """Sends nothing more and waits until the daemon has closed its side."""
        if self._broken:
            raise self._broken
        self._sock.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + self.timeout
        try:
            while True:
                self._read_frame(deadline)
        except Refused:
            pass
        except Disconnected:
            pass
        self._broken = Disconnected("this client has finished")

    # -- the commands ------------------------------------------------------------

    def _record(self, key, pid, decode):
        reply = self.call({key: "", "pid": pid})
        what = "%s for process %d failed: no such process, or it cannot be read" % (key, pid)
        return decode(_tagged(reply, key, what))

    def pid_info(self, pid):
        return self._record("pidinfo", pid, decode_bsd_info)

    def task_info(self, pid):
        return self._record("taskinfo", pid, decode_task_info)

    def task_all_info(self, pid):
        return self._record("taskallinfo", pid, decode_task_all_info)

    def rusage(self, pid):
        return self._record("rusage", pid, decode_rusage_info)

    def region_info(self, pid):
        return self._record("regioninfo", pid, decode_region_info)

    def arguments(self, pid):
        return self._record("arguments", pid, decode_argument_block)

    def name(self, pid):
        name = _string(self.call({"pidname": "", "pid": pid}), "reply_pidname")
        if not name:
            raise Failed("no name for process %d: no such process" % pid)
        return name

    def open_files(self, pid):
        """The open file-system objects; an unknown pid gives an empty list."""
        reply = self.call({"pidfiles": "", "pid": pid})
        if reply.get("result") != 1:
            raise Failed("pidfiles for process %d failed" % pid)
        fds, paths = reply.get("pidfds"), reply.get("pidfiles")
        if not isinstance(fds, list) or not isinstance(paths, list):
            raise Undecodable('the reply lacks the "pidfds" and "pidfiles" lists')
        if len(fds) != len(paths):
            raise Undecodable("the reply's lists differ in length")
        files = []
        for fd, path in zip(fds, paths):
            if not isinstance(fd, int) or not isinstance(path, str):
                raise Undecodable("an entry of the reply's lists has the wrong type")
            files.append(OpenFile(fd, path))
        return files

    def scan(self, pids):
        """The task-all record of each pid, the requests pipelined on this connection,
        in the order of `pids`. A process that has ended is left out."""
        pids = list(pids)
        records = []
        for reply in self.pipeline({"taskallinfo": "", "pid": pid} for pid in pids):
            try:
                records.append(decode_task_all_info(_tagged(reply, "taskallinfo", "")))
            except Failed:
                pass
        return records

    def scan_all(self):
        """scan() of every process listed in /proc now."""
        return self.scan(sorted(int(entry) for entry in os.listdir("/proc") if entry.isdigit()))

    def kill(self, pid, signal):
        outcome = _integer(self.call({"kill": "", "pid": pid, "signal": signal}), "kill")
        if outcome != 0:
            raise Failed("could not send signal %d to process %d: no such process, or not allowed"
                         % (signal, pid))

    def _ok(self, request, key, what):
        if _string(self.call(request), key) != "OK":
            raise Failed(what)

    def set_priority(self, pid, priority):
        self._ok({"setpriority": "", "pid": pid, "priority": priority}, "setpriority",
                 "could not set the priority of process %d to %d" % (pid, priority))

    def processor_info(self):
        info = self.call({"requestcpuinfo": ""}).get("cpuinfo")
        if not isinstance(info, dict):
            raise Undecodable('the reply lacks the "cpuinfo" dictionary')
        return ProcessorCounts(*(_integer(info, key) for key in
                                 ("logical_cpu_max", "physical_cpu_max", "logical_cpu", "physical_cpu")))

    def is_running(self, cpu):
        return _processor_state(self.call({"isrunning": "", "cpu": cpu}))

    def processor_states(self):
        counts = self.processor_info()
        if counts.logical_cpu_max <= 0:
            raise Failed("the daemon could not read the processor counts")
        states = [_processor_state(reply) for reply in
                  self.pipeline({"isrunning": "", "cpu": i} for i in range(counts.logical_cpu_max))]
        return Processors(counts, states)

    def set_cpu_count(self, count, smt=True, physical_first=False):
        self._ok({"setcpucount": "", "count": count, "hyper": 1 if smt else 0,
                  "prefer_phys": 1 if physical_first else 0}, "setcpu",
                 "the daemon could not reach the processors (setcpu FAIL)")

    def throttle(self, value):
        self._ok({"throttle": "", "enable": value}, "throttle",
                 "the kernel refused the low-priority I/O throttle value %d" % value)

    def power_metrics(self, sample_interval_ms):
        """Starts the power sampler: a Sampler whose output is a binary file to read to
        its end and close."""
        reply = self.call({"powermetrics": "", "sample_interval": sample_interval_ms})
        if reply.get("reply_powermetrics") != "reply_powermetrics":
            raise Undecodable('the reply is not tagged "reply_powermetrics"')
        if reply.get("result") != 1:
            raise Failed("the daemon could not start the power sampler")
        descriptor, pid = reply.get("fd"), reply.get("pid")
        if not isinstance(descriptor, Descriptor) or not isinstance(pid, int):
            raise Undecodable("the reply lacks the sampler's pid and descriptor")
        return Sampler(pid, os.fdopen(descriptor.detach(), "rb"))

    def apply_boot(self, script, install, plist, gyrotune, settings):
        """Runs the boot-settings script as root and waits for it to end; its outcome
        is not reported."""
        _check_text(script, install, plist, gyrotune, settings)
        _string(self.call({"applyboot": "", "script": script, "install": install, "plist": plist,
                           "gyrotune": gyrotune, "settings": settings}), "applyboot")

    def delete_helper(self):
        """True when an older helper was found and deleted."""
        text = _string(self.call({"deletehelper": ""}), "reply")
        if text == "Legacy helper deleted":
            return True
        if text == "No legacy helper":
            return False
        raise Undecodable('unexpected "reply": %s' % text)

    def quit(self):
        """Tells the daemon this client is done and waits until it has closed the
        connection."""
        if not self.answered:
            # A refused client sees the same closed connection as an admitted one.
            self.call({"kill": "", "pid": 0})
        self.send({"quit": ""})
        self.finish()
