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

Errors are exceptions under PrivhelperError. A command the daemon answered as failed
raises Failed, an OSError; when the failure concerns a process the module asks the
kernel whether the process exists (kill(pid, 0)) and raises NoSuchProcess (also a
ProcessLookupError) or NotPermitted (also a PermissionError), as psutil's users expect.
Arguments are checked before anything is sent: InvalidArgument (a ValueError) for a
value out of range, ArgumentTypeError (a TypeError too) for a value of the wrong type.

Pure Python over msgpack (Debian's python3-msgpack, or msgpack from pip), using only
its stable API: Packer, unpackb and ExtType. See docs/protocol.md for the wire protocol.
"""
from __future__ import annotations

import array
import collections
import dataclasses
import enum
import errno as _errno
import os
import signal as _signal
import socket
import struct
import time
from typing import (Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Tuple,
                    Type, TypeVar)

import msgpack

__version__ = "0.1.0"

__all__ = [
    "__version__", "DEFAULT_SOCKET", "MIN_NICE", "MAX_NICE", "Client", "PrivhelperError",
    "CannotConnect", "UntrustedServer", "Refused", "Timeout", "Disconnected", "Failed", "NoSuchProcess",
    "NotPermitted", "Undecodable", "InvalidArgument", "ArgumentTypeError", "Denied", "BsdInfo", "TaskInfo",
    "TaskAllInfo", "RegionInfo", "RusageInfo", "ArgumentBlock", "OpenFile",
    "ProcessorCounts", "ProcessorState", "Processors", "Sampler", "Descriptor",
    "decode_bsd_info", "decode_task_info", "decode_task_all_info", "decode_region_info",
    "decode_rusage_info", "decode_argument_block", "decode_text", "escape_text",
]

DEFAULT_SOCKET: str = "/run/org.privhelper.helper.sock"
MAX_BODY: int = 16 * 1024 * 1024
#: The longest request body the daemon reads; it ends a connection that sends more.
MAX_REQUEST_BODY: int = 1024 * 1024
#: The nice values a process may have; set_priority() refuses any other.
MIN_NICE: int = -20
MAX_NICE: int = 19
_DESCRIPTOR_EXT = 1
_WHERE_TO_LOOK = "(why: journalctl -t privhelperd on that machine)"
# A connection the daemon ends for a reply not read in time, or over a share, has an
# audit entry.
_WHY_ENDED = "(why: journalctl -t privhelperd -t privhelperd-audit on that machine)"
_MAX_FDS = 64
_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1

Request = Dict[str, Any]
Reply = Dict[str, Any]
_T = TypeVar("_T")


# What "applyboot" and "deletehelper" answer when this user, or everyone, already has as
# many tool runs in flight as the daemon allows.
_TOOL_RUNS_BUSY = "nothing was run: the daemon has as many tool runs in flight as it allows; try again later"


class PrivhelperError(Exception):
    """Any error of a call; the subclass tells which kind."""


class CannotConnect(PrivhelperError):
    """Nothing listens on the socket, or it cannot be reached."""


class UntrustedServer(CannotConnect):
    """The process that listens on the socket is not of the user the daemon runs as
    (`server_uid`, root by default), as the kernel recorded it: nothing was sent, and no
    descriptor from it is trusted."""


class Refused(PrivhelperError):
    """The connection ended before any reply: the daemon refused this client (why is in
    its log, `journalctl -t privhelperd`)."""


class Timeout(PrivhelperError):
    """No reply in time; the connection is of no further use."""


class Disconnected(PrivhelperError):
    """The daemon ended the connection after it had answered before."""


class Failed(PrivhelperError, OSError):
    """The daemon answered that the command failed. An OSError, as psutil's errors are;
    errno is None unless a subclass says more."""

    def __init__(self, message: str, pid: Optional[int] = None) -> None:
        super().__init__(message)
        #: The process the command was about, when it was about one.
        self.pid = pid


class NoSuchProcess(Failed, ProcessLookupError):
    """The command failed and the process does not exist (any more); errno ESRCH."""

    def __init__(self, message: str, pid: Optional[int] = None) -> None:
        super().__init__(message, pid)
        self.errno = _errno.ESRCH


class NotPermitted(Failed, PermissionError):
    """The command failed on a process that exists: the kernel refused the daemon (a
    signal or nice value it may not give that process); errno EPERM."""

    def __init__(self, message: str, pid: Optional[int] = None) -> None:
        super().__init__(message, pid)
        self.errno = _errno.EPERM


class Undecodable(PrivhelperError):
    """The reply lacks what the command answers, or its record is malformed."""


class InvalidArgument(PrivhelperError, ValueError):
    """The request cannot be sent as asked: a text with a NUL inside, a pid outside 32
    bits, a nice value outside MIN_NICE..MAX_NICE. Nothing was sent."""


class ArgumentTypeError(InvalidArgument, TypeError):
    """An argument of the wrong type (a str for a pid). Nothing was sent."""


def _int_argument(call: str, name: str, value: Any, low: int = _INT32_MIN,
                  high: int = _INT32_MAX) -> int:
    """`value` as an int within low..high; raises ArgumentTypeError or InvalidArgument.
    The daemon would cut a larger integer to its low 32 bits, and read anything that
    is not an integer as 0 (pid 0: the daemon itself)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise ArgumentTypeError("%s(): %s must be an int, not %s" % (call, name, type(value).__name__))
    if not low <= value <= high:
        raise InvalidArgument("%s(): %s %d is outside %d..%d" % (call, name, value, low, high))
    return value


def _pid_argument(call: str, pid: Any, low: int = 0) -> int:
    return _int_argument(call, "pid", pid, low, _INT32_MAX)


def _process_exists(pid: int) -> bool:
    """Whether a process of this pid exists now, as kill(pid, 0) tells it: only ESRCH
    says none does (EPERM is a process this program may not signal)."""
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _process_failure(pid: int, what: str, present: Type[Failed] = Failed,
                     reason: str = "the process exists, but the daemon could not read it") -> Failed:
    """The exception for a failure the daemon answered about `pid`: NoSuchProcess when
    the process does not exist, else `present` with `reason`."""
    if not _process_exists(pid):
        return NoSuchProcess("%s: no such process" % what, pid)
    return present("%s: %s" % (what, reason), pid)


class Denied(PrivhelperError):
    """The daemon admitted this client but does not grant it the command (its policy
    file, privhelper-clients(5)): nothing was run, and the connection stays usable.
    `command` is the key denied."""

    def __init__(self, message: str, command: Optional[str] = None) -> None:
        super().__init__(message)
        self.command = command


def decode_text(raw: bytes) -> str:
    """Bytes as text that never fails: os.fsencode() of the result gives them back."""
    return raw.decode("utf-8", "surrogateescape")


_NAMED_CONTROLS = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n",
                   "\v": "\\v", "\f": "\\f", "\r": "\\r", "\x1b": "\\e"}


