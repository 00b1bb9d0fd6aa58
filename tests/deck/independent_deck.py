#!/usr/bin/env python3
"""An independent deck: drives the real tavelo-host over loopback as a tablet
would, written from the protocol alone, and checks every byte the host sends
and every status text it shows.

Each scenario starts its own host in a private HOME and XDG_RUNTIME_DIR inside
a terminal of its own (tmux), reads the PIN, the connection code and the Mac ID
from the panel the way a person does, and stops the host with SIGTERM.

usage: independent_deck.py --host PATH [--label NAME=VALUE ...] [SCENARIO ...]
       independent_deck.py --self-test   (the deck's own rules on tables of cases)
Exit status: 0 all passed, 1 a scenario failed, 77 skipped (missing tools).
"""

import argparse
import glob
import hashlib
import hmac
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77

# How long the deck waits for something the host should do (a frame, a log line, a
# screen, an exit) before it calls it missing, in seconds. A loaded machine running
# a sanitized host is an order of magnitude slower than a quiet one; a wait that is
# met early costs nothing. Silence (nothing should come) is watched for short,
# fixed spans instead: a late arrival there can only hide a fault, never invent one.
PATIENCE = 30
# Decoding the stream with FFmpeg takes a second or two on a quiet machine and far longer on a loaded one.
DECODE_PATIENCE = 600
# The flood scenario floods until its peers have done their work; only a hung host takes this long.
FLOOD_PATIENCE = 300

# libx265's own leaks (not the host's) are kept out of the host's exit status.
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan-x265.supp")

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"skipped: python3-cryptography is not available ({error})")
    sys.exit(SKIP)

# ---------------------------------------------------------------------------
# Protocol constants

PROTOCOL_REVISION = 15

CH_CONTROL, CH_INPUT, CH_POINTER, CH_VIDEO = 0, 1, 2, 3
FLAG_ENCRYPTED = 0x0001
# An empty control frame of type 0x3F, a code no record has: the host sends it
# while it holds a deck's reading on the LAN, and a reader skips it whole.
HOST_SKIPPED_FRAME = bytes([0, 0, 0, 4, 0, 0x3F, 0, 0])

T_HELLO = 0x01
T_HELLO_ACK = 0x02
T_PAIR_BEGIN = 0x03
T_KX_EPHEMERAL = 0x04
T_KX_CONFIRM = 0x05
T_PAIR_IDENTITY = 0x06
T_PAIR_RESULT = 0x07
T_DISPLAY_GEOMETRY = 0x09
T_VIDEO_FORMAT = 0x0B
T_HEARTBEAT = 0x0D
T_HEARTBEAT_ACK = 0x0E
T_BITRATE_HINT = 0x0F
T_REQUEST_KEYFRAME = 0x10
T_VIDEO_STREAM_CONTROL = 0x14
T_REQUEST_RUNNING_APPS = 0x16
T_RUNNING_APPS = 0x17
T_DISPLAY_LIST = 0x1D
T_REQUEST_APP_ICONS = 0x29
T_APP_ICONS = 0x2A
T_VIDEO_STREAM_BEGIN = 0x1F
T_VIDEO_STREAM_READY = 0x20
T_VIDEO_FRAME_ACK = 0x24
T_VIDEO_SLICE = 0xC0

KNOWN_TYPES = set(range(0x01, 0x33)) | set(range(0x40, 0x46)) | set(range(0x80, 0x89)) | {0xC0}

MODE_PIN, MODE_TOFU = 0, 1
REASONS = {0: "none", 1: "wrongPIN", 2: "identityChanged", 3: "protocolMismatch", 4: "lockedOut", 5: "cancelled"}
R_WRONG_PIN, R_IDENTITY_CHANGED, R_LOCKED_OUT = 1, 2, 4

CLIENT_HIGH_FRAME_RATE = 0x100
CLIENT_CURRENT = 0x01F
CLIENT_APP_ICONS_ON_DEMAND = 0x040
HOST_ADVERTISED = 0x0BFF
CODEC_HEVC_H264 = 0x03

STREAM_RELIABLE, STREAM_DATAGRAM = 0, 1

FRAME_KEY, FRAME_DELTA = 0, 1
SLICE_PARITY, SLICE_LTR_CANDIDATE, SLICE_RECOVERY_POINT = 0x01, 0x02, 0x04
REASON_LOSS, REASON_RESYNC = 0, 1
SLICE_HEADER_BYTES = 18
SLICE_MAX_PAYLOAD = 1200

# The fixed domain labels are a build setting shared by host and deck; the
# defaults below are the build's defaults, and ctest passes the configured ones.
LABELS = {
    "pairing_salt": "tavelo-pairing-v1",
    "key_agreement": "tavelo-kx-v1",
    "confirmation": "tavelo-conf-v1",
    "tofu": "tavelo-tofu",
    "bind": "tavelo-udp-bind",
    "initiator_to_responder": "tavelo-session-i2r",
    "responder_to_initiator": "tavelo-session-r2i",
}
LABEL_WIDTHS = {
    "pairing_salt": 17,
    "key_agreement": 12,
    "confirmation": 14,
    "tofu": 11,
    "bind": 15,
    "initiator_to_responder": 18,
    "responder_to_initiator": 18,
}


def label(name):
    return LABELS[name].encode("ascii")


def hexs(data):
    return " ".join(f"{b:02X}" for b in data)


# ---------------------------------------------------------------------------
# Check reporting


class ScenarioFailed(Exception):
    """A check that makes the rest of the scenario meaningless."""


class Checks:
    def __init__(self):
        self.failures = []
        self.xfails = []

    def fail(self, where, what, expected, actual):
        if isinstance(expected, (bytes, bytearray)):
            expected = hexs(expected)
        if isinstance(actual, (bytes, bytearray)):
            actual = hexs(actual)
        line = f"MISMATCH [{where}] {what}\n    expected: {expected}\n    actual:   {actual}"
        print(line, flush=True)
        self.failures.append(line)

    def xfail(self, where, protocol, actual):
        """A deviation from the plain protocol rule that the host makes on purpose."""
        line = f"XFAIL [{where}] protocol rule: {protocol}\n    host (expected deviation): {actual}"
        print(line, flush=True)
        self.xfails.append(line)

    def eq(self, where, what, expected, actual):
        if expected != actual:
            self.fail(where, what, expected, actual)
            return False
        print(f"  ok  {what} = {self._show(actual)}", flush=True)
        return True

    def true(self, where, what, condition, detail=""):
        if not condition:
            self.fail(where, what, "true", f"false {detail}".strip())
            return False
        print(f"  ok  {what}", flush=True)
        return True

    def hard(self, where, what, expected, actual):
        if not self.eq(where, what, expected, actual):
            raise ScenarioFailed(f"{what}: expected {expected!r}, got {actual!r}")

    @staticmethod
    def _show(value):
        if isinstance(value, (bytes, bytearray)):
            shown = hexs(value[:24])
            return shown + (" …" if len(value) > 24 else "")
        return repr(value)


# ---------------------------------------------------------------------------
# Byte coding (big-endian)


class Writer:
    def __init__(self):
        self.data = bytearray()

    def u8(self, v):
        self.data += struct.pack(">B", v)
        return self

    def u16(self, v):
        self.data += struct.pack(">H", v)
        return self

    def u32(self, v):
        self.data += struct.pack(">I", v)
        return self

    def u64(self, v):
        self.data += struct.pack(">Q", v)
        return self

    def var16(self, b):
        self.u16(len(b))
        self.data += b
        return self

    def str16(self, s):
        return self.var16(s.encode("utf-8"))

    def bytes(self):
        return bytes(self.data)


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    @property
    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.remaining < n:
            raise Truncated(f"need {n} bytes at {self.pos}, {self.remaining} left")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def var16(self):
        return self.take(self.u16())

    def str16(self):
        return self.var16().decode("utf-8")


def frame(channel, mtype, flags, payload):
    return struct.pack(">IBBH", len(payload) + 4, channel, mtype, flags) + payload


def hello_payload(revision, model, name, capabilities):
    return Writer().u16(revision).str16(model).str16(name).u32(capabilities).bytes()


def heartbeat_payload(seq, nanos):
    return Writer().u32(seq).u64(nanos).bytes()


# ---------------------------------------------------------------------------
# Cryptography of pairing and of the session


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def fingerprint(data):
    return hashlib.sha256(data).digest()[:8].hex()


