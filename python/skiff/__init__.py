"""skiff: an FTP client with parsed listings of every server and TLS verified by default.

    import skiff

    with skiff.connect("ftp://anna@127.0.0.1:2121/pub", timeout=30) as ftp:
        for entry in ftp.dir():
            print(entry.name, entry.size, entry.mtime)
        ftp.get("notes.txt", "notes.txt", progress=print)
        ftp.get("big.iso", "big.iso", segments=4)      # four ranges over four connections
        ftp.get_many([("a", "a"), ("b", "b")], parallel=2)
        plan = ftp.mirror("pub", "pub", delete=True, dry_run=True)

A session is used by one thread at a time (a second thread that calls it meanwhile gets
InvalidCall); many sessions run in parallel threads, each call releasing the GIL while it
waits for the network or a file.
"""

from __future__ import annotations

import datetime as _datetime
import io
import os
import urllib.parse
import warnings
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from . import _skiff
from ._errors import (
    Aborted,
    ConnectionFailed,
    Error,
    InvalidCall,
    Kind,
    LocalFileError,
    LoginRefused,
    NotFound,
    Timeout,
    TLSFailed,
    as_not_found,
)

__all__ = [
    "Aborted",
    "ConnectionFailed",
    "Entry",
    "Error",
    "Event",
    "FTP",
    "InvalidCall",
    "Kind",
    "LocalFileError",
    "LoginRefused",
    "NotFound",
    "PlanStep",
    "TLSInfo",
    "Timeout",
    "TLSFailed",
    "connect",
    "mirror",
]

# A package built by setup.py carries skiff.library beside the extension.
_here = os.path.dirname(os.path.abspath(__file__))
if os.path.isfile(os.path.join(_here, "skiff.library")):
    _skiff.set_library_path(_here)
_library = _skiff.Library()

Path = Union[str, "os.PathLike[str]"]
Progress = Callable[[int], object]

_TLS_MODES = {"off": 0, "if-offered": 1, "required": 2}
_TYPES = {1: "file", 2: "dir", 3: "link"}
_EPOCH = _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
_UNSEEN = object()


class Entry(NamedTuple):
    """One listed entry. `type` is "file", "dir", "link" (or "other"); `mtime` the time in UTC
    (a long listing's date without a year takes the current one); `perms` as "rwxr-xr-x" or,
    from MLSD without a UNIX mode, the server's perm letters; `unique_id` MLSD's unique fact."""

    name: str
    type: str
    size: int
    mtime: Optional[_datetime.datetime]
    perms: str
    link_target: Optional[str]
    unique_id: Optional[str]


class TLSInfo(NamedTuple):
    """The facts of a session's TLS."""

    protocol: str
    cipher: str
    subject: str
    verification: str


class Event(NamedTuple):
    """What an engine run (segments, parallel, mirror) reports, on the caller's thread.
    `kind` of a job: "started", "progress", "retrying", "done", "failed", "note"; of a
    mirror's walk: "made_folder", "removed", "skipped_link", "refused", "failed",
    "already_walked" (and "would_transfer", "would_make_folder", "would_remove",
    "would_compare" in a dry run). `path` is the remote path of a job, the entry's of a walk event; `local` the job's
    local path (None for a walk event); `bytes` what the job moved; `text` a failure, note or
    detail. The totals are the run's so far (zero in walk events)."""

    kind: str
    path: str
    local: Optional[str]
    bytes: int
    text: str
    files_done: int
    files_total: int
    bytes_done: int
    bytes_total: int


class PlanStep(NamedTuple):
    """One step a dry-run mirror would take: `action` "get", "put", "mkdir", "delete" or
    "compare" (digests compared, the file moved when they differ)."""

    action: str
    path: str


Events = Callable[[Event], object]


def _events(events: Optional[Events]) -> Optional[Callable[[Tuple], object]]:
    if events is None:
        return None
    if not callable(events):
        raise TypeError("events must be callable with an Event")
    return lambda raw: events(tuple.__new__(Event, raw))