_BIDIRECTIONAL = frozenset("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e"
                           "\u2066\u2067\u2068\u2069")


def escape_text(text: str) -> str:
    """A decoded text made safe for a terminal or a log line, escaped as privhelperctl
    shows it: the backslash and BEL, BS, TAB, LF, VT, FF, CR, ESC by name (\\a ... \\e),
    other C0 controls and DEL as \\xHH, C1 controls as \\xc2\\xHH, the bidirectional
    controls (which reorder what follows on the screen) byte by byte as \\xHH, and each
    byte that was not valid UTF-8 as \\xHH. Printable text, valid UTF-8 included, is
    kept."""
    out = []
    for char in text:
        code = ord(char)
        if char in _NAMED_CONTROLS:
            out.append(_NAMED_CONTROLS[char])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif 0x80 <= code <= 0x9F:
            out.append("\\xc2\\x%02x" % code)
        elif char in _BIDIRECTIONAL:
            out.append("".join("\\x%02x" % b for b in char.encode()))
        elif 0xDC80 <= code <= 0xDCFF:  # a byte surrogateescape kept
            out.append("\\x%02x" % (code - 0xDC00))
        else:
            out.append(char)
    return "".join(out)


def _fixed_text(raw: bytes) -> str:
    return decode_text(raw.split(b"\0", 1)[0])