def hkdf(ikm, salt, info, length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def session_key(shared, initiator_pub, responder_pub):
    return hkdf(shared, label("pairing_salt"), label("key_agreement") + initiator_pub + responder_pub)


def confirmation_tag(key, secret, initiator_pub, responder_pub, role):
    message = label("confirmation") + secret.encode("utf-8") + initiator_pub + responder_pub + role
    return hmac.new(key, message, hashlib.sha256).digest()


def bind_token(key):
    return hmac.new(key, label("bind"), hashlib.sha256).digest()[:16]


class DeckCipher:
    """The initiator's side of the session cipher."""

    def __init__(self, key):
        self.send_key = hkdf(key, None, label("initiator_to_responder"))
        self.recv_key = hkdf(key, None, label("responder_to_initiator"))
        self.send_counters = [0, 0]
        self.recv_expected = [0, 0]

    def seal(self, plaintext, stream=STREAM_RELIABLE, counter=None):
        if counter is None:
            counter = self.send_counters[stream]
            self.send_counters[stream] += 1
        counter_bytes = struct.pack(">Q", counter)
        nonce = os.urandom(12)
        box = AESGCM(self.send_key).encrypt(nonce, plaintext, bytes([stream]) + counter_bytes)
        return counter_bytes + nonce + box

    def open(self, sealed, stream=STREAM_RELIABLE):
        """Returns (counter, plaintext); raises on a bad box."""
        if len(sealed) < 36:
            raise ValueError(f"sealed payload of {len(sealed)} bytes is shorter than 36")
        counter_bytes = sealed[:8]
        plaintext = AESGCM(self.recv_key).decrypt(sealed[8:20], sealed[20:], bytes([stream]) + counter_bytes)
        return struct.unpack(">Q", counter_bytes)[0], plaintext


class ReplayWindow:
    """The receiving side's window of one cipher stream: each counter once, at most `size` below the highest."""

    def __init__(self, size):
        self.size = size
        self.highest = None
        self.bits = 0

    def accept(self, counter):
        if self.highest is None:
            self.highest, self.bits = counter, 1
            return True
        if counter <= self.highest:
            back = self.highest - counter
            if back >= self.size or (self.bits >> back) & 1:
                return False
            self.bits |= 1 << back
            return True
        self.bits = ((self.bits << (counter - self.highest)) & ((1 << self.size) - 1)) | 1
        self.highest = counter
        return True


# ---------------------------------------------------------------------------
# One TCP connection to the host


class Closed(Exception):
    pass


class NoFrame(Exception):
    pass


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        self.eof = False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def send_frame(self, channel, mtype, payload, flags=0):
        data = frame(channel, mtype, flags, payload)
        self.send(data)
        return data

    def _fill(self, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return False
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.eof = True
                return False
            self.buffer += chunk
            return True

    def recv_frame(self, timeout=PATIENCE):
        """The next whole frame as (channel, type, flags, payload, raw bytes)."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 4:
                length = struct.unpack(">I", self.buffer[:4])[0]
                if length < 4:
                    raise ScenarioFailed(f"host sent a frame with length field {length}")
                if len(self.buffer) >= length + 4:
                    raw = bytes(self.buffer[:length + 4])
                    del self.buffer[:length + 4]
                    channel, mtype, flags = struct.unpack(">BBH", raw[4:8])
                    if raw == HOST_SKIPPED_FRAME:
                        continue  # the host's own frame, which every reader skips
                    return channel, mtype, flags, raw[8:], raw
            if self.eof:
                raise Closed("connection closed by the host")
            if not self._fill(deadline):
                if self.eof:
                    continue
                raise NoFrame(f"no frame within {timeout} s")

    def expect_silence(self, seconds):
        """Frames that arrive within `seconds` (should be none)."""
        got = []
        try:
            while True:
                got.append(self.recv_frame(seconds))
        except (NoFrame, Closed):
            pass
        return got

    def wait_closed(self, timeout):
        """True when the host closes the connection within `timeout`; frames seen meanwhile are returned."""
        frames = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                frames.append(self.recv_frame(max(0.01, deadline - time.monotonic())))
            except Closed:
                return True, frames
            except NoFrame:
                break
        return self.eof, frames


# ---------------------------------------------------------------------------
# The host, run in a terminal of its own


def listening_ports(pid, kind):
    """Ports of the sockets of `pid` in /proc/net/<kind>{,6} (TCP: listening only)."""
    inodes = set()
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in (f"/proc/net/{kind}", f"/proc/net/{kind}6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[9] not in inodes:
                        continue
                    if kind == "tcp" and fields[3] != "0A":
                        continue
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


class Host:
    def __init__(self, program, asan_options=None):
        self.program = os.path.abspath(program)
        self.asan_options = asan_options or "detect_leaks=1:fast_unwind_on_malloc=0"
        self.dir = tempfile.mkdtemp(prefix="tavelo-deck-")
        self.home = os.path.join(self.dir, "home")
        self.run = os.path.join(self.dir, "run")
        os.makedirs(self.home)
        os.makedirs(self.run, mode=0o700)
        os.chmod(self.run, 0o700)
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.log_path = os.path.join(self.home, ".local", "share", "TaveloHost", "host.log")
        self.shown_pins = set()
        self.paired_pins = set()
        self.pid = None
        self.port = None
        self.udp_port = None

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=check, capture_output=True, text=True)

    def environment(self):
        return [
            "TERM=xterm-256color",
            f"HOME={self.home}",
            "PATH=/usr/bin:/bin",
            f"XDG_RUNTIME_DIR={self.run}",
            "LANG=C.UTF-8",
            "LANGUAGE=en",
            f"ASAN_OPTIONS={self.asan_options}",
            f"LSAN_OPTIONS=suppressions={LSAN_SUPPRESSIONS}",
            "TAVELO_RELAY_HOST=127.0.0.1:9",
        ]

    def start_in_tmux(self, err, rc):
        """Runs the host program in the tmux session "host"; its errors and exit status go to files."""
        quoted = " ".join("'" + e + "'" for e in self.environment())
        command = (f"env -i {quoted} '{self.program}' 2>'{self.dir}/{err}'; "
                   f"echo $? > '{self.dir}/{rc}'; sleep 120")
        self.tmux("new-session", "-d", "-s", "host", "-x", "250", "-y", "60", command)

    def start(self):
        self.start_in_tmux("err.txt", "rc")
        shell = int(self.tmux("list-panes", "-t", "host", "-F", "#{pane_pid}").stdout.strip())
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and self.pid is None:
            for stat in glob.glob("/proc/[0-9]*/stat"):
                try:
                    with open(stat) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[1]) == shell and os.readlink(os.path.dirname(stat) + "/exe") == self.program:
                        self.pid = int(os.path.basename(os.path.dirname(stat)))
                except (OSError, IndexError, ValueError):
                    continue
            time.sleep(0.02)
        if self.pid is None:
            raise ScenarioFailed("the host process did not start: " + self.read("err.txt"))
        self.await_listeners()

    def await_listeners(self):
        # Up once both listeners say ready (the log never holds a PIN or a code).
        log = self.wait_log(r"\[listener\] TCP listener ready generation=\d+", PATIENCE)
        m = re.search(r"\[udp\] LAN UDP lane ready generation=\d+ port=(\d+)",
                      self.wait_log(r"LAN UDP lane ready", PATIENCE))
        self.udp_port = int(m.group(1))
        ports = listening_ports(self.pid, "tcp")
        if not ports:
            raise ScenarioFailed("the host listens on no TCP port\n" + log)
        self.port = 52525 if 52525 in ports else min(ports)
        self.wait_screen(lambda s: self.pin(s) is not None, PATIENCE, "a PIN on the panel")
        print(f"  host pid {self.pid}, TCP port {self.port}, UDP lane port {self.udp_port}, dir {self.dir}", flush=True)

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, pattern, timeout, count=1):
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            if len(re.findall(pattern, text)) >= count:
                return text
            if time.monotonic() > deadline:
                raise ScenarioFailed(f"the host log never showed /{pattern}/ ×{count}:\n{text}")
            time.sleep(0.02)

    def count_log(self, pattern):
        return len(re.findall(pattern, self.log()))

    def capture(self):
        return self.tmux("capture-pane", "-p", "-t", "host", check=False).stdout

    def screen(self):
        screen = self.capture()
        # The host hides its window while a deck is connected; a person shows
        # it again from the status line to read the PIN, and waits until it is there.
        deadline = time.monotonic() + PATIENCE
        pressed = None
        while "[w] show window" in screen and time.monotonic() < deadline:
            if pressed is None or time.monotonic() - pressed > 1.0:
                self.tmux("send-keys", "-t", "host", "w", check=False)
                pressed = time.monotonic()
            time.sleep(0.03)
            screen = self.capture()
        return screen

    def wait_screen(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if predicate(screen):
                return screen
            if time.monotonic() > deadline:
                raise ScenarioFailed(f"the panel never showed {what}:\n{screen}")
            time.sleep(0.03)

    @staticmethod
    def pin(screen):
        m = re.search(r"PIN  (\d{6})(?!\d)", screen)
        return m.group(1) if m else None

    @staticmethod
    def code(screen):
        m = re.search(r"(?:互联网连接码|[Cc]onnection [Cc]ode):\s+([0-9A-Z]{5}-[0-9A-Z]{5})", screen)
        return m.group(1) if m else None

    @staticmethod
    def mac_id(screen):
        m = re.search(r"Mac ID:\s+([0-9a-f]{16})", screen)
        return m.group(1) if m else None

    @staticmethod
    def status(screen):
        lines = screen.splitlines()
        for i, line in enumerate(lines):
            if line.strip() == "Tavelo Host" and i + 2 < len(lines):
                return lines[i + 2].rstrip()
        return None

    def expect_status(self, checks, where, expected, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            status = self.status(self.screen())
            if status == expected:
                print(f"  ok  status line = {status!r}", flush=True)
                return True
            if time.monotonic() > deadline:
                checks.fail(where, "status line", expected, status)
                return False
            time.sleep(0.03)

    def wait_status(self, name, timeout):
        """The exit status the shell writes to `name`, as text, or "" until it is there. The shell creates
        the file before it writes the line, so only a whole line counts."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.read(name)
            if text.endswith("\n"):
                return text.strip()
            if time.monotonic() >= deadline:
                return ""
            time.sleep(0.02)

    def wait_exit(self, timeout):
        """The host's exit status as text, or "" while it runs."""
        return self.wait_status("rc", timeout)

    def stop(self, checks):
        if self.pid is None:
            self.tmux("kill-server", check=False)
            return
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        rc = self.wait_exit(PATIENCE)
        if rc == "":
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            checks.fail("process", "host exit after SIGTERM", f"exit within {PATIENCE} s", "still running (killed)")
        elif rc != "0":
            checks.fail("process", "host exit status after SIGTERM", "0", rc + "\n" + self.read("err.txt")[-3000:])
        self.tmux("kill-server", check=False)
        for name, text in (("host.log", self.log()), ("stderr", self.read("err.txt"))):
            for pin in sorted(self.shown_pins):
                if re.search(r"(^|[^0-9])" + pin + r"([^0-9]|$)", text):
                    checks.fail("secrets", f"PIN kept out of {name}", "absent", f"PIN {pin} appears")

    def cleanup(self, keep):
        if keep:
            print(f"  (host files kept in {self.dir})", flush=True)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class HeadlessHost(Host):
    """The host started without a terminal, as at login; a second launch in the
    tmux session "host" (the viewer) shows its window, so the panel is read the
    same way."""

    def start(self):
        env = dict(e.split("=", 1) for e in self.environment())
        with open(os.path.join(self.dir, "out.txt"), "wb") as out, open(os.path.join(self.dir, "err.txt"), "wb") as err:
            self.process = subprocess.Popen([self.program], stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        self.pid = self.process.pid
        self.await_listeners_headless()

    def await_listeners_headless(self):
        socket_path = os.path.join(self.run, "com.tavelo.host.show-window")
        deadline = time.monotonic() + PATIENCE
        while not os.path.exists(socket_path):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise ScenarioFailed("the headless host never listened for a second launch: " + self.read("err.txt"))
            time.sleep(0.02)
        self.start_in_tmux("viewer.err", "viewer.rc")
        self.await_listeners()

    def wait_exit(self, timeout):
        try:
            return str(self.process.wait(timeout))
        except subprocess.TimeoutExpired:
            return ""


# ---------------------------------------------------------------------------
# The deck


class Deck:
    def __init__(self, host, checks, name="Deck Test", model="iPad13,1", identity=None):
        self.host = host
        self.checks = checks
        self.name = name
        self.model = model
        self.identity = identity or Ed25519PrivateKey.generate()
        self.identity_pub = raw_public(self.identity)
        self.conn = None
        self.cipher = None
        self.key = None
        self.host_identity = None
        self.received_counters = []
        self.set_aside = []  # (type, plaintext) of sealed records read past while waiting for another

    # --- connection and hello

    def connect(self):
        self.conn = Connection(self.host.port)
        return self.conn

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def hello(self, revision=PROTOCOL_REVISION, capabilities=0, name=None, model=None):
        name = self.name if name is None else name
        model = self.model if model is None else model
        self.conn.send_frame(CH_CONTROL, T_HELLO, hello_payload(revision, model, name, capabilities))
        return self.expect_hello_ack(capabilities)

    def expect_hello_ack(self, capabilities, relay=False):
        c = self.checks
        where = "HelloAck"
        channel, mtype, flags, payload, raw = self.conn.recv_frame()
        c.hard(where, "frame channel/type/flags", (CH_CONTROL, T_HELLO_ACK, 0), (channel, mtype, flags))
        r = Reader(payload)
        ack = {}
        try:
            ack["protocolRevision"] = r.u16()
            ack["displayCount"] = r.u8()
            ack["supportedCodecs"] = r.u8()
            ack["maxWidth"] = r.u16()
            ack["maxHeight"] = r.u16()
            ack["maxFPS"] = r.u8()
            ack["udpPort"] = r.u16()
            ack["hostModel"] = r.str16() if r.remaining >= 1 else ""
            ack["capabilities"] = r.u32() if r.remaining >= 4 else 0
            trailing = r.remaining
        except (Truncated, UnicodeDecodeError) as error:
            c.fail(where, "payload decodes", "a whole HelloAck", f"{error}; payload {hexs(payload)}")
            raise ScenarioFailed("HelloAck does not decode")
        c.eq(where, "protocolRevision", PROTOCOL_REVISION, ack["protocolRevision"])
        c.true(where, f"displayCount in 1…255 (got {ack['displayCount']})", 1 <= ack["displayCount"] <= 255)
        c.eq(where, "supportedCodecs (hevc|h264)", CODEC_HEVC_H264, ack["supportedCodecs"])
        c.eq(where, "maxWidth", 8192, ack["maxWidth"])
        c.eq(where, "maxHeight", 8192, ack["maxHeight"])
        fps = 60 if (capabilities & CLIENT_HIGH_FRAME_RATE) and not relay else 30
        c.eq(where, f"maxFPS for deck capabilities 0x{capabilities:03X} on the LAN", fps, ack["maxFPS"])
        c.eq(where, "udpPort (the LAN UDP lane's port, from the log)", self.host.udp_port, ack["udpPort"])
        udp_ports = listening_ports(self.host.pid, "udp")
        c.true(where, f"udpPort {ack['udpPort']} is a UDP socket of the host {sorted(udp_ports)}",
               ack["udpPort"] in udp_ports)
        c.true(where, f"hostModel is a non-empty model identifier (got {ack['hostModel']!r})", ack["hostModel"] != "")
        c.eq(where, "capabilities (every host bit but aiAssistant)", f"0x{HOST_ADVERTISED:04X}",
             f"0x{ack['capabilities']:04X}")
        c.eq(where, "bytes after capabilities", 0, trailing)
        expected_raw = frame(CH_CONTROL, T_HELLO_ACK, 0, Writer().u16(15).u8(ack["displayCount"]).u8(3)
                             .u16(8192).u16(8192).u8(fps).u16(self.host.udp_port).str16(ack["hostModel"])
                             .u32(HOST_ADVERTISED).bytes())
        c.eq(where, "whole frame bytes", expected_raw, raw)
        return ack

    # --- pairing as the initiator

    def expect_frame(self, where, mtype, timeout=PATIENCE):
        try:
            channel, got_type, flags, payload, raw = self.conn.recv_frame(timeout)
        except (NoFrame, Closed) as error:
            self.checks.fail(where, f"a frame of type 0x{mtype:02X}", "a frame", str(error))
            raise ScenarioFailed(str(error))
        if (channel, got_type, flags) != (CH_CONTROL, mtype, 0):
            detail = ""
            if got_type == T_PAIR_RESULT:
                detail = f" (PairResult {hexs(payload)}: reason {REASONS.get(payload[1] if len(payload) > 1 else -1)})"
            self.checks.fail(where, "frame channel/type/flags", (CH_CONTROL, mtype, 0),
                             f"{(channel, got_type, flags)}{detail}")
            raise ScenarioFailed(f"unexpected frame type 0x{got_type:02X}")
        return payload, raw

    def begin_pairing(self, mode, send_begin=True):
        """Sends PairBegin (optional) and KXEphemeral with a fresh ephemeral key."""
        self.ephemeral = X25519PrivateKey.generate()
        self.initiator_pub = raw_public(self.ephemeral)
        if send_begin:
            self.conn.send_frame(CH_CONTROL, T_PAIR_BEGIN, bytes([mode]))
        self.conn.send_frame(CH_CONTROL, T_KX_EPHEMERAL, Writer().var16(self.initiator_pub).bytes())

    def receive_host_ephemeral(self):
        c = self.checks
        where = "KXEphemeral"
        payload, raw = self.expect_frame(where, T_KX_EPHEMERAL)
        c.eq(where, "payload length (u16 count + 32-byte key)", 34, len(payload))
        r = Reader(payload)
        self.responder_pub = r.var16()
        c.hard(where, "key length", 32, len(self.responder_pub))
        c.eq(where, "frame header", bytes.fromhex("00000026 00 04 0000".replace(" ", "")), raw[:8])
        shared = self.ephemeral.exchange(X25519PublicKey.from_public_bytes(self.responder_pub))
        c.true(where, "shared secret is not all zero", shared != bytes(32))
        self.key = session_key(shared, self.initiator_pub, self.responder_pub)

    def send_confirm(self, secret):
        tag = confirmation_tag(self.key, secret, self.initiator_pub, self.responder_pub, b"I")
        self.conn.send_frame(CH_CONTROL, T_KX_CONFIRM, Writer().var16(tag).bytes())

    def expect_pair_result(self, where, reason, timeout=PATIENCE):
        payload, raw = self.expect_frame(where, T_PAIR_RESULT, timeout)
        self.checks.eq(where, f"PairResult frame (ok false, {REASONS[reason]}, 0 retries)",
                       frame(CH_CONTROL, T_PAIR_RESULT, 0, bytes([0, reason, 0])), raw)

    def receive_host_identity(self, secret=None, where="PIN pairing"):
        c = self.checks
        if secret is not None:
            payload, raw = self.expect_frame(where + " KXConfirm", T_KX_CONFIRM)
            expected = confirmation_tag(self.key, secret, self.initiator_pub, self.responder_pub, b"R")
            c.eq(where, "host's KXConfirm payload (u16 32 + the 'R' tag)", Writer().var16(expected).bytes(), payload)
        payload, raw = self.expect_frame(where + " PairIdentity", T_PAIR_IDENTITY)
        c.eq(where, "PairIdentity payload length (2+32+2+64)", 100, len(payload))
        r = Reader(payload)
        host_key, signature = r.var16(), r.var16()
        c.hard(where, "host identity key length", 32, len(host_key))
        c.eq(where, "host signature length", 64, len(signature))
        try:
            Ed25519PublicKey.from_public_bytes(host_key).verify(signature, self.initiator_pub + self.responder_pub)
            print("  ok  host's Ed25519 signature over initiatorPub ‖ responderPub verifies", flush=True)
        except InvalidSignature:
            c.fail(where, "host's Ed25519 signature over initiatorPub ‖ responderPub", "valid", "invalid")
        self.host_identity = host_key
        return host_key

    def send_identity(self):
        signature = self.identity.sign(self.initiator_pub + self.responder_pub)
        self.conn.send_frame(CH_CONTROL, T_PAIR_IDENTITY,
                             Writer().var16(self.identity_pub).var16(signature).bytes())

    def pair_with_pin(self, pin):
        self.begin_pairing(MODE_PIN)
        self.receive_host_ephemeral()
        self.send_confirm(pin)
        self.receive_host_identity(secret=pin)
        self.send_identity()
        self.cipher = DeckCipher(self.key)
        self.received_counters = []

    # --- sealed session traffic

    def send_sealed(self, mtype, plaintext, channel=CH_CONTROL, counter=None, tamper=False):
        sealed = bytearray(self.cipher.seal(plaintext, STREAM_RELIABLE, counter))
        if tamper:
            sealed[-20] ^= 0x01  # one ciphertext bit
        return self.conn.send_frame(channel, mtype, bytes(sealed), FLAG_ENCRYPTED)

    def open_sealed(self, where, channel, mtype, flags, payload):
        """Checks one reliable frame of the live session (envelope, type, counter); returns its plaintext or None."""
        c = self.checks
        if not flags & FLAG_ENCRYPTED:
            c.fail(where, f"frame type 0x{mtype:02X} after pairing carries the encrypted flag",
                   "flags 0x0001", f"flags 0x{flags:04X}, payload {hexs(payload[:32])}")
            return None
        if mtype not in KNOWN_TYPES or mtype >> 6 != channel:
            c.fail("message types", "type code of a sealed frame is assigned and lies on its channel",
                   "a known code on its channel", f"channel {channel}, type 0x{mtype:02X}")
        try:
            counter, plaintext = self.cipher.open(payload)
        except Exception as error:  # noqa: BLE001 - any failure to open is the finding
            c.fail(where, f"sealed frame type 0x{mtype:02X} opens with the responder-to-initiator key",
                   "authentic", f"{type(error).__name__}: {error}")
            return None
        if len(payload) != len(plaintext) + 36:
            c.fail("session cipher", f"sealed payload of type 0x{mtype:02X} is 36 bytes longer than its plaintext",
                   len(plaintext) + 36, len(payload))
        expected = len(self.received_counters)
        if counter != expected:
            c.fail("counters", f"reliable counter of the host's sealed frame #{expected} (type 0x{mtype:02X})",
                   expected, counter)
        self.received_counters.append(counter)
        return plaintext

    def read_sealed(self, where, until_type=None, timeout=PATIENCE):
        """Reads sealed frames, checking the envelope and the counters, until one of `until_type`."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise NoFrame(f"no frame of type {until_type} within {timeout} s (saw {seen})")
            channel, mtype, flags, payload, raw = self.conn.recv_frame(left)
            plaintext = self.open_sealed(where, channel, mtype, flags, payload)
            if plaintext is None:
                continue
            seen.append(mtype)
            if until_type is None or mtype == until_type:
                return mtype, plaintext
            # The host sends session records (display geometry, ...) when it is ready to, which
            # may be before or after the answer awaited here: keep them for whoever reads them.
            self.set_aside.append((mtype, plaintext))

    def heartbeat(self, seq, where):
        c = self.checks
        before = time.time_ns()
        self.send_sealed(T_HEARTBEAT, heartbeat_payload(seq, before))
        mtype, plaintext = self.read_sealed(where, T_HEARTBEAT_ACK)
        after = time.time_ns()
        c.eq(where, "HeartbeatAck plaintext length (u32 seq + u64 time)", 12, len(plaintext))
        r = Reader(plaintext)
        ack_seq, nanos = r.u32(), r.u64()
        c.eq(where, "HeartbeatAck seq", seq, ack_seq)
        c.true(where, f"HeartbeatAck rxTimestampNanos is the host's wall clock at receipt "
                      f"({nanos} within [{before}, {after}] ± 1 s)",
               before - 10**9 <= nanos <= after + 10**9)
        return ack_seq


# ---------------------------------------------------------------------------
# Scenarios


def wait_until(done, timeout, interval=0.02):
    """Polls `done` until it holds or `timeout` seconds have passed; its last answer."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return bool(done())
        time.sleep(interval)
    return True


def wait_session_end(host, ended_before, timeout=PATIENCE):
    host.wait_log(r"\[session\] session ended generation=\d+", timeout, ended_before + 1)


def expect_log_line(host, c, line, timeout=PATIENCE):
    try:
        host.wait_log(re.escape(line), timeout)
        print(f"  ok  log: {line}", flush=True)
    except ScenarioFailed:
        c.fail("log", "diagnostic log line", line,
               "\n".join(l for l in host.log().splitlines() if line.split("]")[0] + "]" in l) or "(none)")


def scenario_hello(host, c):
    """Hello (revision 15) → HelloAck, every field."""
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c)
    deck.connect()
    # Before Hello a plain heartbeat is answered in plain.
    before = time.time_ns()
    deck.conn.send_frame(CH_CONTROL, T_HEARTBEAT, heartbeat_payload(9, before))
    payload, raw = deck.expect_frame("heartbeat before Hello", T_HEARTBEAT_ACK)
    after = time.time_ns()
    c.eq("heartbeat before Hello", "plain HeartbeatAck frame header (length 16, control, 0x0E, flags 0)",
         bytes.fromhex("00000010000E0000"), raw[:8])
    r = Reader(payload)
    c.eq("heartbeat before Hello", "HeartbeatAck seq", 9, r.u32())
    nanos = r.u64()
    c.true("heartbeat before Hello", "HeartbeatAck rxTimestampNanos is the wall clock at receipt",
           before - 10**9 <= nanos <= after + 10**9, f"{nanos} not in [{before}, {after}]")
    ack = deck.hello(capabilities=CLIENT_HIGH_FRAME_RATE | CLIENT_CURRENT)
    # While pairing runs, control frames go to the pairing: a heartbeat gets no answer.
    deck.conn.send_frame(CH_CONTROL, T_HEARTBEAT, heartbeat_payload(10, time.time_ns()))
    print(f"  HelloAck: {ack}", flush=True)
    expect_log_line(host, c, "[video] client capabilities=287 periodicKeyframe=long highFrameRate=true "
                             "windowRegionCapture=false iconsOnDemand=false")
    pin = host.pin(host.screen())
    host.expect_status(c, "pairing prompt", f"Pairing with {deck.name} — enter {pin} on the iPad")
    extra = deck.conn.expect_silence(0.3)
    c.eq("pairing", "frames answering a heartbeat while pairing runs", [], [(f[1], hexs(f[3])) for f in extra])
    c.eq("Hello", "connection closed after a revision-15 Hello", False, deck.conn.eof)
    deck.close()
    wait_session_end(host, ended)

    # Without highFrameRate the deck is told 30 fps; an empty name and model read "iPad".
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c)
    deck.connect()
    deck.hello(capabilities=0, name="", model="")
    expect_log_line(host, c, "[video] client capabilities=0 periodicKeyframe=2s highFrameRate=false "
                             "windowRegionCapture=false iconsOnDemand=false")
    host.expect_status(c, "pairing prompt, empty name", f"Pairing with iPad — enter {pin} on the iPad")
    deck.close()
    wait_session_end(host, ended)


def scenario_old_revision(host, c):
    """A revision-14 Hello still gets a HelloAck, then the connection closes."""
    deck = Deck(host, c)
    deck.connect()
    deck.hello(revision=14, capabilities=CLIENT_CURRENT)
    closed, extra = deck.conn.wait_closed(PATIENCE)
    c.eq("revision check", "host closes the connection after the HelloAck", True, closed)
    c.eq("revision check", "frames after the HelloAck", [], [(f[1], hexs(f[3])) for f in extra])
    host.expect_status(c, "mismatch status",
                       f"Protocol mismatch: {deck.name} uses v14, this Host expects v15. Update both apps.")
    deck.close()


def pin_pair(host, c, deck, capabilities=CLIENT_CURRENT):
    """Hello and PIN pairing with the PIN on the panel; returns (pin, code, mac id)."""
    screen = host.wait_screen(lambda s: host.pin(s) is not None and host.pin(s) not in host.paired_pins, PATIENCE,
                              "a PIN not used by an earlier pairing")
    pin, code, mac = host.pin(screen), host.code(screen), host.mac_id(screen)
    host.shown_pins.add(pin)
    deck.connect()
    deck.hello(capabilities=capabilities)
    deck.pair_with_pin(pin)
    host.paired_pins.add(pin)
    return pin, code, mac


def scenario_pin_pairing(host, c):
    """PIN pairing as the initiator, then a sealed Heartbeat → HeartbeatAck."""
    where = "PIN pairing"
    completed_before = host.count_log(r"pairing completed route=LAN mode=pin")
    deck = Deck(host, c)
    pin, code, mac = pin_pair(host, c, deck)
    c.eq(where, "fingerprint of the host's identity key = the Mac ID on the panel", mac,
         fingerprint(deck.host_identity))
    # The host announces no success: the next frames are sealed session traffic.
    deck.heartbeat(1, "sealed heartbeat")
    deck.heartbeat(2, "second sealed heartbeat")
    c.eq("counters", "host's reliable counters start at 0 and rise by one",
         list(range(len(deck.received_counters))), deck.received_counters)
    host.wait_log(r"pairing completed route=LAN mode=pin", PATIENCE, completed_before + 1)
    print("  ok  log: pairing completed route=LAN mode=pin", flush=True)
    screen = host.wait_screen(lambda s: host.pin(s) not in (None, pin), PATIENCE, "a new PIN after the PIN pairing")
    c.true("rotation", f"PIN replaced after a PIN pairing ({pin} → {host.pin(screen)})", host.pin(screen) != pin)
    c.eq("rotation", "connection code kept after a PIN pairing", code, host.code(screen))
    host.wait_log(r"LAN PIN rotated \(PIN pairing completed\)", PATIENCE)
    print("  ok  log: LAN PIN rotated (PIN pairing completed)", flush=True)
    status = host.wait_screen(lambda s: (host.status(s) or "").startswith("Connected to "), PATIENCE,
                              "the connected status").splitlines()
    line = host.status("\n".join(status))
    if re.fullmatch(re.escape(f"Connected to {deck.name}") + r" · stream \d+×\d+", line or ""):
        print(f"  ok  status line = {line!r}", flush=True)
    else:
        c.fail("status", "status line of the live session", f"Connected to {deck.name} · stream <width>×<height>",
               line)
    paired = os.path.join(host.home, ".local", "share", "Tavelo", "Identity", "host.paired-devices.json")
    try:
        with open(paired) as f:
            text = f.read()
    except OSError as error:
        text = str(error)
    c.true("registry", "paired-devices file names the deck's fingerprint, name, model and route LAN",
           all(s in text for s in (fingerprint(deck.identity_pub), deck.name, deck.model, '"LAN"')), text)
    deck.close()


def scenario_tofu(host, c):
    """Trust on first use for an identity that paired before."""
    where = "trust on first use"
    identity = Ed25519PrivateKey.generate()
    ended = host.count_log(r"session ended generation=")
    first = Deck(host, c, identity=identity)
    first_pin, _, _ = pin_pair(host, c, first)
    first.heartbeat(1, "first session heartbeat")
    host_key = first.host_identity
    host.wait_log(r"LAN PIN rotated \(PIN pairing completed\)", PATIENCE)
    pin_after = host.pin(host.wait_screen(lambda s: host.pin(s) not in (None, first_pin), PATIENCE,
                                          "the PIN replaced after the PIN pairing"))
    first.close()
    wait_session_end(host, ended)
    rotations = host.count_log(r"LAN PIN rotated")

    # A stranger asking for trust on first use is refused with identityChanged.
    ended = host.count_log(r"session ended generation=")
    stranger = Deck(host, c, name="Stranger")
    stranger.connect()
    stranger.hello(capabilities=CLIENT_CURRENT)
    stranger.begin_pairing(MODE_TOFU)
    stranger.receive_host_ephemeral()
    stranger.receive_host_identity(secret=None, where=where + " (stranger)")
    stranger.send_identity()
    stranger.expect_pair_result(where + " (stranger)", R_IDENTITY_CHANGED)
    host.expect_status(c, where, "Pairing with Stranger failed (identityChanged)")
    stranger.close()
    wait_session_end(host, ended)

    # The deck that paired before: no PIN needed.
    completed_before = host.count_log(r"pairing completed route=LAN mode=tofu")
    again = Deck(host, c, identity=identity)
    again.connect()
    again.hello(capabilities=CLIENT_CURRENT)
    again.begin_pairing(MODE_TOFU)
    again.receive_host_ephemeral()
    key = again.receive_host_identity(secret=None, where=where)
    c.eq(where, "host identity key is the one of the first pairing", host_key, key)
    again.send_identity()
    again.cipher = DeckCipher(again.key)
    again.heartbeat(7, "heartbeat in the trusted session")
    host.wait_log(r"pairing completed route=LAN mode=tofu", PATIENCE, completed_before + 1)
    print("  ok  log: pairing completed route=LAN mode=tofu", flush=True)
    time.sleep(0.3)
    c.eq("rotation", "PIN kept after a trust-on-first-use pairing", pin_after, host.pin(host.screen()))
    c.eq("rotation", "'LAN PIN rotated' log lines after the identityChanged failure and the tofu pairing",
         rotations, host.count_log(r"LAN PIN rotated"))
    again.close()


def scenario_flood(host, c):
    """Unauthenticated peers flood the host while a trusted deck reconnects.

    Three peers run at once: one holds a Hello that never pairs and comes back
    whenever it is closed, one opens a bare connection every few milliseconds,
    and one starts pairings it abandons after the host's key. The trusted deck
    must still reconnect by trust on first use every time, the listener must
    never fail and the host's open descriptors must stay bounded.

    The flood goes on until it has done its work (its counts reached), however
    long a busy machine takes; only a hung host meets FLOOD_PATIENCE."""
    import threading

    where = "flood"
    identity = Ed25519PrivateKey.generate()
    ended = host.count_log(r"session ended generation=")
    first = Deck(host, c, identity=identity)
    pin_pair(host, c, first)
    first.heartbeat(1, where + ": first session heartbeat")
    first.close()
    wait_session_end(host, ended)

    stop = threading.Event()
    counts = {"holder": 0, "bare": 0, "abandoned": 0, "turned away": 0, "refused": 0}
    quiet = Checks()  # the flood's own frames are not judged

    def connect():
        try:
            return Connection(host.port)
        except OSError:
            counts["refused"] += 1
            return None

    def holder():
        while not stop.is_set():
            conn = connect()
            if conn is None:
                time.sleep(0.05)
                continue
            counts["holder"] += 1
            try:
                conn.send_frame(CH_CONTROL, T_HELLO, hello_payload(PROTOCOL_REVISION, "iPad13,1", "Holder", 0))
                while not stop.is_set() and not conn.eof:
                    try:
                        conn.recv_frame(0.2)
                    except NoFrame:
                        pass
            except (Closed, OSError):
                pass
            finally:
                conn.close()

    def bare():
        held = []
        while not stop.is_set():
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.settimeout(PATIENCE)
                sock.connect(("127.0.0.1", host.port))
                held.append(sock)
                counts["bare"] += 1
            except OSError:
                counts["refused"] += 1
            while len(held) > 32:
                held.pop(0).close()
            time.sleep(0.005)
        for sock in held:
            sock.close()

    def abandoner():
        # A pairing counts as abandoned once the host sent its key for it; one turned away before that
        # (another pairing has the pending place) counts apart.
        while not stop.is_set():
            conn = connect()
            if conn is None:
                time.sleep(0.05)
                continue
            try:
                peer = Deck(host, quiet, name="Abandoner")
                peer.conn = conn
                conn.send_frame(CH_CONTROL, T_HELLO, hello_payload(PROTOCOL_REVISION, "iPad13,1", "Abandoner", 0))
                peer.begin_pairing(MODE_PIN)
                deadline = time.monotonic() + PATIENCE
                keyed = False
                while not keyed and not stop.is_set() and time.monotonic() < deadline:
                    try:
                        keyed = conn.recv_frame(0.1)[1] == T_KX_EPHEMERAL
                    except NoFrame:
                        pass
                if keyed or not stop.is_set():
                    counts["abandoned" if keyed else "turned away"] += 1
            except (Closed, OSError):
                counts["turned away"] += 1
            finally:
                conn.close()

    most_descriptors = 0

    def descriptors():
        try:
            return len(os.listdir(f"/proc/{host.pid}/fd"))
        except OSError:
            return 0

    def watch(done):
        """Samples the host's descriptors while waiting for `done`; False when FLOOD_PATIENCE ran out."""
        def sampled():
            nonlocal most_descriptors
            most_descriptors = max(most_descriptors, descriptors())
            return done()
        return wait_until(sampled, FLOOD_PATIENCE, 0.05)

    def flooded():
        return counts["bare"] > 100 and counts["abandoned"] > 10

    threads = [threading.Thread(target=run, daemon=True) for run in (holder, bare, abandoner)]
    for thread in threads:
        thread.start()
    try:
        # The trusted deck comes back once every kind of peer is at work.
        if not watch(lambda: counts["holder"] and counts["bare"] and counts["abandoned"]):
            raise ScenarioFailed(f"the flood never got going within {FLOOD_PATIENCE} s: {counts}")
        for attempt in range(1, 6):
            most_descriptors = max(most_descriptors, descriptors())
            # Another deck's pairing has the pending place for its length, and
            # one that was offered pairing and said nothing since keeps it for
            # a moment: a deck turned away tries again, as a real one does.
            turned_away_until = time.monotonic() + PATIENCE
            tries = 0
            while True:
                tries += 1
                again = Deck(host, c, identity=identity)
                try:
                    again.connect()
                    again.hello(capabilities=CLIENT_CURRENT)
                    break
                except Closed:
                    again.close()
                    if time.monotonic() > turned_away_until:
                        raise ScenarioFailed(f"reconnection {attempt}: turned away {tries} times in {PATIENCE} s")
                    time.sleep(0.3)
            again.begin_pairing(MODE_TOFU)
            again.receive_host_ephemeral()
            again.receive_host_identity(secret=None, where=f"{where}: reconnection {attempt}")
            again.send_identity()
            again.cipher = DeckCipher(again.key)
            again.heartbeat(10 + attempt, f"{where}: heartbeat after reconnection {attempt} under the flood")
            print(f"  ok  trusted deck reconnected under the flood ({attempt}/5, connection {tries})", flush=True)
            most_descriptors = max(most_descriptors, descriptors())
            again.close()
            time.sleep(0.5)
        # The flood goes on until it has done all of its work.
        watch(flooded)
    finally:
        stop.set()
        for thread in threads:
            thread.join(PATIENCE)
    print(f"  flood: {counts['holder']} held Hellos, {counts['bare']} bare connections, "
          f"{counts['abandoned']} abandoned pairings ({counts['turned away']} turned away before the host's key); "
          f"at most {most_descriptors} open descriptors", flush=True)
    c.true(where, f"the flood ran (over 100 bare connections and over 10 abandoned pairings within "
                  f"{FLOOD_PATIENCE} s)", flooded(), str(counts))
    c.eq(where, "connections refused by the host's listener", 0, counts["refused"])
    c.true(where, f"the host's open descriptors stay bounded (at most {most_descriptors})", most_descriptors < 200)
    log = host.log()
    c.true(where, "the listener never failed", "Too many open files" not in log and
           not re.search(r"\[listener\] .*(failed|stopped)", log),
           "\n".join(l for l in log.splitlines() if "[listener]" in l)[-2000:])
    # Once the flood has gone, a new connection is still served: a plain heartbeat gets its answer.
    # A machine busy on every core may still be closing the flood's connections, and turns new
    # ones away at its admission limits meanwhile: the deck tries again, as a real one does, and
    # only a hung host misses the flood's patience.
    def heartbeat_answer():
        """What a plain heartbeat on a new connection gets: (channel, type, flags), None when the
        host closed the connection, "no answer" when nothing came."""
        after = Deck(host, c)
        try:
            after.connect()
            after.conn.send_frame(CH_CONTROL, T_HEARTBEAT, heartbeat_payload(99, time.time_ns()))
            return after.conn.recv_frame(FLOOD_PATIENCE)[:3]
        except (Closed, OSError):
            return None
        except NoFrame:
            return "no answer"
        finally:
            after.close()

    deadline = time.monotonic() + FLOOD_PATIENCE
    tries, answer = 0, None
    while answer is None and time.monotonic() < deadline:
        tries += 1
        answer = heartbeat_answer()
        if answer is None:
            time.sleep(0.3)
    c.eq(where, f"a plain heartbeat on a new connection after the flood is answered (connection {tries})",
         (CH_CONTROL, T_HEARTBEAT_ACK, 0), answer)
    c.true(where, "the host still runs after the flood", os.path.exists(f"/proc/{host.pid}"))


def scenario_lockout(host, c):
    """Five wrong PINs lock pairing; the PIN (and the code) shown change."""
    where = "lockout"
    screen = host.screen()
    pins = [host.pin(screen)]
    code = host.code(screen)
    host.shown_pins.add(pins[0])
    for attempt in range(1, 6):
        ended = host.count_log(r"session ended generation=")
        current = host.pin(host.screen())
        wrong = f"{(int(current) + 1) % 1000000:06d}"
        deck = Deck(host, c)
        deck.connect()
        deck.hello(capabilities=CLIENT_CURRENT)
        deck.begin_pairing(MODE_PIN)
        deck.receive_host_ephemeral()
        deck.send_confirm(wrong)
        deck.expect_pair_result(f"{where} attempt {attempt}", R_WRONG_PIN)
        extra = deck.conn.expect_silence(0.2)
        c.eq(where, f"frames after the wrongPIN result (attempt {attempt})", [], [(f[1], hexs(f[3])) for f in extra])
        if attempt < 5:
            host.expect_status(c, where, f"Pairing with {deck.name} failed (wrongPIN)")
        else:
            host.expect_status(c, where, "Too many wrong PINs — pairing is paused for 60 s; "
                                         "the PIN and connection code have been replaced.")
        wait_session_end(host, ended)
        expect_change = attempt in (3, 5)
        if expect_change:
            # The panel redraws on its own beat: wait for the replaced PIN (and, at the lock, code) to show.
            try:
                host.wait_screen(lambda s: host.pin(s) not in (None, current) and (attempt < 5 or host.code(s) != code),
                                 PATIENCE, f"the PIN replaced after wrong PIN #{attempt}")
            except ScenarioFailed:
                pass  # reported just below
        screen = host.screen()
        now = host.pin(screen)
        host.shown_pins.add(now)
        changed = now != current
        c.eq(where, f"PIN replaced after wrong PIN #{attempt}", expect_change, changed)
        if attempt == 5:
            c.true(where, f"connection code replaced at the lock ({code} → {host.code(screen)})", host.code(screen) != code)
        else:
            c.eq(where, f"connection code kept after wrong PIN #{attempt}", code, host.code(screen))
        pins.append(now)
        deck.close()
    log = host.log()
    c.eq("log", "'pairing failed route=LAN reason=wrongPIN' lines", 5,
         len(re.findall(r"\[session\] pairing failed route=LAN reason=wrongPIN", log)))
    for line in ("LAN PIN rotated (3 consecutive wrong PINs)", "LAN PIN rotated (pairing locked for 60s)",
                 "relay connection code rotated (pairing locked for 60s)",
                 "pairing locked out for 60s after repeated wrong PINs"):
        c.true("log", f"log line {line!r}", f"[session] {line}" in log,
               "\n" + "\n".join(l for l in log.splitlines() if "[session]" in l))

    # While locked: a PIN-mode PairBegin is refused at once, even with the right PIN.
    locked_pin = host.pin(host.screen())
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c, name="Locked Deck")
    deck.connect()
    deck.hello(capabilities=CLIENT_CURRENT)
    deck.begin_pairing(MODE_PIN)
    deck.expect_pair_result(where + " while locked (PairBegin)", R_LOCKED_OUT)
    extra = deck.conn.expect_silence(0.3)
    c.eq(where, "frames after the lockedOut result", [], [(f[1], hexs(f[3])) for f in extra])
    host.expect_status(c, where, "Pairing with Locked Deck failed (lockedOut)")
    deck.close()
    wait_session_end(host, ended)

    # Without PairBegin the limiter is asked when the (correct) tag arrives.
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c, name="Locked Deck")
    deck.connect()
    deck.hello(capabilities=CLIENT_CURRENT)
    deck.begin_pairing(MODE_PIN, send_begin=False)
    deck.receive_host_ephemeral()
    deck.send_confirm(locked_pin)
    deck.expect_pair_result(where + " while locked (KXConfirm)", R_LOCKED_OUT)
    deck.close()
    wait_session_end(host, ended)
    c.eq(where, "PIN kept by refusals while locked (not counted)", locked_pin, host.pin(host.screen()))
    c.eq(where, "'pairing failed … reason=lockedOut' lines", 2,
         len(re.findall(r"\[session\] pairing failed route=LAN reason=lockedOut", host.log())))