def _remote(path: str) -> bytes:
    if isinstance(path, bytes):
        return path
    if not isinstance(path, str):
        raise TypeError("a remote path is str or bytes, not %s" % type(path).__name__)
    return path.encode("utf-8", "surrogateescape")


def _time(seconds: int) -> Optional[_datetime.datetime]:
    try:
        return _EPOCH + _datetime.timedelta(seconds=seconds)
    except OverflowError:
        return None


def _entry(raw: Tuple) -> Entry:
    return _entries([raw])[0]


def _entries(raws: List[Tuple]) -> List[Entry]:
    # Entries of one listing share few distinct times, and tuple.__new__ skips the Python
    # level __new__ of a NamedTuple: together they halve the cost of a long listing.
    times: Dict[int, Optional[_datetime.datetime]] = {}
    make = tuple.__new__
    entries = []
    for name, kind, size, seconds, perms, link_target, unique_id in raws:
        moment = times.get(seconds, _UNSEEN)
        if moment is _UNSEEN:
            moment = times[seconds] = _time(seconds)
        entries.append(make(Entry, (name, _TYPES.get(kind, "other"), size, moment, perms,
                                    link_target, unique_id)))
    return entries


def _progress(progress: Optional[Progress]) -> Optional[Progress]:
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable with the bytes moved so far")
    return progress


class RemoteFile(io.RawIOBase):
    """A file on the server opened for streaming (FTP.open). Closing it reads the server's
    verdict on the transfer and raises when the server refused it."""

    def __init__(self, stream: "_skiff.Stream", name: str, mode: str) -> None:
        super().__init__()
        self._stream = stream
        self.name = name
        self.mode = mode

    def readable(self) -> bool:
        return not self._stream.writing

    def writable(self) -> bool:
        return self._stream.writing

    def readinto(self, buffer) -> int:  # type: ignore[override]
        self._checkClosed()
        if not self.readable():
            raise io.UnsupportedOperation("not readable")
        return self._stream.readinto(buffer)

    def write(self, buffer) -> int:  # type: ignore[override]
        self._checkClosed()
        if not self.writable():
            raise io.UnsupportedOperation("not writable")
        return self._stream.write(buffer)

    def close(self) -> None:
        if not self.closed:
            try:
                self._stream.close()
            finally:
                super().close()