def _record(name: str, fmt: str, fields: List[str], text_fields: Tuple[str, ...] = (),
            doc: str = "", bytes_fields: Tuple[str, ...] = ()) -> Tuple[Any, Callable[[bytes], Any]]:
    """A dataclass for a little-endian record and its decoder (exact size only)."""
    layout = struct.Struct("<" + fmt)
    typed = [(field, str if field in text_fields else bytes if field in bytes_fields else int)
             for field in fields]
    cls = dataclasses.make_dataclass(name, typed, frozen=True)
    cls.__doc__ = doc
    cls.__module__ = __name__
    cls.SIZE = layout.size

    def decode(data: bytes) -> Any:
        if not isinstance(data, (bytes, bytearray)) or len(data) != layout.size:
            raise Undecodable("%s record of %d bytes, expected %d"
                              % (name, len(data) if isinstance(data, (bytes, bytearray)) else -1,
                                 layout.size))
        values = list(layout.unpack(data))
        for index, field in enumerate(fields):
            if field in text_fields:
                values[index] = _fixed_text(values[index])
        return cls(*values)

    decode.__name__ = decode.__qualname__ = "decode_" + "".join(
        "_" + c.lower() if c.isupper() else c for c in name).lstrip("_")
    decode.__doc__ = "Decodes a %s record of exactly %d bytes; raises Undecodable otherwise." % (
        name, layout.size)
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
    doc="Resource usage v3 (rusage), 232 bytes; uuid is 16 bytes.", bytes_fields=("uuid",))


@dataclasses.dataclass(frozen=True)
class TaskAllInfo:
    """Task-all info (taskallinfo), 232 bytes: BSD info then task info."""
    pidinfo: BsdInfo
    taskinfo: TaskInfo
    SIZE = BsdInfo.SIZE + TaskInfo.SIZE


def decode_task_all_info(data: bytes) -> TaskAllInfo:
    """Decodes a TaskAllInfo record of exactly 232 bytes; raises Undecodable otherwise."""
    if not isinstance(data, (bytes, bytearray)) or len(data) != TaskAllInfo.SIZE:
        raise Undecodable("taskallinfo record of %d bytes, expected %d"
                          % (len(data) if isinstance(data, (bytes, bytearray)) else -1,
                             TaskAllInfo.SIZE))
    return TaskAllInfo(decode_bsd_info(data[:BsdInfo.SIZE]), decode_task_info(data[BsdInfo.SIZE:]))


@dataclasses.dataclass(frozen=True)
class ArgumentBlock:
    """A process's executable path, arguments and environment strings ("NAME=value")."""
    executable: str
    arguments: List[str]
    environment: List[str]


def decode_argument_block(data: bytes) -> ArgumentBlock:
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
    """One descriptor of a process that names a file-system object, and its path."""
    fd: int
    path: str


@dataclasses.dataclass(frozen=True)
class ProcessorCounts:
    """The processor counts: most and available, logical and physical."""
    logical_cpu_max: int
    physical_cpu_max: int
    logical_cpu: int
    physical_cpu: int


class ProcessorState(enum.IntEnum):
    """What "isrunning" says of one logical processor."""
    UNKNOWN = 0
    STOPPED = 1
    RUNNING = 2


@dataclasses.dataclass(frozen=True)
class Processors:
    """The counts, and a ProcessorState per logical processor in the daemon's order."""
    counts: ProcessorCounts
    states: List[ProcessorState]