def open_all(deck, frames):
    opened = []
    for _, mtype, _, payload, _ in frames:
        try:
            opened.append((mtype, deck.cipher.open(payload)[1]))
        except Exception:  # noqa: BLE001 - an unopenable frame is reported by type only
            opened.append((mtype, b"?"))
    return opened


def scenario_replay_tamper(host, c):
    """A replayed, a reordered and a tampered sealed frame: none is accepted."""
    # The replay: exactly the bytes of a frame the host already accepted.
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c)
    pin_pair(host, c, deck)
    deck.heartbeat(1, "heartbeat before the replay")
    original = deck.send_sealed(T_HEARTBEAT, heartbeat_payload(2, time.time_ns()))
    deck.read_sealed("heartbeat #2", T_HEARTBEAT_ACK)
    deck.conn.send(original)
    closed, extra = deck.conn.wait_closed(PATIENCE)
    acks = [p for t, p in open_all(deck, extra) if t == T_HEARTBEAT_ACK]
    c.eq("replay", "HeartbeatAcks answering the replayed frame", [], [hexs(p) for p in acks])
    reason = "reliable frame out of order: expected counter 2, received 1"
    if closed:
        # The cipher's 64-counter window alone would drop a replay silently and
        # go on; this host accepts only the next reliable counter and ends the
        # session instead, which is the stricter rule it means to keep.
        host.wait_log(r"\[session\] channel failed generation=\d+ error=" + re.escape(reason), PATIENCE)
        c.xfail("replay", "a replayed sealed frame is dropped silently by the replay window and the session goes on",
                f"the session ends: channel failed error={reason}")
        wait_session_end(host, ended)
    else:
        c.fail("replay", "session ended by the replay (the reliable stream accepts only the next counter)",
               f"connection closed; log 'channel failed … error={reason}'", "connection still open")
        deck.heartbeat(3, "the session after the replay")
        deck.close()
        return
    deck.close()

    # A gap: counter 5 right after counter 0.
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c)
    pin_pair(host, c, deck)
    deck.heartbeat(1, "heartbeat before the gap")
    deck.send_sealed(T_HEARTBEAT, heartbeat_payload(2, time.time_ns()), counter=5)
    closed, extra = deck.conn.wait_closed(PATIENCE)
    c.eq("gap", "HeartbeatAcks answering the frame after a gap", [],
         [hexs(p) for t, p in open_all(deck, extra) if t == T_HEARTBEAT_ACK])
    c.eq("gap", "host ends the session after a skipped reliable counter", True, closed)
    host.wait_log(r"\[session\] channel failed generation=\d+ error=reliable frame out of order: "
                  r"expected counter 1, received 5", PATIENCE)
    print("  ok  log: channel failed … reliable frame out of order: expected counter 1, received 5", flush=True)
    wait_session_end(host, ended)
    deck.close()

    # The tamper: one ciphertext bit flipped in the next frame.
    ended = host.count_log(r"session ended generation=")
    deck = Deck(host, c)
    pin_pair(host, c, deck)
    deck.heartbeat(1, "heartbeat before the tamper")
    deck.send_sealed(T_HEARTBEAT, heartbeat_payload(2, time.time_ns()), tamper=True)
    closed, extra = deck.conn.wait_closed(PATIENCE)
    c.eq("tamper", "HeartbeatAcks answering the tampered frame", [],
         [hexs(p) for t, p in open_all(deck, extra) if t == T_HEARTBEAT_ACK])
    c.eq("tamper", "host ends the session (closes the connection) after 'decryption failed'", True, closed)
    host.wait_log(r"\[session\] channel failed generation=\d+ error=decryption failed", PATIENCE)
    print("  ok  log: channel failed generation=… error=decryption failed", flush=True)
    wait_session_end(host, ended)
    print("  ok  log: session ended", flush=True)
    deck.close()