class FTP:
    """A session with an FTP server; made by skiff.connect(). Every failure raises
    skiff.Error (or a subclass). Closes with its `with` block, close() or when collected."""

    def __init__(self) -> None:
        self._session = _skiff.Session(_library)

    def __enter__(self) -> "FTP":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def close(self) -> None:
        """Sends QUIT and releases the connection; an open stream is closed first, and
        every later call raises InvalidCall."""
        self._session.close()

    @property
    def connected(self) -> bool:
        """Whether the session is connected and logged in (False once closed)."""
        return self._session.connected

    # ---- Folders and files ----

    def pwd(self) -> str:
        """The working folder on the server."""
        return self._session.pwd()

    def cwd(self, path: str) -> None:
        """Changes the working folder (CWD)."""
        self._session.cwd(_remote(path))

    def cdup(self) -> None:
        """Changes to the parent of the working folder (CDUP)."""
        self._session.cdup()

    def mkdir(self, path: str) -> None:
        """Makes a folder (MKD)."""
        self._session.mkdir(_remote(path))

    def rmdir(self, path: str) -> None:
        """Removes an empty folder (RMD)."""
        self._session.rmdir(_remote(path))

    def delete(self, path: str) -> None:
        """Deletes a file (DELE)."""
        self._session.delete(_remote(path))

    def rename(self, source: str, target: str) -> None:
        """Renames or moves `source` to `target` (RNFR, RNTO)."""
        self._session.rename(_remote(source), _remote(target))

    def size(self, path: str) -> Optional[int]:
        """The size the server gives, or None when it refuses to give one."""
        return self._session.size(_remote(path))

    def mdtm(self, path: str) -> _datetime.datetime:
        """The modification time (MDTM) in UTC."""
        seconds = self._session.mdtm(_remote(path))
        moment = _time(seconds)
        if moment is None:
            raise Error("MDTM time out of range: %d" % seconds, Kind.PROTOCOL)
        return moment

    def set_mtime(self, path: str, when: _datetime.datetime) -> None:
        """Sets the modification time on the server (MFMT or the commands that stand in)."""
        if when.tzinfo is None:
            raise InvalidCall("a naive datetime: give one with a time zone", Kind.USAGE)
        self._session.set_mtime(_remote(path), int((when - _EPOCH).total_seconds()))

    def checksum(self, path: str, algorithm: Optional[str] = None, start: int = 0,
                 end: int = -1) -> Tuple[str, str]:
        """The server's digest of `path` (bytes `start` to `end`, excluded; -1: the end) as
        (algorithm, lower-case hex); `algorithm` "SHA-256", "MD5", "CRC32"... or None for
        the server's choice."""
        name, _, digest = self._session.checksum(_remote(path), algorithm or "", start,
                                                 end).partition(" ")
        return name, digest

    # ---- Listings ----

    def dir(self, path: str = "") -> List[Entry]:
        """The long listing (LIST) of `path` (the working folder when empty), parsed."""
        return _entries(self._session.dir(_remote(path)))

    def mlsd(self, path: str = "") -> List[Entry]:
        """The machine listing (MLSD) of `path`, with exact UTC times."""
        return _entries(self._session.mlsd(_remote(path)))

    def mlst(self, path: str = "") -> Entry:
        """The facts of one entry (MLST)."""
        return _entry(self._session.mlst(_remote(path)))

    def list(self, path: str = "") -> List[str]:
        """The names in `path` (NLST)."""
        return self._session.nlst(_remote(path))

    # ---- Transfers ----

    def get(self, remote: str, local: Union[Path, io.IOBase], offset: int = 0,
            progress: Optional[Progress] = None, text: bool = False, *, segments: int = 1,
            events: Optional[Events] = None, retries: int = 0) -> int:
        """Downloads `remote` into a local path or a binary file object; the bytes moved.
        `offset` restarts the download there (REST; a path is then written from there);
        `progress` is called with the bytes moved so far; `text` moves it as type A.
        `segments` > 1 fetches a path in that many ranges over as many new connections into
        a part file renamed when whole (`events` hears the engine, `retries` tries again a
        failure that may pass; abort() stops it)."""
        if segments != 1 or events is not None or retries:
            if hasattr(local, "write") or offset or text:
                raise InvalidCall("segments, events and retries take a local path, binary, "
                                  "from the start", Kind.USAGE)
            return self.get_many([(remote, local)], segments=segments, parallel=1,
                                 events=_with_progress(events, _progress(progress)),
                                 retries=retries)
        try:
            if hasattr(local, "write"):
                return self._session.get_file(_remote(remote), local, offset, text,
                                              _progress(progress))
            return self._session.get_path(_remote(remote), os.fsencode(local), offset, text,
                                          _progress(progress))
        except Error as error:
            raise as_not_found(error) from None

    def get_many(self, files: Iterable[Tuple[str, Path]], *, parallel: int = 4,
                 segments: int = 1, events: Optional[Events] = None, retries: int = 0) -> int:
        """Downloads each (remote, local path) pair over `parallel` new connections to this
        session's server, each file in `segments` ranges; the bytes moved. `events` is called
        with each Event on this thread; an exception it raises, a KeyboardInterrupt or
        abort() from another thread stops the run, which then raises it. The first failure
        of a file raises once every other has ended; a local file appears only when whole."""
        pairs = [(_remote(remote), os.fsencode(local)) for remote, local in files]
        try:
            return self._session.get_many(pairs, segments, parallel, retries, _events(events))
        except Error as error:
            raise as_not_found(error) from None

    def mirror(self, remote: str, local: Path, *, up: bool = False, delete: bool = False,
               only_newer: bool = False, dry_run: bool = False, follow_links: bool = False,
               parallel: int = 4, events: Optional[Events] = None,
               retries: int = 0, checksum: bool = False) -> List[PlanStep]:
        """Makes the local folder a copy of the remote one, made when missing (with `up`, the
        remote folder, which must exist, a copy of the local one), moving files over `parallel` new connections through part files. `delete` removes what the
        source lacks; `only_newer` also moves a file of the same size whose source is newer;
        `follow_links` follows links instead of reporting them. `checksum` compares the
        server's digest with the local file's where size and time agree, and moves the file
        when they differ (a digest reply that is none counts as differing; a server without
        digests leaves size and time to decide, told once in a "note" event). `dry_run`
        changes nothing and returns the steps it would take ("compare" for a file whose
        digests would be compared); otherwise []. Events, stopping and failures as in
        get_many: the first failure raises once the rest of the tree is done."""
        choices = _skiff.MirrorChoices()
        choices.delete = delete
        choices.only_newer = only_newer
        choices.dry_run = dry_run
        choices.follow_links = follow_links
        choices.checksum = checksum
        steps = self._session.mirror(_remote(remote), os.fsencode(local), up, choices,
                                     parallel, retries, _events(events))
        return [tuple.__new__(PlanStep, step) for step in steps]

    def put(self, local: Union[Path, io.IOBase], remote: str, offset: int = 0,
            progress: Optional[Progress] = None, text: bool = False) -> int:
        """Uploads a local path or a binary file object to `remote`; the bytes moved. With
        `offset` the upload restarts there: a path is read from there, a file object is read
        from where it stands."""
        if hasattr(local, "read"):
            return self._session.put_file(local, _remote(remote), offset, text,
                                          _progress(progress))
        return self._session.put_path(os.fsencode(local), _remote(remote), offset, text,
                                      _progress(progress))

    def open(self, remote: str, mode: str = "rb", offset: int = 0) -> RemoteFile:
        """A file object streaming `remote`: "rb" reads it, "wb" writes it (from `offset` on
        the server's side when given). While it is open the session takes no other call."""
        if mode not in ("rb", "wb"):
            raise InvalidCall('mode is "rb" or "wb", not %r' % (mode,), Kind.USAGE)
        try:
            stream = self._session.open_stream(_remote(remote), mode == "wb", offset)
        except Error as error:
            raise (as_not_found(error) if mode == "rb" else error) from None
        return RemoteFile(stream, remote, mode)

    def abort(self) -> None:
        """Stops the get, put, dir or mlsd that runs on this session, from any thread (a
        progress callable too): it raises Aborted. Nothing when none runs."""
        self._session.abort()

    # ---- Commands ----

    def site(self, command: str) -> str:
        """SITE `command`: the server's reply, every line."""
        return self._session.site(_remote(command))

    def feat(self) -> Dict[str, str]:
        """The features the server lists (FEAT): name (upper case) to its parameters."""
        features: Dict[str, str] = {}
        for line in self._session.feat().splitlines()[1:-1]:
            name, _, parameters = line.strip().partition(" ")
            if name:
                features[name.upper()] = parameters
        return features

    def help(self) -> str:
        """The server's HELP reply, every line."""
        return self._session.help()

    def syst(self) -> str:
        """The system type the server names (SYST)."""
        return self._session.syst()

    def noop(self) -> None:
        """NOOP: keeps the connection alive, and tells whether it still is."""
        self._session.noop()

    def quote(self, command: str) -> Tuple[bool, str]:
        """Sends `command` as it is: whether the reply was 2xx or 3xx, and its lines. A
        transfer command opens no data connection."""
        return self._session.quote(_remote(command))

    def set_charset(self, charset: Optional[str]) -> None:
        """Names on the server in `charset` ("CP1251", "SHIFT_JIS"...); None: UTF-8 bytes."""
        self._session.set_charset(_remote(charset or ""))

    @property
    def last_reply(self) -> str:
        """Every line of the server's last reply."""
        return self._session.last_reply()

    @property
    def tls(self) -> Optional[TLSInfo]:
        """The session's TLS, or None when it runs in the clear."""
        facts = self._session.tls_info()
        return None if facts is None else TLSInfo(*facts)