@dataclasses.dataclass
class Sampler:
    """The running power sampler: its pid and its standard output as a binary file."""
    pid: int
    output: BinaryIO


class Descriptor:
    """A descriptor received in a reply of call(); closed by close() or when collected."""

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def fileno(self) -> int:
        """The descriptor, still owned by this object."""
        return self.fd

    def detach(self) -> int:
        """The descriptor, no longer owned: the caller closes it."""
        fd, self.fd = self.fd, -1
        return fd

    def close(self) -> None:
        """Closes the descriptor, once."""
        if self.fd >= 0:
            os.close(self.detach())

    def __del__(self) -> None:
        self.close()

    def __repr__(self) -> str:
        return "Descriptor(%d)" % self.fd


class _Failure(Exception):
    """The daemon's failure reply, before the caller names it."""


def _tagged(reply: Reply, key: str) -> bytes:
    tag = "reply_" + key
    if reply.get(tag) != tag:
        raise Undecodable('the reply is not tagged "%s"' % tag)
    if reply.get("result") != 1:
        raise _Failure()
    data = reply.get(key)
    if not isinstance(data, bytes):
        raise Undecodable('the reply carries no "%s" data' % key)
    return data


def _string(reply: Reply, key: str) -> str:
    value = reply.get(key)
    if not isinstance(value, str):
        raise Undecodable('the reply lacks the string "%s"' % key)
    return value


def _integer(reply: Reply, key: str) -> int:
    value = reply.get(key)
    if not isinstance(value, int) or isinstance(value, bool):
        raise Undecodable('the reply lacks the integer "%s"' % key)
    return value


def _processor_state(reply: Reply) -> ProcessorState:
    value = reply.get("isrunning")
    if value not in (0, 1, 2) or isinstance(value, bool):
        raise Undecodable('the reply lacks "isrunning" as 0, 1 or 2')
    return ProcessorState(value)


def _check_text(call: str, *texts: Any) -> None:
    for text in texts:
        if not isinstance(text, str):
            raise ArgumentTypeError("%s(): every argument must be a str, not %s" % (call, type(text).__name__))
        if "\0" in text:
            raise InvalidArgument("a text holds a NUL byte")