def app_icon_hash(data):
    """32-bit FNV-1a; 0 and 1 both become 1."""
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return 1 if h in (0, 1) else h


def png_size(data):
    """(width, height) from a PNG's IHDR, or None when the bytes are no PNG."""
    if len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def scenario_apps(host, c):
    """RequestRunningApps → RunningApps with icon hashes (icons on demand), then RequestAppIcons → AppIcons."""
    where = "running apps"
    deck = Deck(host, c)
    pin_pair(host, c, deck, CLIENT_CURRENT | CLIENT_APP_ICONS_ON_DEMAND)
    deck.send_sealed(T_REQUEST_RUNNING_APPS, b"")
    _, plaintext = deck.read_sealed(where, T_RUNNING_APPS)
    r = Reader(plaintext)
    apps = []
    for _ in range(r.u16()):
        apps.append({"pid": r.u32(), "name": r.str16(), "bundle": r.str16(), "active": r.u8(), "icon": r.var16()})
    hashes = [r.u32() for _ in apps] if r.remaining >= 4 * len(apps) and apps else [0] * len(apps)
    c.eq(where, "bytes left after the entries and their hashes", 0, r.remaining)
    c.hard(where, "at least one app listed", True, len(apps) > 0)
    c.true(where, "at most 24 entries", len(apps) <= 24, len(apps))
    c.true(where, "every entry is named", all(a["name"] for a in apps), apps)
    c.true(where, "no icon data for a deck that fetches icons on demand", all(not a["icon"] for a in apps), apps)
    with_icons = {a["bundle"]: h for a, h in zip(apps, hashes) if h != 0 and a["bundle"]}
    c.hard(where, "some entry carries an icon hash", True, bool(with_icons))
    wanted = sorted(with_icons)
    request = Writer().u16(len(wanted) + 2)
    for name in wanted + [wanted[0], ""]:
        request.str16(name)
    deck.send_sealed(T_REQUEST_APP_ICONS, request.bytes())
    got = {}
    while len(got) < len(wanted):
        _, plaintext = deck.read_sealed("app icons", T_APP_ICONS)
        r = Reader(plaintext)
        for _ in range(r.u16()):
            app_id, icon_hash = r.str16(), r.u32()
            png = r.take(r.u32())
            got[app_id] = (icon_hash, png)
        c.eq("app icons", "bytes left after the entries", 0, r.remaining)
    c.eq("app icons", "one entry per identifier asked for", wanted, sorted(got))
    for app_id, (icon_hash, png) in got.items():
        c.eq("app icons", f"hash of {app_id} = FNV-1a of its PNG", app_icon_hash(png), icon_hash)
        c.eq("app icons", f"hash of {app_id} = its hash in the list", with_icons.get(app_id), icon_hash)
        size = png_size(png)
        c.true("app icons", f"icon of {app_id} is a PNG whose larger side is a ladder size ({size})",
               size is not None and max(size) in (192, 176, 160, 144, 128, 112, 96, 80, 72, 64, 56, 48), size)
        c.true("app icons", f"icon of {app_id} is at most 60,000 bytes", len(png) <= 60000, len(png))
    expect_log_line(host, c, f"[apps] app icons requested={len(wanted) + 2} sent={len(wanted)}")
    deck.close()


