"""A part outside the tarnwick-sim board, in Python (standard library only).

The board and the part exchange lines of JSON over a local stream socket
(docs/external-parts.md). The board sends an event; the part may send
commands, each answered by the board at once; the part ends its answer
with "done". Simulated time stands still meanwhile: whatever the part does
in answer to an event happens at that event's simulated time.

Two ways to write a part:

* A device: subclass Part and override the handlers of the events of its
  role (on_i2c_address, on_i2c_write, on_i2c_read, on_i2c_stop,
  on_uart_byte, on_gpio_edge, on_wake), then call run(). The value a
  handler returns is the answer ("ack", "byte").

* A tester: a script of steps in order, Tester().sleep(0.5),
  .button("click"), .wait_console("pressed", timeout=0.1), .verdict(...).
  Each step that waits hands the simulated time back to the board until
  the wake-up it asked for.

The part finds the board through the environment: a process the board
started has its end of the socket as file descriptor TARNWICK_PART_FD;
otherwise give connect= ("unix:PATH" or "127.0.0.1:PORT") and let the
board connect to a part listening there (listen()).
"""

import json
import os
import socket

PROTOCOL = "1.0"
PS_PER_S = 1_000_000_000_000


class BoardError(Exception):
    """The board refused a command, or the connection failed."""


class Ended(Exception):
    """The run ended (the board sent "end" or closed the connection)."""


def seconds_to_ps(s):
    return int(round(s * PS_PER_S))


