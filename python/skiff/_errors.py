"""The exceptions of skiff: one base class, skiff.Error, and subclasses that are also the
built-in exception a caller would catch for that failure."""

from __future__ import annotations

import enum
from typing import Optional


class Kind(enum.Enum):
    """What kind of failure ended a call."""

    LOOKUP = 1  # the server's name did not resolve
    CONNECT = 2  # no connection could be made
    TIMED_OUT = 3  # a send, receive or wait ran out of time
    CLOSED = 4  # the connection ended or broke
    REFUSED = 5  # the server refused (reply_code tells how)
    PROTOCOL = 6  # a reply that cannot be used
    TLS = 7  # the secure channel failed
    LOCAL = 8  # a local file could not be opened, read or written
    OUT_OF_MEMORY = 9
    ABORTED = 10  # stopped on request
    USAGE = 11  # refused as called: an argument, or a session in the wrong state


class Error(Exception):
    """A failure of skiff: its `kind`, the server's `reply_code` when the server refused
    (else None), the `text` (the server's reply or the library's own) and the `detail`
    (the reply code, or errno where there is one, else 0)."""

    def __init__(self, text: str, kind: Kind, detail: int = 0) -> None:
        super().__init__(text)
        self.text = text
        self.kind = kind
        self.detail = detail
        self.reply_code: Optional[int] = detail if kind is Kind.REFUSED else None
        if isinstance(self, OSError) and kind is not Kind.REFUSED and detail:
            self.errno = detail

    def __reduce__(self):
        # The arguments of __init__, so the exception crosses pickle (multiprocessing) whole.
        return type(self), (self.text, self.kind, self.detail)


class Timeout(Error, TimeoutError):
    """The server did not answer in time."""


class ConnectionFailed(Error, ConnectionError):
    """No connection to the server, or one that broke."""


class TLSFailed(ConnectionFailed):
    """The secure channel failed: a certificate not verified, a handshake, a required TLS
    that the server refused."""


class LoginRefused(Error, PermissionError):
    """The server refused the login or a command with 530 (not logged in)."""


class NotFound(Error, FileNotFoundError):
    """A retrieve (get, open for reading) refused with 550: no such file."""


class LocalFileError(Error, OSError):
    """A local file could not be opened, read or written (`detail` is errno)."""


class Aborted(Error):
    """A transfer stopped on request."""


class InvalidCall(Error, ValueError):
    """Refused as called: an argument, or a session in the wrong state."""


_BY_KIND = {
    Kind.LOOKUP: ConnectionFailed,
    Kind.CONNECT: ConnectionFailed,
    Kind.CLOSED: ConnectionFailed,
    Kind.TIMED_OUT: Timeout,
    Kind.TLS: TLSFailed,
    Kind.LOCAL: LocalFileError,
    Kind.ABORTED: Aborted,
    Kind.USAGE: InvalidCall,
    Kind.OUT_OF_MEMORY: MemoryError,
}


def from_failure(kind: int, detail: int, text: str) -> Exception:
    """The exception for a failure the extension reports."""
    try:
        which = Kind(kind)
    except ValueError:
        which = Kind.PROTOCOL
    if which is Kind.OUT_OF_MEMORY:
        return MemoryError(text)
    if which is Kind.REFUSED and detail == 530:
        return LoginRefused(text, which, detail)
    return _BY_KIND.get(which, Error)(text, which, detail)


def as_not_found(error: Error) -> Error:
    """`error` as NotFound when it is a 550 refusal, for the retrieve that raised it."""
    if type(error) is Error and error.reply_code == 550:
        found = NotFound(error.text, error.kind, error.detail)
        found.__traceback__ = error.__traceback__
        return found
    return error