def scenario_udp_bind(host, c):
    """The LAN UDP lane binds the flow that presents the bind token and answers one 0x00."""
    where = "UDP lane"

    def udp():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.1)
        return s

    def drain(s, seconds):
        """What arrives within `seconds` (silence is watched for a fixed span)."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                got.append(s.recv(2048))
            except socket.timeout:
                continue
        return got

    def answer(s):
        """The first datagram, however late, then whatever follows it within 0.3 s."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                return [s.recv(2048)] + drain(s, 0.3)
            except socket.timeout:
                continue
        return []

    target = ("127.0.0.1", host.udp_port)
    early = udp()
    early.sendto(os.urandom(16), target)
    c.eq(where, "answer to 16 bytes before any pairing (no token yet)", [], drain(early, 0.3))

    deck = Deck(host, c)
    pin_pair(host, c, deck)
    deck.heartbeat(1, "heartbeat before binding")
    token = bind_token(deck.key)
    stranger = udp()
    wrong = bytes(b ^ 0xFF for b in token)
    stranger.sendto(wrong, target)
    c.eq(where, "answer to a wrong 16-byte token", [], drain(stranger, 0.3))

    bound_before = host.count_log(r"LAN UDP flow bound generation=")
    lane = udp()
    lane.sendto(token, target)
    got = answer(lane)
    c.eq(where, "datagrams answering the bind token", [b"\x00"], got)
    host.wait_log(r"\[udp\] LAN UDP flow bound generation=\d+", PATIENCE, bound_before + 1)
    print("  ok  log: LAN UDP flow bound", flush=True)
    lane.sendto(token, target)
    c.eq(where, "answer to the token repeated on the bound flow", [b"\x00"], answer(lane))
    c.eq(where, "answer to the wrong token after binding (other flow)", [], drain(stranger, 0.1))
    deck.heartbeat(2, "heartbeat after binding")
    for s in (early, stranger, lane):
        s.close()
    deck.close()


# ---------------------------------------------------------------------------
# Video: the deck's side of the stream


LANE_BUFFER_BYTES = 64 << 20


def bind_udp_lane(host, deck, timeout=PATIENCE):
    """The deck's client lane: the bind token at once and every 0.1 s until the host's one-byte 0x00 notice.

    Returns the connected socket and any other datagrams that arrived before the notice."""
    lane = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Loopback loses a datagram only when the receiver's buffer is full. The deck checks that
    # nothing is lost, and on a busy machine it may not read for a while: its buffer holds the
    # whole stream of the scenario (root may pass the system's limit, others get up to it).
    try:
        lane.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), LANE_BUFFER_BYTES)
    except OSError:
        lane.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, LANE_BUFFER_BYTES)
    lane.bind(("127.0.0.1", 0))
    lane.connect(("127.0.0.1", host.udp_port))
    token = bind_token(deck.key)
    early = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lane.send(token)
        retry = time.monotonic() + 0.1
        while True:
            left = retry - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([lane], [], [], left)
            if not ready:
                break
            data = lane.recv(65536)
            if data == b"\x00":
                return lane, early
            early.append(data)
    lane.close()
    raise ScenarioFailed(f"the UDP lane sent no bound notice within {timeout} s")