def _with_progress(events: Optional[Events],
                   progress: Optional[Progress]) -> Optional[Events]:
    if progress is None:
        return events

    def both(event: Event) -> None:
        if event.kind == "progress":
            progress(event.bytes_done)
        if events is not None:
            events(event)

    return both


def connect(url: str, *, tls: str = "if-offered", timeout: Optional[float] = 60,
            user: Optional[str] = None, password: Optional[str] = None,
            ca_file: Optional[Path] = None, insecure: bool = False, netrc: bool = True,
            active: bool = False, trace: Optional[Callable[[str], object]] = None,
            cert: Optional[Path] = None, key: Optional[Path] = None,
            key_passphrase: Optional[str] = None) -> FTP:
    """Connects to "ftp[s]://[user[:password]@]host[:port][/path]", logs in and enters the
    path. ftps:// speaks TLS from the first byte. On ftp:// `tls` is "if-offered" (AUTH TLS,
    going on in the clear with a warning only when the server refuses it), "required" or
    "off". Certificates are verified against the system's CAs or `ca_file` unless `insecure`.
    A server that asks for a client certificate gets `cert` (PEM), with its key from `key`
    (else from the same file) under `key_passphrase` if it is encrypted.
    Without a password the login comes from the netrc file (NETRC, else ~/.netrc) when
    `netrc`, else it is anonymous. `timeout` bounds every network wait in seconds (None or
    0: none); `active` makes the server connect to us for data. `trace` is called with each
    status text of the session (connecting, every command sent and reply read, never the
    password); an exception it raises is reported as unraisable and dropped."""
    if tls not in _TLS_MODES:
        raise InvalidCall("tls is one of %s, not %r" % (", ".join(_TLS_MODES), tls), Kind.USAGE)
    seconds = 0 if not timeout else max(1, int(round(timeout)))
    settings = _skiff.ConnectSettings()
    settings.tls = _TLS_MODES[tls]
    settings.ca_file = os.fsdecode(ca_file) if ca_file is not None else ""
    settings.insecure = insecure
    settings.cert_file = os.fsdecode(cert) if cert is not None else ""
    settings.key_file = os.fsdecode(key) if key is not None else ""
    if key_passphrase is not None:
        settings.key_passphrase = key_passphrase
    settings.timeout = seconds
    settings.netrc = netrc
    settings.active = active
    settings.user = user
    settings.password = password
    if trace is not None and not callable(trace):
        raise TypeError("trace must be callable with a status text")
    settings.trace = trace
    ftp = FTP()
    if ftp._session.connect(_remote(url), settings):
        warnings.warn("the server refused AUTH TLS: the session, its password too, is in the "
                      "clear", RuntimeWarning, stacklevel=2)
    return ftp


def mirror(source: str, target: str, **options) -> List[PlanStep]:
    """A mirror between a URL and a local folder, down when `source` is the URL
    ("ftp://host/pub" into "pub"), up when `target` is. The URL's path is the remote folder,
    relative to the login folder as in connect(); connect()'s keywords (tls, timeout, user,
    ...) go to the connection, the rest to FTP.mirror."""
    up = "://" in target
    if up == ("://" in source):
        raise InvalidCall("mirror takes one URL and one local folder", Kind.USAGE)
    url = target if up else source
    parts = urllib.parse.urlsplit(url)
    remote = urllib.parse.unquote(parts.path[1:]) or "."
    login = urllib.parse.urlunsplit((parts.scheme, parts.netloc, "", "", ""))
    keywords = ("tls", "timeout", "user", "password", "ca_file", "insecure", "netrc", "active",
                "trace", "cert", "key", "key_passphrase")
    connecting = {key: options.pop(key) for key in keywords if key in options}
    with connect(login, **connecting) as ftp:
        return ftp.mirror(remote, source if up else target, up=up, **options)