class _Link:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, msg):
        self.sock.sendall((json.dumps(msg, separators=(",", ":")) + "\n").encode())

    def receive(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Ended("the board closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)


def _socket_from_environment():
    fd = os.environ.get("TARNWICK_PART_FD")
    if fd is None:
        raise BoardError("TARNWICK_PART_FD is not set: the board did not start this process "
                         "(use listen() for a part the board connects to)")
    return socket.socket(fileno=int(fd))


def listen(address):
    """Waits for the board to connect at "unix:PATH" or "127.0.0.1:PORT";
    returns the connected socket."""
    if address.startswith("unix:"):
        path = address[5:]
        if os.path.exists(path):
            os.unlink(path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
    else:
        host, port = address.rsplit(":", 1)
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((host, int(port)))
    server.listen(1)
    conn, _ = server.accept()
    server.close()
    if conn.family == socket.AF_INET:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


class Part:
    """The connection to the board and the commands a part may send while
    it answers an event."""

    def __init__(self, sock=None):
        self._link = _Link(sock if sock is not None else _socket_from_environment())
        self.now_ps = 0  # the simulated time of the event being answered
        self.hello = None  # the board's greeting: role, pins, bus, address ...
        self._done_extra = {}

    # ---- commands (inside a handler)
    def command(self, cmd, **fields):
        fields["cmd"] = cmd
        self._link.send(fields)
        answer = self._link.receive()
        if "error" in answer:
            raise BoardError(answer["error"])
        return answer

    def drive(self, pin, level):
        """Drives one of the part's pins: 1, 0, or None to let it go."""
        return self.command("drive", pin=pin, level=level)["level"]

    def read_pin(self, pin):
        return self.command("read-pin", pin=pin)["level"]

    def send(self, text=None, data=None):
        """Bytes on the part's UART line (a uart part) or into the console
        (a tester); returns when the last stop bit ends, in picoseconds."""
        if data is not None:
            return self.command("send", bytes=list(data))["until_ps"]
        return self.command("send", text=text)["until_ps"]

    def wake_at(self, time_ps):
        """Asks for a "wake" event at this simulated time (with the answer
        to the present event)."""
        self._done_extra["wake_ps"] = int(time_ps)

    def wake_after(self, seconds):
        self.wake_at(self.now_ps + seconds_to_ps(seconds))

    # ---- handlers (override those of the part's role)
    def on_hello(self, msg):
        pass

    def on_i2c_address(self, read, repeated):
        return False

    def on_i2c_write(self, byte):
        return False

    def on_i2c_read(self):
        return 0xFF

    def on_i2c_stop(self):
        pass

    def on_uart_byte(self, byte, framing_error):
        pass

    def on_gpio_edge(self, pin, level):
        pass

    def on_wake(self, reason):
        pass

    def on_end(self):
        pass

    # ---- the loop
    def _answer(self, msg):
        ev = msg.get("event")
        self.now_ps = msg.get("time_ps", self.now_ps)
        done = {"cmd": "done"}
        if ev == "hello":
            self.hello = msg
            self.on_hello(msg)
        elif ev == "i2c-address":
            done["ack"] = bool(self.on_i2c_address(msg["read"], msg["repeated"]))
        elif ev == "i2c-write":
            done["ack"] = bool(self.on_i2c_write(msg["byte"]))
        elif ev == "i2c-read":
            done["byte"] = int(self.on_i2c_read()) & 0xFF
        elif ev == "i2c-stop":
            self.on_i2c_stop()
        elif ev == "uart-byte":
            self.on_uart_byte(msg["byte"], msg["framing_error"])
        elif ev == "gpio-edge":
            self.on_gpio_edge(msg["pin"], msg["level"])
        elif ev == "wake":
            self.on_wake(msg["reason"])
        elif ev == "end":
            self.on_end()
        elif "error" in msg:
            raise BoardError(msg["error"])
        done.update(self._done_extra)
        self._done_extra = {}
        self._link.send(done)
        return ev

    def run(self):
        """Answers events until the run ends."""
        try:
            while self._answer(self._link.receive()) != "end":
                pass
        except Ended:
            pass


class RegisterMap:
    """A register-map chip as the board's own i2c-registers part is: a
    pointer written first, then data; reads from the pointer; read-only and
    write-1-clear bits; auto-increment always, never or msb (8-bit
    registers)."""

    def __init__(self, registers, increment="always"):
        # registers: {address: (reset, read_only_mask, w1c_mask)}
        self.reset = {a: r[0] for a, r in registers.items()}
        self.read_only = {a: r[1] for a, r in registers.items()}
        self.w1c = {a: r[2] for a, r in registers.items()}
        self.values = dict(self.reset)
        self.addresses = sorted(registers)
        self.increment = increment
        self.pointer = 0
        self._inc = increment != "never"

    def set_pointer(self, byte):
        if self.increment == "msb":
            self._inc = bool(byte & 0x80)
            self.pointer = byte & 0x7F
        else:
            self.pointer = byte

    def _advance(self):
        if not self._inc or not self.addresses:
            return
        above = [a for a in self.addresses if a > self.pointer]
        self.pointer = above[0] if above else self.addresses[0]

    def write(self, byte):
        a = self.pointer
        if a in self.values:
            rw = 0xFF & ~self.read_only[a] & ~self.w1c[a]
            v = (self.values[a] & ~rw) | (byte & rw)
            v &= ~(byte & self.w1c[a])
            self.values[a] = v & 0xFF
        self._advance()

    def read(self):
        v = self.values.get(self.pointer, 0)
        self._advance()
        return v


class RegisterChip(Part):
    """A RegisterMap on the part's I2C address."""

    def __init__(self, regmap, sock=None):
        super().__init__(sock)
        self.map = regmap
        self._pointer_next = False
        self.selected = False

    def on_i2c_address(self, read, repeated):
        self.selected = True
        self._pointer_next = not read
        return True

    def on_i2c_write(self, byte):
        if self._pointer_next:
            self._pointer_next = False
            self.map.set_pointer(byte)
        else:
            self.map.write(byte)
        return True

    def on_i2c_read(self):
        return self.map.read()

    def on_i2c_stop(self):
        self.selected = False


class Tester(Part):
    """A tester's script, step by step. Each waiting step hands simulated
    time back to the board; the board's events in between (edges of the
    tester's pins) go to on_gpio_edge."""

    def __init__(self, sock=None):
        super().__init__(sock)
        self.ended = False
        self.failures = 0
        msg = self._link.receive()
        self.now_ps = msg.get("time_ps", 0)
        if msg.get("event") != "hello":
            raise BoardError("the board did not begin with hello: %r" % (msg,))
        self.hello = msg
        self.on_hello(msg)

    @property
    def now_s(self):
        return self.now_ps / PS_PER_S

    def _hand_back(self, **done):
        """Ends the present answer and waits for the next wake-up; returns
        its reason ("time", "console", "pin"), or None when the run ended."""
        if self.ended:
            return None
        done["cmd"] = "done"
        self._link.send(done)
        while True:
            try:
                msg = self._link.receive()
            except Ended:
                self.ended = True
                return None
            ev = msg.get("event")
            self.now_ps = msg.get("time_ps", self.now_ps)
            if ev == "wake":
                return msg["reason"]
            if ev == "end":
                self.ended = True
                self.on_end()
                self._link.send({"cmd": "done"})
                return None
            if ev == "gpio-edge":
                self.on_gpio_edge(msg["pin"], msg["level"])
            if "error" in msg:
                raise BoardError(msg["error"])
            self._link.send({"cmd": "done"})

    def sleep_until(self, seconds):
        return self._hand_back(wake_ps=seconds_to_ps(seconds)) is not None

    def sleep(self, seconds):
        return self.sleep_until(self.now_s + seconds)

    def wait_console(self, text, timeout):
        """Waits until the console has sent `text` (from now on), at most
        `timeout` simulated seconds; True when it came."""
        reason = self._hand_back(wake_ps=self.now_ps + seconds_to_ps(timeout),
                                 wait={"console": text})
        return reason == "console"

    def wait_pin(self, pin, level, timeout):
        reason = self._hand_back(wake_ps=self.now_ps + seconds_to_ps(timeout),
                                 wait={"pin": pin, "level": level})
        return reason == "pin"

    def button(self, action="click", name=None, seconds=None):
        fields = {"action": action}
        if name is not None:
            fields["name"] = name
        if seconds is not None:
            fields["seconds"] = seconds
        return self.command("button", **fields)

    def console(self):
        return self.command("console")["text"]

    def lcd(self):
        return self.command("lcd")["rows"]

    def report(self, pointer):
        return self.command("report", pointer=pointer)["value"]

    def verdict(self, name, passed, detail=""):
        if not passed:
            self.failures += 1
        return self.command("verdict", name=name, passed=bool(passed), detail=detail)

    def stop(self):
        """Ends the run now (after this answer)."""
        self.command("stop")
        self._hand_back()

    def finish(self):
        """Lets the run go on to its end."""
        self._hand_back(wake_ps=None, wait=None)