def nal_units(access_unit):
    """The NAL units of a length-prefixed (4-byte big-endian) access unit; raises ValueError when it does not parse."""
    units = []
    pos = 0
    while pos < len(access_unit):
        if len(access_unit) - pos < 4:
            raise ValueError(f"{len(access_unit) - pos} stray bytes at offset {pos}")
        size = struct.unpack(">I", access_unit[pos:pos + 4])[0]
        pos += 4
        if size == 0 or size > len(access_unit) - pos:
            raise ValueError(f"NAL length {size} at offset {pos - 4} of a {len(access_unit)}-byte access unit")
        units.append(access_unit[pos:pos + size])
        pos += size
    return units


def nal_type(unit):
    return (unit[0] >> 1) & 0x3F


HEVC_VPS, HEVC_SPS, HEVC_PPS = 32, 33, 34
HEVC_IRAP = range(16, 24)
START_CODE = b"\x00\x00\x00\x01"


class VideoStream:
    """What a deck does with the stream: control records on the TCP stream, sealed slices on the UDP lane,
    frames put together by frame id, the start handshake answered, LTR candidates acknowledged."""

    def __init__(self, deck, lane):
        self.deck = deck
        self.c = deck.checks
        self.lane = lane
        self.lane.setblocking(False)
        self.window = ReplayWindow(1024)
        self.datagram_counters = []
        self.formats = []        # dicts: generation, codec, vps, sps, pps, epoch, frames (completed before it)
        self.geometries = []     # dicts, with frames = completed frames before it
        self.begins = []         # (arrival time, epoch)
        self.readies = []        # (send time, epoch, frame id)
        # The host takes VideoStreamReady on its main thread, which answers a RequestRunningApps sent right
        # behind it only afterwards: probes that arrive after that answer were sent after the Ready was taken.
        self.ready_marker_asked = False
        self.begins_before_ready_taken = None
        self.partial = {}
        self.frames = []         # completed frames in completion order
        self.slices = 0
        self.parity_slices = 0
        self.video_datagrams_at = []  # arrival times of video datagrams
        self.slices_on_tcp = 0
        self.notices = 0
        self.other = {}
        self.epoch = None
        self.ready_frame = None
        self.heartbeat_seq = 100
        self.last_heartbeat = time.monotonic()
        self.reported = set()

    def fail_once(self, key, where, what, expected, actual):
        if key not in self.reported:
            self.reported.add(key)
            self.c.fail(where, what, expected, actual)

    # --- sending

    def send(self, mtype, payload):
        self.deck.send_sealed(mtype, payload)

    # --- receiving

    def pump(self, seconds, until=None):
        """Receives for up to `seconds`; returns True as soon as `until()` holds."""
        deadline = time.monotonic() + seconds
        conn = self.deck.conn
        while True:
            if until is not None and until():
                return True
            now = time.monotonic()
            if now >= deadline:
                return False
            if now - self.last_heartbeat >= 1.0:
                self.heartbeat_seq += 1
                self.last_heartbeat = now
                self.send(T_HEARTBEAT, heartbeat_payload(self.heartbeat_seq, time.time_ns()))
            ready, _, _ = select.select([conn.sock, self.lane], [], [], min(deadline - now, 0.05))
            if conn.sock in ready:
                conn._fill(time.monotonic() + 0.001)
            self.drain_tcp()
            if self.lane in ready:
                self.drain_udp()

    def take_queued(self, udp=True):
        """Takes what is already on the deck's sockets (TCP, and the lane unless `udp` is False), without waiting
        for more: how long that takes does not matter."""
        conn = self.deck.conn
        sockets = [conn.sock, self.lane] if udp else [conn.sock]
        while not conn.eof:
            ready, _, _ = select.select(sockets, [], [], 0)
            if not ready:
                break
            if conn.sock in ready:
                conn._fill(time.monotonic() + PATIENCE)
            self.drain_tcp()
            if self.lane in ready:
                self.drain_udp()
        self.drain_tcp()

    def drain_tcp(self):
        while True:
            try:
                frame_ = self.deck.conn.recv_frame(0)
            except NoFrame:
                return
            except Closed:
                raise ScenarioFailed("the host closed the connection during the video stream")
            self.handle_reliable(*frame_[:4])

    def drain_udp(self):
        while True:
            try:
                data = self.lane.recv(65536)
            except BlockingIOError:
                return
            self.handle_datagram(data)

    def take_set_aside(self):
        """The session records the deck read past before the stream began, in their order."""
        for mtype, plaintext in self.deck.set_aside:
            self.handle_plaintext(mtype, plaintext)
        self.deck.set_aside = []

    def handle_reliable(self, channel, mtype, flags, payload):
        plaintext = self.deck.open_sealed("video session", channel, mtype, flags, payload)
        if plaintext is None:
            return
        self.handle_plaintext(mtype, plaintext)

    def handle_plaintext(self, mtype, plaintext):
        channel = mtype >> 6
        r = Reader(plaintext)
        try:
            if mtype == T_VIDEO_FORMAT:
                record = {"codec": r.u8(), "generation": r.u32(), "vps": r.var16(), "sps": r.var16(),
                          "pps": r.var16(), "epoch": r.u32() if r.remaining >= 4 else None,
                          "trailing": r.remaining, "frames": len(self.frames), "slices": self.slices}
                self.formats.append(record)
            elif mtype == T_DISPLAY_GEOMETRY:
                record = {"width": r.u16(), "height": r.u16(), "scale": struct.unpack(">f", r.take(4))[0],
                          "externalConnected": r.u8(), "viewport": struct.unpack(">4f", r.take(16)),
                          "videoEpoch": r.u32(), "viewportTransitionID": r.u32(), "minimumFrameID": r.u32(),
                          "captureSourceIsWindow": r.u8(), "length": len(plaintext), "frames": len(self.frames)}
                self.geometries.append(record)
            elif mtype == T_VIDEO_STREAM_BEGIN:
                epoch = r.u32()
                self.begins.append((time.monotonic(), epoch))
                if epoch != self.epoch:
                    # A new epoch: the deck resets its decoder and answers with the first frame it queues.
                    self.epoch, self.ready_frame = epoch, None
                elif self.ready_frame is not None:
                    self.send_ready()
            elif mtype == T_VIDEO_SLICE:
                self.slices_on_tcp += 1
                self.handle_slice(plaintext)
            else:
                if mtype == T_RUNNING_APPS and self.ready_marker_asked and self.begins_before_ready_taken is None:
                    self.begins_before_ready_taken = len(self.begins)
                self.other[(channel, mtype)] = self.other.get((channel, mtype), 0) + 1
        except Truncated as error:
            self.c.fail("video session", f"host record of type 0x{mtype:02X} decodes", "a whole record",
                        f"{error}; plaintext {hexs(plaintext[:48])}")

    def handle_datagram(self, data):
        if data == b"\x00":
            self.notices += 1
            return
        where = "UDP lane"
        if len(data) < 2 + 36:
            self.fail_once(("short", len(data)), where, "datagram holds channel, type and a sealed payload",
                           ">= 38 bytes", f"{len(data)} bytes: {hexs(data[:40])}")
            return
        channel, mtype = data[0], data[1]
        if mtype not in KNOWN_TYPES or mtype >> 6 != channel or channel not in (CH_POINTER, CH_VIDEO):
            self.fail_once(("type", channel, mtype), where, "datagram type is a pointer or video code on its channel",
                           "channel 2 or 3 with its own code", f"channel {channel}, type 0x{mtype:02X}")
        try:
            counter, plaintext = self.deck.cipher.open(data[2:], STREAM_DATAGRAM)
        except Exception as error:  # noqa: BLE001 - any failure to open is the finding
            self.fail_once(("open", type(error).__name__), where,
                           "sealed datagram opens with the responder-to-initiator key on the datagram stream (AAD 01)",
                           "authentic", f"{type(error).__name__}: {error} (type 0x{mtype:02X}, {len(data)} bytes)")
            return
        if len(data) - 2 != len(plaintext) + 36:
            self.fail_once("overhead", "session cipher", "sealed datagram payload is 36 bytes longer than its plaintext",
                           len(plaintext) + 36, len(data) - 2)
        if not self.window.accept(counter):
            self.c.fail(where, "datagram counter accepted by the 1,024-counter replay window (no repeat)",
                        "a new counter", f"counter {counter} after highest {self.window.highest}")
            return
        self.datagram_counters.append(counter)
        if mtype == T_VIDEO_SLICE:
            self.video_datagrams_at.append(time.monotonic())
            self.handle_slice(plaintext)
        else:
            self.other[(channel, mtype)] = self.other.get((channel, mtype), 0) + 1

    def handle_slice(self, plaintext):
        where = "video slice"
        if len(plaintext) < SLICE_HEADER_BYTES:
            self.fail_once("slice short", where, "VideoDatagram has its 18-byte header", ">= 18 bytes", len(plaintext))
            return
        frame_id, index, count, stamp, ftype, flags = struct.unpack(">IHHQBB", plaintext[:SLICE_HEADER_BYTES])
        data = plaintext[SLICE_HEADER_BYTES:]
        self.slices += 1
        if ftype not in (FRAME_KEY, FRAME_DELTA):
            self.fail_once("ftype", where, "frameType is key (0) or delta (1)", "0 or 1", ftype)
            return
        if count < 1:
            self.fail_once("count", where, "sliceCount at least 1", ">= 1", count)
            return
        if flags & SLICE_PARITY:
            self.parity_slices += 1
            return
        if self.frames and frame_id == self.frames[-1]["id"] or any(f["id"] == frame_id for f in self.frames[-8:]):
            self.fail_once(("late", frame_id), where, f"data slice {index} of frame {frame_id} after the frame was whole",
                           "no repeat", "repeated slice")
            return
        p = self.partial.get(frame_id)
        if p is None:
            p = {"id": frame_id, "count": count, "type": ftype, "stamp": stamp, "flags": flags,
                 "slices": [None] * count, "got": 0, "first": time.monotonic()}
            self.partial[frame_id] = p
        if (count, ftype, stamp, flags) != (p["count"], p["type"], p["stamp"], p["flags"]):
            self.fail_once(("same", frame_id), where,
                           f"every slice of frame {frame_id} carries the same sliceCount, timestamp, frameType, flags",
                           (p["count"], p["stamp"], p["type"], p["flags"]), (count, stamp, ftype, flags))
            return
        if index >= count or p["slices"][index] is not None:
            self.fail_once(("index", frame_id, index), where, f"slice index of frame {frame_id} new and below {count}",
                           "a new index", index)
            return
        size_ok = len(data) == SLICE_MAX_PAYLOAD if index < count - 1 else 1 <= len(data) <= SLICE_MAX_PAYLOAD
        if not size_ok:
            self.fail_once(("size", frame_id), where,
                           f"slice {index}/{count} of frame {frame_id} is 1,200 bytes (the last 1…1,200)",
                           "1200" if index < count - 1 else "1…1200", len(data))
        p["slices"][index] = data
        p["got"] += 1
        if p["got"] == count:
            del self.partial[frame_id]
            self.complete(p)

    def complete(self, p):
        frame_ = {"id": p["id"], "type": p["type"], "flags": p["flags"], "stamp": p["stamp"],
                  "data": b"".join(p["slices"]), "slices": p["count"], "at": time.monotonic()}
        if frame_["type"] == FRAME_KEY and not self.formats:
            # The format record travels on the TCP stream; take what is already there before judging the order.
            self.take_queued(udp=False)
        frame_["formats"] = len(self.formats)
        frame_["epoch"] = self.epoch
        self.frames.append(frame_)
        if frame_["flags"] & SLICE_LTR_CANDIDATE:
            self.send(T_VIDEO_FRAME_ACK, struct.pack(">I", frame_["id"]))
        if self.epoch is not None and self.ready_frame is None:
            self.ready_frame = frame_["id"]
            self.send_ready()

    def send_ready(self):
        self.send(T_VIDEO_STREAM_READY, struct.pack(">II", self.epoch, self.ready_frame))
        self.readies.append((time.monotonic(), self.epoch, self.ready_frame))
        if not self.ready_marker_asked:
            self.send(T_REQUEST_RUNNING_APPS, b"")
            self.ready_marker_asked = True

    def key_frames(self):
        return [f for f in self.frames if f["type"] == FRAME_KEY]

    def annex_b(self, checks_where):
        """The frames as an Annex B stream, the parameter sets of the latest format record before each key frame.

        Notes each frame's NAL unit types in `nal_types`."""
        out = bytearray()
        for f in self.frames:
            try:
                units = nal_units(f["data"])
            except ValueError as error:
                self.fail_once(("nal", f["id"]), checks_where,
                               f"access unit of frame {f['id']} is a list of 4-byte length-prefixed NAL units",
                               "parses to its end", str(error))
                continue
            f["nal_types"] = [nal_type(u) for u in units]
            if f["type"] == FRAME_KEY and f["formats"]:
                fmt = self.formats[f["formats"] - 1]
                for unit in (fmt["vps"], fmt["sps"], fmt["pps"]):
                    out += START_CODE + unit
            for unit in units:
                out += START_CODE + unit
        return bytes(out)


