"""An FTP server for exact wire tests: it plays a script of expected commands and the replies
to give, on 127.0.0.1, and records every command line it receives.

EPSV and PASV are answered by itself (a data listener on 127.0.0.1), so scripts list only
the commands a test is about; QUIT gets "221" once the script is played. A step whose
command does not match gets "500" and is recorded in `mismatches`."""

import socket
import threading
from dataclasses import dataclass, field
from typing import List, Optional

CLOSE = object()  # a reply that closes the control connection instead
SILENCE = object()  # no reply at all: the client has to give up waiting


@dataclass
class Step:
    expect: str  # the command line starts with this
    reply: object  # text (CR LF added; lines joined), CLOSE or SILENCE
    data: Optional[bytes] = None  # sent on the data connection after the reply (RETR, LIST)
    done: str = "226 Transfer complete"
    receive: bool = False  # STOR, APPE: read the data connection to its end
    before_reply: Optional[threading.Event] = None  # waited for before replying
    # Sent after `data` once `before_more` is set; `data_sent` is set when `data` went out.
    more: Optional[bytes] = None
    before_more: Optional[threading.Event] = None
    data_sent: threading.Event = field(default_factory=threading.Event)


class ScriptedServer:
    def __init__(self, steps: List[Step], greeting: str = "220 scripted ready"):
        self.steps = list(steps)
        self.greeting = greeting
        self.commands: List[str] = []
        self.mismatches: List[str] = []
        self.uploads: List[bytes] = []
        self.received = threading.Condition()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._data_listener: Optional[socket.socket] = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, user="anna", password="secret", path=""):
        return "ftp://%s:%s@127.0.0.1:%d/%s" % (user, password, self.port, path)

    def wait_for_command(self, prefix: str, timeout: float = 10) -> bool:
        """Whether a command starting with `prefix` arrived within `timeout` seconds."""
        with self.received:
            return self.received.wait_for(
                lambda: any(c.startswith(prefix) for c in self.commands), timeout)

    def stop(self):
        # A close alone leaves accept() waiting in the other thread, and the port open.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(10)

    def _serve(self):
        try:
            control, _ = self._listener.accept()
        except OSError:
            return
        with control:
            reader = control.makefile("rb")
            self._send(control, self.greeting)
            for line in reader:
                command = line.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
                with self.received:
                    self.commands.append(command)
                    self.received.notify_all()
                if not self._answer(control, command):
                    return

    def _answer(self, control, command) -> bool:
        verb = command.split(" ", 1)[0].upper()
        if verb in ("EPSV", "PASV"):
            self._data_listener = socket.create_server(("127.0.0.1", 0))
            port = self._data_listener.getsockname()[1]
            if verb == "EPSV":
                self._send(control, "229 Entering Extended Passive Mode (|||%d|)" % port)
            else:
                self._send(control, "227 Entering Passive Mode (127,0,0,1,%d,%d)"
                           % (port >> 8, port & 255))
            return True
        if verb == "TYPE":
            self._send(control, "200 Type set")
            return True
        if not self.steps:
            self._send(control, "221 Bye" if verb == "QUIT" else "500 Script ended")
            if verb != "QUIT":
                self.mismatches.append(command)
            return verb != "QUIT"
        step = self.steps[0]
        if not command.startswith(step.expect):
            self.mismatches.append(command)
            self._send(control, "500 Not in the script")
            return True
        self.steps.pop(0)
        if step.before_reply is not None:
            step.before_reply.wait(10)
        if step.reply is CLOSE:
            return False
        if step.reply is SILENCE:
            control.recv(1)  # until the client gives up and closes
            return False
        self._send(control, step.reply)
        if step.data is not None or step.receive:
            self._transfer(control, step)
        return True

    def _transfer(self, control, step):
        listener, self._data_listener = self._data_listener, None
        data, _ = listener.accept()
        listener.close()
        with data:
            if step.receive:
                received = bytearray()
                while chunk := data.recv(65536):
                    received += chunk
                self.uploads.append(bytes(received))
            else:
                try:
                    data.sendall(step.data)
                    step.data_sent.set()
                    if step.more is not None:
                        step.before_more.wait(10)
                        data.sendall(step.more)
                except ConnectionError:  # the client stopped reading: an abort
                    pass
        self._send(control, step.done)

    @staticmethod
    def _send(control, reply):
        text = reply if isinstance(reply, str) else "\r\n".join(reply)
        control.sendall(text.encode("utf-8", "surrogateescape") + b"\r\n")


def login(user="anna", password="secret", features=("MDTM", "SIZE")) -> List[Step]:
    """The steps of a login without TLS: USER, PASS and the FEAT the library sends after it."""
    return [
        Step("USER " + user, "331 Password please"),
        Step("PASS " + password, "230 Logged in"),
        Step("FEAT", ["211-Features:"] + [" " + name for name in features] + ["211 End"]),
    ]