class Client:
    """One connection to the daemon. Not for use by several threads at once.

    Connecting does not show whether the daemon admits this program: the first reply
    does (Refused otherwise). `timeout` bounds the wait for each reply in seconds (past
    the daemon's polkit bound of 25 s, so that a password prompt is not cut off);
    `window` is the most pipelined requests unanswered at a time."""

    def __init__(self, socket_path: str = DEFAULT_SOCKET, timeout: float = 30.0,
                 window: int = 256, server_uid: Optional[int] = 0) -> None:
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
        if server_uid is not None:
            # Whoever bound the socket's path answers it: the kernel's record of the
            # listening process says whether that is the daemon's user.
            _, uid, _ = struct.unpack("3i", self._sock.getsockopt(
                socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
            if uid != server_uid:
                self._sock.close()
                raise UntrustedServer("%s is served by uid %d, not %d: not privhelperd"
                                      % (socket_path, uid, server_uid))
        self._packer = msgpack.Packer(use_bin_type=True, unicode_errors="surrogateescape")

    def close(self) -> None:
        """Closes the connection and any descriptor received but not handed out."""
        self._sock.close()
        for fd in self._fds:
            os.close(fd)
        self._fds = []

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- the connection ----------------------------------------------------------

    def _lost(self, timed_out: bool = False) -> PrivhelperError:
        if timed_out:
            error = Timeout("no reply from privhelperd within %g s" % self.timeout)
        elif self.answered or self._buffer:
            # A reply begun and cut is the daemon's doing too: a reply not read in time.
            error = Disconnected("privhelperd ended the connection before answering every "
                                 "request " + _WHY_ENDED)
        else:
            # Which rule refused it, only the daemon knows.
            error = Refused("privhelperd at %s closed the connection without answering: it "
                            "refused this client %s; who may connect: privhelper-clients(5)"
                            % (self.socket_path, _WHERE_TO_LOOK))
        self._broken = error
        return error

    def _send(self, request: Request, want_reply: bool = True) -> int:
        if self._broken:
            raise self._broken
        request_id = 0
        if want_reply:
            request_id, self._next_id = self._next_id, self._next_id + 1
        try:
            body = self._packer.pack([request_id, 0, request])
        except (TypeError, ValueError, OverflowError) as error:
            raise InvalidArgument("the request cannot be encoded: %s" % error) from None
        if len(body) > MAX_REQUEST_BODY:
            # Nothing was sent: the daemon would end the connection unexplained.
            raise InvalidArgument("the request is over the %d MiB privhelperd reads"
                                  % (MAX_REQUEST_BODY >> 20))
        try:
            self._sock.sendall(struct.pack(">I", len(body)) + body)
        except socket.timeout:
            raise self._lost(timed_out=True) from None
        except OSError:
            raise self._lost() from None
        return request_id

    def _fill(self, count: int, deadline: float) -> None:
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

    def _read_frame(self, deadline: float) -> List[Any]:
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

        def ext_hook(code: int, data: bytes) -> Descriptor:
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

    def _await(self, request_id: int) -> Reply:
        # The timeout covers the whole read of a reply.
        deadline = time.monotonic() + self.timeout
        while True:
            _, reply_to, body = self._read_frame(deadline)
            self.answered = True
            if reply_to == request_id:
                # {"denied": KEY} stands for the reply of a command not granted.
                if isinstance(body, dict) and len(body) == 1 and isinstance(body.get("denied"), str):
                    raise Denied('privhelperd denied "%s": this client is not granted it '
                                 '(privhelper-clients(5))' % body["denied"], body["denied"])
                return body
            if reply_to > request_id:
                raise Undecodable("a reply to request %d while awaiting %d" % (reply_to, request_id))

    def pipeline(self, requests: Iterable[Request]) -> Iterator[Reply]:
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

    def call(self, request: Request) -> Reply:
        """Any request (a dict), and its reply as the daemon sent it."""
        return next(self.pipeline([request]))

    def send(self, request: Request) -> None:
        """A request that wants no reply; then finish() waits until the daemon is done."""
        self._send(request, want_reply=False)

    def finish(self) -> None:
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

    def _record(self, call: str, key: str, pid: Any, decode: Callable[[bytes], _T]) -> _T:
        pid = _pid_argument(call, pid)
        reply = self.call({key: "", "pid": pid})
        try:
            data = _tagged(reply, key)
        except _Failure:
            raise _process_failure(pid, "%s for process %d" % (key, pid)) from None
        return decode(data)

    def pid_info(self, pid: int) -> BsdInfo:
        """The BSD record of process `pid` (pidinfo). Raises NoSuchProcess when there is
        no such process, Failed when it exists but cannot be read."""
        return self._record("pid_info", "pidinfo", pid, decode_bsd_info)

    def task_info(self, pid: int) -> TaskInfo:
        """The task record (taskinfo): sizes, times, threads. Raises as pid_info."""
        return self._record("task_info", "taskinfo", pid, decode_task_info)

    def task_all_info(self, pid: int) -> TaskAllInfo:
        """The BSD and task records in one reply (taskallinfo). Raises as pid_info."""
        return self._record("task_all_info", "taskallinfo", pid, decode_task_all_info)

    def rusage(self, pid: int) -> RusageInfo:
        """The resource usage record (rusage). Raises as pid_info."""
        return self._record("rusage", "rusage", pid, decode_rusage_info)

    def region_info(self, pid: int) -> RegionInfo:
        """The process's first memory mapping (regioninfo). Raises as pid_info (a kernel
        thread has no mapping: Failed)."""
        return self._record("region_info", "regioninfo", pid, decode_region_info)

    def arguments(self, pid: int) -> ArgumentBlock:
        """The executable, arguments and environment (arguments). Raises as pid_info."""
        return self._record("arguments", "arguments", pid, decode_argument_block)

    def name(self, pid: int) -> str:
        """The process's name (pidname). The daemon answers "" for a process it cannot
        name: NoSuchProcess, or Failed when the process exists."""
        pid = _pid_argument("name", pid)
        name = _string(self.call({"pidname": "", "pid": pid}), "reply_pidname")
        if not name:
            raise _process_failure(pid, "pidname for process %d" % pid)
        return name

    def open_files(self, pid: int) -> List[OpenFile]:
        """The open file-system objects of the process (pidfiles). The daemon answers an
        unknown pid with an empty list; the module then asks the kernel and raises
        NoSuchProcess, as privhelperctl files does."""
        pid = _pid_argument("open_files", pid)
        reply = self.call({"pidfiles": "", "pid": pid})
        if reply.get("result") != 1:
            raise _process_failure(pid, "pidfiles for process %d" % pid)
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
        if not files and not _process_exists(pid):
            raise NoSuchProcess("pidfiles for process %d: no such process" % pid, pid)
        return files

    def scan(self, pids: Iterable[int]) -> List[TaskAllInfo]:
        """The task-all record of each pid, the requests pipelined on this connection,
        in the order of `pids`. A process that has ended is left out."""
        pids = [_pid_argument("scan", pid) for pid in pids]
        records = []
        for reply in self.pipeline({"taskallinfo": "", "pid": pid} for pid in pids):
            try:
                records.append(decode_task_all_info(_tagged(reply, "taskallinfo")))
            except _Failure:
                pass
        return records

    def scan_all(self) -> List[TaskAllInfo]:
        """scan() of every process listed in /proc now."""
        return self.scan(sorted(int(entry) for entry in os.listdir("/proc") if entry.isdigit()))

    def kill(self, pid: int, signal: int) -> None:
        """Sends signal number `signal` (0 only tests) to process `pid` (1 or more).
        Raises NoSuchProcess, or NotPermitted when the process exists."""
        pid = _pid_argument("kill", pid, low=1)
        signal = _int_argument("kill", "signal", signal, 0, int(_signal.SIGRTMAX))
        outcome = _integer(self.call({"kill": "", "pid": pid, "signal": signal}), "kill")
        if outcome != 0:
            raise _process_failure(pid, "could not send signal %d to process %d" % (signal, pid),
                                   NotPermitted, "not permitted")

    def _ok(self, request: Request, key: str, what: str) -> None:
        if _string(self.call(request), key) != "OK":
            raise Failed(what)

    def set_priority(self, pid: int, priority: int) -> None:
        """Sets the nice value (MIN_NICE..MAX_NICE) of every thread of process `pid`; pid
        0 is the daemon itself. Raises NoSuchProcess, or NotPermitted when the process
        exists; InvalidArgument for a value the kernel would clamp."""
        pid = _pid_argument("set_priority", pid)
        priority = _int_argument("set_priority", "priority", priority, MIN_NICE, MAX_NICE)
        if _string(self.call({"setpriority": "", "pid": pid, "priority": priority}), "setpriority") == "OK":
            return
        what = "could not set the nice value of process %d to %d" % (pid, priority)
        if pid == 0:
            raise NotPermitted(what + ": not permitted", pid)
        raise _process_failure(pid, what, NotPermitted, "not permitted")

    def processor_info(self) -> ProcessorCounts:
        """The processor counts (requestcpuinfo); all 0 when the daemon cannot read them."""
        info = self.call({"requestcpuinfo": ""}).get("cpuinfo")
        if not isinstance(info, dict):
            raise Undecodable('the reply lacks the "cpuinfo" dictionary')
        return ProcessorCounts(*(_integer(info, key) for key in
                                 ("logical_cpu_max", "physical_cpu_max", "logical_cpu", "physical_cpu")))

    def is_running(self, cpu: int) -> ProcessorState:
        """Whether logical processor `cpu` (in the daemon's order) runs (isrunning)."""
        cpu = _int_argument("is_running", "cpu", cpu)
        return _processor_state(self.call({"isrunning": "", "cpu": cpu}))

    def processor_states(self) -> Processors:
        """The counts, then every logical processor's state, pipelined."""
        counts = self.processor_info()
        if counts.logical_cpu_max <= 0:
            raise Failed("the daemon could not read the processor counts")
        states = [_processor_state(reply) for reply in
                  self.pipeline({"isrunning": "", "cpu": i} for i in range(counts.logical_cpu_max))]
        return Processors(counts, states)

    def set_cpu_count(self, count: int, smt: bool = True, physical_first: bool = False) -> None:
        """Runs `count` logical processors, processor 0 always; without `smt` every
        core's second thread stops; `physical_first` fills one thread per core first."""
        count = _int_argument("set_cpu_count", "count", count)
        self._ok({"setcpucount": "", "count": count, "hyper": 1 if smt else 0,
                  "prefer_phys": 1 if physical_first else 0}, "setcpu",
                 "the daemon could not reach the processors (setcpu FAIL)")

    def throttle(self, value: int) -> None:
        """Writes `value` to the low-priority I/O throttle switch: Failed on Linux."""
        value = _int_argument("throttle", "value", value)
        self._ok({"throttle": "", "enable": value}, "throttle",
                 "the kernel refused the low-priority I/O throttle value %d" % value)

    def power_metrics(self, sample_interval_ms: int) -> Sampler:
        """Starts the power sampler: a Sampler whose output is a binary file to read to
        its end and close."""
        sample_interval_ms = _int_argument("power_metrics", "sample_interval_ms", sample_interval_ms)
        reply = self.call({"powermetrics": "", "sample_interval": sample_interval_ms})
        if reply.get("reply_powermetrics") != "reply_powermetrics":
            raise Undecodable('the reply is not tagged "reply_powermetrics"')
        if reply.get("result") != 1:
            raise Failed("the daemon could not start the power sampler")
        descriptor, pid = reply.get("fd"), reply.get("pid")
        if not isinstance(descriptor, Descriptor) or not isinstance(pid, int):
            raise Undecodable("the reply lacks the sampler's pid and descriptor")
        return Sampler(pid, os.fdopen(descriptor.detach(), "rb"))

    def apply_boot(self, script: str, install: str, plist: str, gyrotune: str, settings: str) -> None:
        """Runs the boot-settings script as root and waits for it to end; its outcome
        is not reported."""
        _check_text("apply_boot", script, install, plist, gyrotune, settings)
        text = _string(self.call({"applyboot": "", "script": script, "install": install, "plist": plist,
                                  "gyrotune": gyrotune, "settings": settings}), "applyboot")
        if text == "FAIL":
            raise Failed(_TOOL_RUNS_BUSY)

    def delete_helper(self) -> bool:
        """True when an older helper was found and deleted."""
        text = _string(self.call({"deletehelper": ""}), "reply")
        if text == "Legacy helper deleted":
            return True
        if text == "No legacy helper":
            return False
        if text == "Legacy helper not removed: too many tool runs":
            raise Failed(_TOOL_RUNS_BUSY)
        raise Undecodable('unexpected "reply": %s' % text)

    def quit(self) -> None:
        """Tells the daemon this client is done and waits until it has closed the
        connection."""
        if not self.answered:
            # A refused client sees the same closed connection as an admitted one: any
            # reply shows the daemon hears us, a denial too, since "quit" is in every
            # grant. A harmless read, which most clients are granted.
            try:
                self.call({"isrunning": "", "cpu": 0})
            except Denied:
                pass
        self.send({"quit": ""})
        self.finish()