def decode_with_ffmpeg(c, where, stream, annex_b, workdir, width, height):
    """Decodes the Annex B stream with FFmpeg; checks a clean decode, the frame count and the picture size."""
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        c.fail(where, "ffmpeg and ffprobe are installed (the stream is checked by decoding it)", "found", "missing")
        return
    path = os.path.join(workdir, "stream.h265")
    with open(path, "wb") as f:
        f.write(annex_b)
    # The raw pictures come back through a pipe and are only counted.
    decoder = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-xerror", "-f", "hevc", "-i", path,
                                "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    size = 0
    while True:
        chunk = decoder.stdout.read(1 << 20)
        if not chunk:
            break
        size += len(chunk)
    errors = decoder.stderr.read().decode("utf-8", "replace")
    decoder.wait(timeout=DECODE_PATIENCE)
    c.eq(where, "ffmpeg exit status decoding the Annex B stream", 0, decoder.returncode)
    c.eq(where, "ffmpeg error output", "", errors.strip()[-2000:])
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", path],
                           capture_output=True, text=True, timeout=DECODE_PATIENCE)
    fields = dict(line.split("=", 1) for line in probe.stdout.split() if "=" in line)
    c.eq(where, "ffprobe: codec", "hevc", fields.get("codec_name"))
    c.eq(where, "decoded size = the stream size the host announced (DisplayGeometry)", f"{width}×{height}",
         f"{fields.get('width')}×{fields.get('height')}")
    c.eq(where, "frames decoded by ffprobe = whole frames received", str(len(stream.frames)), fields.get("nb_read_frames"))
    c.eq(where, f"decoded bytes = frames × {width}×{height}×1.5", len(stream.frames) * width * height * 3 // 2, size)


def serial_gap(a, b):
    """How far frame id b lies after a (32-bit serial arithmetic)."""
    return (b - a) & 0xFFFFFFFF


def frames_cut_by_video_off(partial, whole_ids):
    """Splits the frames left incomplete at the end of a stream into (cut, lost) lists of frame ids.

    The host's sender stops between two slices when video goes off: the frame it is pacing ends
    there and a frame waiting behind it is never begun. So one incomplete frame is no loss: the
    newest one begun, after every whole frame and every other incomplete one, holding the first
    slices of the frame (slices leave in order and loopback keeps it). Any other gap is a loss.
    `partial` maps frame ids to the received slices (None where missing); `whole_ids` lists the
    whole frames' ids."""
    ids = sorted(partial)
    if not ids:
        return [], []
    newest = ids[0]
    for i in ids[1:]:
        if 0 < serial_gap(newest, i) < 0x80000000:
            newest = i
    after_whole = all(0 < serial_gap(w, newest) < 0x80000000 for w in whole_ids)
    slices = partial[newest]
    got = sum(1 for x in slices if x is not None)
    prefix = all(x is not None for x in slices[:got])
    cut = [newest] if after_whole and prefix else []
    return cut, [i for i in ids if i not in cut]


def check_rules():
    """The deck's own rules on tables of cases; returns the failures."""
    failures = []
    some, none = [b"s"], [None]
    cases = [
        ("nothing left", {}, [1, 2, 3], ([], [])),
        ("the frame after the last whole one, first slices in", {4: some * 2 + none * 3}, [1, 2, 3], ([4], [])),
        ("the only frame, begun", {1: some + none}, [], ([1], [])),
        ("a frame older than a whole one", {2: some + none}, [1, 3], ([], [2])),
        ("two incomplete: only the newest is cut", {4: some + none, 5: some + none}, [1, 2, 3], ([5], [4])),
        ("a hole inside the newest frame", {4: some + none + some + none}, [1, 2, 3], ([], [4])),
        ("its first slice missing", {4: none + some + none}, [1, 2, 3], ([], [4])),
        ("newest across the wrap of the ids", {0: some + none}, [0xFFFFFFFE, 0xFFFFFFFF], ([0], [])),
        ("older across the wrap of the ids", {0xFFFFFFFF: some + none}, [0xFFFFFFFE, 0], ([], [0xFFFFFFFF])),
    ]
    for name, partial, whole, expected in cases:
        got = frames_cut_by_video_off(partial, whole)
        if got != expected:
            failures.append(f"frames_cut_by_video_off, {name}: expected (cut, lost) {expected}, got {got}")
    return failures


def scenario_video(host, c):
    """Video on, the start handshake, the stream decoded with FFmpeg, a key-frame request, video off."""
    where = "video"
    deck = Deck(host, c)
    pin_pair(host, c, deck)
    deck.heartbeat(1, "heartbeat before video")
    host.expect_status(c, "status", f"Connected to {deck.name} · stream 1920×1080")
    lane, early = bind_udp_lane(host, deck)
    print("  ok  UDP lane bound (0x00 notice)", flush=True)
    stream = VideoStream(deck, lane)
    stream.take_set_aside()
    for data in early:
        stream.handle_datagram(data)

    # A bitrate hint below 4,800 kbps from a modern tablet puts the stream in the constrained tier: the
    # 1920×1080 screen is streamed at 1280×720 and 24 fps, which also keeps the encoder quick.
    stream.send(T_BITRATE_HINT, struct.pack(">I", 4000))
    # The tier applies at once: before video the host announces the tier's stream size again.
    def constrained_announced():
        return any((g["width"], g["height"]) == (1280, 720) for g in stream.geometries)
    stream.pump(PATIENCE, until=constrained_announced)
    if not stream.geometries:
        raise ScenarioFailed(f"no DisplayGeometry within {PATIENCE} s of the session's start")
    c.true("DisplayGeometry", "announced again before video with the constrained tier's 1280×720 after the hint "
                              f"(sizes announced: {[(g['width'], g['height']) for g in stream.geometries]})",
           constrained_announced())

    # Video on.
    geometries_before = len(stream.geometries)
    started = time.monotonic()
    stream.send(T_VIDEO_STREAM_CONTROL, b"\x01")
    stream.pump(PATIENCE, until=lambda: len(stream.frames) >= 15)
    elapsed = time.monotonic() - started
    first_after = stream.frames[0]["at"] - started if stream.frames else None
    print(f"  {len(stream.frames)} frames in {elapsed:.2f} s after VideoStreamControl on"
          + (f" (the first after {first_after:.2f} s)" if stream.frames else "")
          + f"; {stream.slices} slices, {stream.parity_slices} parity", flush=True)
    if not stream.frames:
        c.fail(where, f"a whole video frame within {PATIENCE} s of VideoStreamControl on", "frames", "none")
        raise ScenarioFailed("no video frame")
    c.true(where, f"at least 10 whole frames within {PATIENCE} s (got {len(stream.frames)})", len(stream.frames) >= 10)

    # The start handshake: VideoStreamBegin with epoch 1, answered with VideoStreamReady.
    begin_epochs = sorted({e for _, e in stream.begins})
    c.eq("start handshake", "epochs of the host's VideoStreamBegin probes", [1], begin_epochs)
    c.eq("start handshake", "VideoStreamReady (epoch, frameID) sent once the first frame was whole",
         [(1, stream.frames[0]["id"])], sorted({r[1:] for r in stream.readies}))
    if stream.readies:
        stream.pump(PATIENCE, until=lambda: stream.begins_before_ready_taken is not None)
        c.true("start handshake", "the RequestRunningApps sent behind the VideoStreamReady is answered",
               stream.begins_before_ready_taken is not None)

    # The geometry the handshake announces.
    handshake_geometries = [g for g in stream.geometries[geometries_before:] if g["frames"] == 0]
    c.true("DisplayGeometry", f"sent with the handshake, before the first frame ({len(handshake_geometries)})",
           bool(handshake_geometries))
    handshake_geometry = (handshake_geometries or stream.geometries)[-1]
    c.eq("DisplayGeometry", "record length", 38, handshake_geometry["length"])
    c.eq("DisplayGeometry", "stream size at the handshake = the constrained tier's 1280×720 (hint 4000 kbps)",
         (1280, 720), (handshake_geometry["width"], handshake_geometry["height"]))
    width, height = handshake_geometry["width"], handshake_geometry["height"]
    c.eq("DisplayGeometry", "viewport (full screen)", (0.0, 0.0, 1.0, 1.0), handshake_geometry["viewport"])
    c.eq("DisplayGeometry", "videoEpoch, viewportTransitionID, minimumFrameID (no focus transition)", (0, 0, 0),
         (handshake_geometry["videoEpoch"], handshake_geometry["viewportTransitionID"],
          handshake_geometry["minimumFrameID"]))
    c.eq("DisplayGeometry", "captureSourceIsWindow", 0, handshake_geometry["captureSourceIsWindow"])

    # The first frame: a key frame of the first sender (seed 1,000,000), after its format record.
    first = stream.frames[0]
    c.eq(where, "first frame's frameType", "key", "key" if first["type"] == FRAME_KEY else "delta")
    c.true(where, "a VideoFormat arrived before the first frame", first["formats"] >= 1)
    c.eq(where, "first frame id (first sender: 1,000,000 + 1)", 1000001, first["id"])
    if stream.formats:
        fmt = stream.formats[0]
        c.eq("VideoFormat", "codec (hevc)", 0, fmt["codec"])
        c.eq("VideoFormat", "generation of the first sender's first format", 1000001, fmt["generation"])
        c.eq("VideoFormat", "epoch", 0, fmt["epoch"])
        c.eq("VideoFormat", "bytes after epoch", 0, fmt["trailing"])
        c.eq("VideoFormat", "NAL unit types of vps, sps, pps", [HEVC_VPS, HEVC_SPS, HEVC_PPS],
             [nal_type(fmt[k]) if fmt[k] else None for k in ("vps", "sps", "pps")])
    key_without_format = [f["id"] for f in stream.key_frames() if f["formats"] == 0]
    c.eq(where, "key frames that arrived before any VideoFormat", [], key_without_format)

    # Frame ids rise in sending order (serial arithmetic). The sender numbers a frame before its pacer
    # takes it, and the pacer may still drop it (a delta frame while another is being paced, or a pending
    # frame replaced by a key frame); it then waits for a key-like frame. So a skipped id is allowed only
    # right before a key frame or a recovery point; anything else breaks the deck's decoding chain.
    def steps():
        return [(a["id"], b["id"], "key" if b["type"] == FRAME_KEY else "recovery point"
                 if b["flags"] & SLICE_RECOVERY_POINT else "delta")
                for a, b in zip(stream.frames, stream.frames[1:]) if serial_gap(a["id"], b["id"]) != 1]

    def check_steps(what):
        odd = steps()
        c.eq(where, f"frame id steps {what}: backwards, repeated, or a skip before a delta frame", [],
             [s_ for s_ in odd if not 1 < serial_gap(s_[0], s_[1]) < 0x80000000 or s_[2] == "delta"])
        skips = [s_ for s_ in odd if 1 < serial_gap(s_[0], s_[1]) < 0x80000000 and s_[2] != "delta"]
        if skips:
            print(f"  note: ids skipped before a key-like frame (a frame the pacer dropped): {skips}", flush=True)
    check_steps("while starting")

    # The connected status names the stream size: the tier change re-targets
    # the capture, which sets the status line again.
    host.expect_status(c, "status after the tier change", f"Connected to {deck.name} · stream {width}×{height}")

    # Key-frame request: a key frame within a bounded time.
    count = len(stream.frames)
    formats_before = len(stream.formats)
    asked = time.monotonic()
    stream.send(T_REQUEST_KEYFRAME, bytes([REASON_RESYNC]))
    got = stream.pump(PATIENCE, until=lambda: any(f["type"] == FRAME_KEY for f in stream.frames[count:]))
    key = next((f for f in stream.frames[count:] if f["type"] == FRAME_KEY), None)
    c.true("RequestKeyframe", f"a key frame within {PATIENCE} s of RequestKeyframe (resync)"
           + (f": frame {key['id']} after {key['at'] - asked:.2f} s" if key else ""), got)
    if key:
        c.true("RequestKeyframe", "a new VideoFormat arrived before that key frame", key["formats"] > formats_before)
    stream.pump(0.3)

    # Video off: the video datagrams stop, and a key-frame request does not bring them back (the deck
    # no longer wants video, so the host's start check finds nothing to start). The host logs the
    # control after it stopped its sender; what it sent before is already on the deck's socket then.
    policies_before = host.count_log(r"\[capture\] external policy .* enabled=false")
    stream.send(T_VIDEO_STREAM_CONTROL, b"\x00")
    off = time.monotonic()
    stream.pump(PATIENCE, until=lambda: host.count_log(r"\[capture\] external policy .* enabled=false")
                > policies_before)
    stream.take_queued()
    taken = time.monotonic() - off
    after = len(stream.video_datagrams_at)
    stream.send(T_REQUEST_KEYFRAME, bytes([REASON_LOSS]))
    stream.pump(1.0)
    c.eq("VideoStreamControl off", f"video datagrams in the 1 s after the host took video off ({taken:.2f} s) "
                                   "and a RequestKeyframe was sent", 0, len(stream.video_datagrams_at) - after)
    last = max(stream.video_datagrams_at) - off if stream.video_datagrams_at else None
    print(f"  last video datagram {last:+.3f} s from video off" if last is not None else "", flush=True)

    if stream.readies and stream.begins_before_ready_taken is not None:
        # Probes come 0.65 s apart until the answer is taken; those the host sent before it took the answer
        # may cross it on their way, however long a busy host takes, but none may follow the host's answer to
        # the RequestRunningApps sent right behind the VideoStreamReady.
        answered_at, answered_epoch, _ = stream.readies[0]
        late = [round(t - answered_at, 2) for t, _ in stream.begins if t > answered_at]
        after_taken = [e for _, e in stream.begins[stream.begins_before_ready_taken:] if e == answered_epoch]
        c.eq("start handshake", f"VideoStreamBegin probes of epoch {answered_epoch} after the host took the "
                                f"VideoStreamReady (probes seen after the Ready, in s: {late})", 0, len(after_taken))
    check_steps("over the whole stream")
    if stream.formats:
        c.eq("VideoFormat", "generations of all format records (the parameter sets did not change)",
             [stream.formats[0]["generation"]] * len(stream.formats), [f["generation"] for f in stream.formats])
    cut, lost = frames_cut_by_video_off({i: p["slices"] for i, p in stream.partial.items()},
                                        [f["id"] for f in stream.frames])
    for i in cut:
        p = stream.partial[i]
        print(f"  note: frame {i} was cut by video off ({p['got']} of {p['count']} data slices)", flush=True)
    c.eq(where, "frames left incomplete but the one cut by video off (loss on loopback)", [], lost)
    c.eq("UDP lane", "video slices that came on the TCP stream while the lane was bound", 0, stream.slices_on_tcp)
    off_sequence = [(i, n) for i, n in enumerate(stream.datagram_counters) if n != i]
    c.eq("UDP lane", f"datagram counters out of the sequence 0, 1, 2, … in arrival order "
                     f"(of {len(stream.datagram_counters)}; first few as (position, counter))", [], off_sequence[:5])

    # Key frames are IRAP access units and delta frames are not; no parameter sets inside the units.
    annex_b = stream.annex_b(where)
    wrong = [(f["id"], "key" if f["type"] == FRAME_KEY else "delta", f.get("nal_types"))
             for f in stream.frames
             if "nal_types" in f and (f["type"] == FRAME_KEY) != any(t in HEVC_IRAP for t in f["nal_types"])]
    c.eq(where, "frames whose frameType disagrees with their NAL unit types (key ⇔ IRAP)", [], wrong)
    inband = [f["id"] for f in stream.frames if set(f.get("nal_types", [])) & {HEVC_VPS, HEVC_SPS, HEVC_PPS}]
    c.eq(where, "frames with parameter sets inside the access unit (they travel in VideoFormat)", [], inband[:5])

    decode_with_ffmpeg(c, "FFmpeg", stream, annex_b, host.dir, width, height)
    print(f"  stream: {len(stream.frames)} frames ({len(stream.key_frames())} key), "
          f"{len(stream.formats)} formats, {stream.slices} slices, other records {stream.other}", flush=True)
    deck.heartbeat(stream.heartbeat_seq + 1, "heartbeat after video off")
    lane.close()
    deck.close()


def scenario_login_host_viewer(host, c):
    """A host without a terminal: a second launch shows its panel, a deck pairs with the PIN read there, and
    leaving that view hides the window while the host and the deck's session run on."""
    where = "window of a host started without a terminal"
    out = host.read("out.txt")
    c.true(where, "the headless host reports its window shown in another terminal",
           "main window: shown in another terminal\n" in out, out)
    deck = Deck(host, c)
    pin, code, mac = pin_pair(host, c, deck)
    c.eq(where, "fingerprint of the host's identity key = the Mac ID shown in the second launch's terminal", mac,
         fingerprint(deck.host_identity))
    deck.heartbeat(1, "sealed heartbeat with the window shown elsewhere")
    # The close key of the panel ends the view; the host keeps running and so does the session.
    host.tmux("send-keys", "-t", "host", "h", check=False)
    c.eq(where, "exit status of the second launch after the close key", "0", host.wait_status("viewer.rc", PATIENCE))
    c.eq(where, "what the second launch says when it leaves",
         "tavelo-host: the host's window is hidden again; the host keeps running\n", host.read("viewer.err"))
    c.eq(where, "the host runs on after the view closed", None, host.process.poll())
    deck.heartbeat(2, "sealed heartbeat after the view closed")
    deck.close()


def resident_kb(pid):
    """The process's resident set in KiB, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ScenarioFailed(f"no VmRSS for process {pid}")


def settled_resident_kb(pid, bound_kb, timeout):
    """Reads the resident set until it is at most `bound_kb` (memory is given back on other threads after a
    session ends) or `timeout` passes; returns the lowest reading."""
    deadline = time.monotonic() + timeout
    lowest = resident_kb(pid)
    while lowest > bound_kb and time.monotonic() < deadline:
        time.sleep(0.1)
        lowest = min(lowest, resident_kb(pid))
    return lowest


MEMORY_SESSIONS = 20
MEMORY_AFTER_SESSION_KB = 20 * 1024   # above a fresh idle host, once a session has ended
MEMORY_GROWTH_KB = 4 * 1024           # over MEMORY_SESSIONS sessions in a row


def sanitized(program):
    """True for a program built with AddressSanitizer: its shadow memory, quarantine and ever-growing stack
    store make the resident set say nothing about the host's own use."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def scenario_memory(host, c):
    """Memory is given back: video sessions one after another leave the resident set near the idle host's."""
    where = "memory"
    identity = Ed25519PrivateKey.generate()
    idle = settled_resident_kb(host.pid, 0, 0.5)
    print(f"  idle host: {idle} KiB resident", flush=True)
    after = []
    for index in range(MEMORY_SESSIONS + 1):
        ended = host.count_log(r"session ended generation=")
        deck = Deck(host, c, identity=identity)
        if index == 0:
            pin_pair(host, c, deck)
        else:
            deck.connect()
            deck.hello(capabilities=CLIENT_CURRENT)
            deck.begin_pairing(MODE_TOFU)
            deck.receive_host_ephemeral()
            deck.receive_host_identity(secret=None, where=where)
            deck.send_identity()
            deck.cipher = DeckCipher(deck.key)
        deck.heartbeat(1, "heartbeat before video")
        lane, early = bind_udp_lane(host, deck)
        stream = VideoStream(deck, lane)
        for data in early:
            stream.handle_datagram(data)
        stream.send(T_VIDEO_STREAM_CONTROL, b"\x01")
        stream.pump(PATIENCE, until=lambda: len(stream.frames) >= 10)
        streaming = resident_kb(host.pid)
        if len(stream.frames) < 10:
            c.fail(where, f"whole frames in session {index + 1} within {PATIENCE} s of video on", ">= 10",
                   len(stream.frames))
        lane.close()
        deck.close()
        wait_session_end(host, ended)
        settled = settled_resident_kb(host.pid, idle + MEMORY_AFTER_SESSION_KB, PATIENCE)
        after.append(settled)
        print(f"  session {index + 1}: {len(stream.frames)} frames, {streaming} KiB while streaming, "
              f"{settled} KiB after it ended", flush=True)
        c.true(where, f"resident set after session {index + 1} ({settled} KiB) within "
                      f"{MEMORY_AFTER_SESSION_KB} KiB of the idle host ({idle} KiB)",
               settled <= idle + MEMORY_AFTER_SESSION_KB)
    # The first session builds what stays for the process's life (encoder tables, thread pools); every
    # later one must give back what it took.
    final = settled_resident_kb(host.pid, after[0] + MEMORY_GROWTH_KB, PATIENCE)
    c.true(where, f"growth over {MEMORY_SESSIONS} further sessions ({final - after[0]} KiB: {after[0]} → {final}) "
                  f"below {MEMORY_GROWTH_KB} KiB", final - after[0] < MEMORY_GROWTH_KB)


# Run only when named: long, and measured on a host whose allocator hands freed memory back at once.
EXTRA_SCENARIOS = [
    ("memory", scenario_memory,
     "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0"),
]

SCENARIOS = [
    ("hello", scenario_hello),
    ("old_revision", scenario_old_revision),
    ("pin_pairing", scenario_pin_pairing),
    ("tofu", scenario_tofu),
    ("lockout", scenario_lockout),
    ("replay_tamper", scenario_replay_tamper),
    ("udp_bind", scenario_udp_bind),
    ("apps", scenario_apps),
    ("video", scenario_video),
    ("login_host_viewer", scenario_login_host_viewer),
    ("flood", scenario_flood),
]

# Scenarios whose host runs without a terminal of its own.
HEADLESS_SCENARIOS = {"login_host_viewer"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", help="path of the tavelo-host program")
    parser.add_argument("--self-test", action="store_true", help="check the deck's own rules, without a host")
    parser.add_argument("--label", action="append", default=[], help="NAME=VALUE of a domain label")
    parser.add_argument("--keep", action="store_true", help="keep each host's files")
    parser.add_argument("scenarios", nargs="*", help="names of the scenarios to run (all by default)")
    args = parser.parse_args()

    if args.self_test:
        failures = check_rules()
        for failure in failures:
            print(f"FAIL  {failure}")
        print(f"independent deck rules: {'FAIL' if failures else 'PASS'}")
        return 1 if failures else 0
    if args.host is None:
        parser.error("--host is required")
    if shutil.which("tmux") is None:
        print("skipped: tmux is not installed (the PIN is read from the host's terminal panel)")
        return SKIP
    if not os.access(args.host, os.X_OK):
        print(f"independent deck: no host program at {args.host}")
        return 1
    for item in args.label:
        name, _, value = item.partition("=")
        if name not in LABELS:
            print(f"independent deck: unknown label {name}")
            return 1
        LABELS[name] = value
    for name, width in LABEL_WIDTHS.items():
        if len(label(name)) != width:
            print(f"independent deck: label {name} {LABELS[name]!r} is not {width} bytes")
            return 1

    chosen = [(n, r, None) for n, r in SCENARIOS if not args.scenarios or n in args.scenarios]
    chosen += [e for e in EXTRA_SCENARIOS if e[0] in args.scenarios]
    if "memory" in args.scenarios and sanitized(args.host):
        print(f"skipped: {args.host} is built with AddressSanitizer; the memory scenario measures a host built "
              "without it (for example build/run/app/tavelo-host of ./dev run)")
        chosen = [e for e in chosen if e[0] != "memory"]
        if not chosen:
            return SKIP
    results = []
    started = time.monotonic()
    for name, run, asan_options in chosen:
        print(f"== scenario {name} ==", flush=True)
        checks = Checks()
        host = (HeadlessHost if name in HEADLESS_SCENARIOS else Host)(args.host, asan_options)
        error = None
        try:
            host.start()
            run(host, checks)
        except ScenarioFailed as e:
            error = str(e)
        except Exception:  # noqa: BLE001 - report and go on with the next scenario
            error = traceback.format_exc()
        finally:
            host.stop(checks)
        if error:
            checks.failures.append(error)
            print(f"  aborted: {error}", flush=True)
            log = host.log()
            print("  host log (tail):\n    " + "\n    ".join(log.splitlines()[-25:]), flush=True)
        passed = not checks.failures
        results.append((name, passed, len(checks.failures), len(checks.xfails)))
        host.cleanup(keep=args.keep or not passed)
        expected = f" ({len(checks.xfails)} expected deviation)" if checks.xfails else ""
        print(f"-- {name}: {'PASS' if passed else 'FAIL (%d)' % len(checks.failures)}{expected}", flush=True)

    print(f"\nindependent deck: {time.monotonic() - started:.1f} s")
    for name, passed, count, xfails in results:
        print(f"  {'PASS' if passed else 'FAIL'}  {name}" + ("" if passed else f"  ({count} mismatches)")
              + (f"  ({xfails} expected deviation)" if xfails else ""))
    return 0 if all(r[1] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
