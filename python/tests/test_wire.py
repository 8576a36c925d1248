"""What the package sends and how it reads the replies, against the scripted server."""

import datetime
import io
import threading
import warnings

import pytest

import skiff
from scripted_server import CLOSE, SILENCE, Step, login

UTC = datetime.timezone.utc


def session(scripted, steps, path="", **options):
    server = scripted(login() + steps)
    options.setdefault("tls", "off")
    options.setdefault("timeout", 10)
    return server, skiff.connect(server.url(path=path), **options)


def test_connect_logs_in_and_enters_the_path(scripted):
    server, ftp = session(scripted, [Step("CWD pub/incoming", "250 OK")], path="pub/incoming")
    ftp.close()
    assert server.commands[:4] == ["USER anna", "PASS secret", "FEAT", "CWD pub/incoming"]
    assert server.mismatches == []


def test_keyword_login_takes_the_place_of_the_urls(scripted):
    server = scripted(login(user="bob", password="p@ss:word"))
    with skiff.connect("ftp://127.0.0.1:%d" % server.port, user="bob", password="p@ss:word",
                       tls="off", netrc=False):
        pass
    assert server.commands[:2] == ["USER bob", "PASS p@ss:word"]


def test_refused_auth_tls_goes_on_in_the_clear_with_a_warning(scripted):
    server = scripted([Step("AUTH TLS", "530 Not here")] + login())
    with pytest.warns(RuntimeWarning, match="in the clear"):
        ftp = skiff.connect(server.url(), timeout=10)
    assert ftp.tls is None
    ftp.close()


def test_required_tls_refused_sends_no_password(scripted):
    server = scripted([Step("AUTH TLS", "530 Not here")] + login())
    with pytest.raises(skiff.TLSFailed) as raised:
        skiff.connect(server.url(), tls="required", timeout=10)
    assert isinstance(raised.value, ConnectionError)
    assert "530 Not here" in raised.value.text
    assert not any(command.startswith(("USER", "PASS")) for command in server.commands)


@pytest.mark.parametrize("call, step, exception, builtin, code", [
    (lambda ftp: ftp.get("gone.txt", io.BytesIO()), Step("RETR gone.txt", "550 No such file"),
     skiff.NotFound, FileNotFoundError, 550),
    (lambda ftp: ftp.open("gone.txt"), Step("RETR gone.txt", "550 No such file"),
     skiff.NotFound, FileNotFoundError, 550),
    (lambda ftp: ftp.delete("gone.txt"), Step("DELE gone.txt", "550 No such file"),
     skiff.Error, None, 550),
    (lambda ftp: ftp.get("busy.txt", io.BytesIO()), Step("RETR busy.txt", "451 Try later"),
     skiff.Error, None, 451),
    (lambda ftp: ftp.mkdir("new"), Step("MKD new", "530 Not logged in"),
     skiff.LoginRefused, PermissionError, 530),
])
def test_refusals_raise_the_fitting_exception(scripted, call, step, exception, builtin, code):
    server, ftp = session(scripted, [step])
    with ftp, pytest.raises(skiff.Error) as raised:
        call(ftp)
    assert type(raised.value) is exception
    if builtin is not None:
        assert isinstance(raised.value, builtin)
    assert raised.value.kind is skiff.Kind.REFUSED
    assert raised.value.reply_code == code
    assert raised.value.text.startswith(str(code))


def test_refused_login_is_a_permission_error(scripted):
    server = scripted([Step("USER anna", "331 Password please"),
                       Step("PASS wrong", "530 Login incorrect")])
    with pytest.raises(PermissionError) as raised:
        skiff.connect(server.url(password="wrong"), tls="off", timeout=10)
    assert raised.value.reply_code == 530


def test_a_silent_server_times_out(scripted):
    server, ftp = session(scripted, [Step("NOOP", SILENCE)], timeout=1)
    with ftp, pytest.raises(TimeoutError) as raised:
        ftp.noop()
    assert raised.value.kind is skiff.Kind.TIMED_OUT


def test_a_closed_connection_is_a_connection_error(scripted):
    server, ftp = session(scripted, [Step("NOOP", CLOSE)])
    with ftp, pytest.raises(ConnectionError) as raised:
        ftp.noop()
    assert raised.value.kind is skiff.Kind.CLOSED


def test_no_server_is_a_connection_error(scripted):
    server = scripted([])
    port = server.port
    server.stop()
    with pytest.raises(skiff.ConnectionFailed) as raised:
        skiff.connect("ftp://127.0.0.1:%d" % port, tls="off", timeout=10)
    assert raised.value.kind is skiff.Kind.CONNECT


@pytest.mark.parametrize("url, options, why", [
    ("http://127.0.0.1/", {}, "ftp"),
    ("ftps://127.0.0.1:1/", {"tls": "off"}, "ftps://"),
    ("ftp://127.0.0.1:1/", {"tls": "sometimes"}, "tls is one of"),
])
def test_bad_connect_arguments_are_refused_before_connecting(url, options, why):
    with pytest.raises(skiff.InvalidCall, match=why) as raised:
        skiff.connect(url, **options)
    assert isinstance(raised.value, ValueError)


LONG_LISTING = b"".join(line + b"\r\n" for line in [
    b"-rw-r--r--   1 anna  staff      1234 Mar  5  2021 notes.txt",
    b"drwxr-xr-x   2 anna  staff      4096 Jan 31  2020 pub",
    b"lrwxrwxrwx   1 anna  staff         7 Dec 24  2019 latest -> pub/v2",
    b"-rw-r--r--   1 anna  staff         3 Feb  1  2022 caf\xe9.txt",
])


def test_dir_parses_entries_with_utc_times(scripted):
    server, ftp = session(scripted, [Step("LIST", "150 Here", data=LONG_LISTING)])
    with ftp:
        entries = ftp.dir()
    assert [(e.type, e.perms, e.link_target) for e in entries[:3]] == [
        ("file", "rw-r--r--", None),
        ("dir", "rwxr-xr-x", None),
        ("link", "rwxrwxrwx", "pub/v2"),
    ]
    assert [e.name for e in entries[:2]] == ["notes.txt", "pub"]
    assert entries[0].size == 1234
    assert entries[0].mtime == datetime.datetime(2021, 3, 5, tzinfo=UTC)
    assert entries[0].mtime.tzinfo is not None


def test_a_name_that_is_not_utf8_names_the_same_file_when_sent_back(scripted):
    server, ftp = session(scripted, [Step("LIST", "150 Here", data=LONG_LISTING),
                                     Step("DELE ", "250 Deleted")])
    with ftp:
        name = ftp.dir()[3].name
        ftp.delete(name)
    assert name == "caf\udce9.txt"
    assert server.commands[-2].encode("utf-8", "surrogateescape") == b"DELE caf\xe9.txt"


def test_mlsd_gives_exact_times_and_facts(scripted):
    lines = (b"type=cdir;modify=20240101000000; .\r\n"
             b"type=file;size=42;modify=20240229123456;UNIX.mode=0640;unique=u1; data.bin\r\n"
             b"type=dir;modify=20231231235959;perm=flcdmpe; my dir\r\n")
    server, ftp = session(scripted, [Step("MLSD", "150 Here", data=lines)])
    with ftp:
        first, second = ftp.mlsd()
    assert first == skiff.Entry("data.bin", "file", 42,
                                datetime.datetime(2024, 2, 29, 12, 34, 56, tzinfo=UTC),
                                "rw-r-----", None, "u1")
    assert (second.name, second.type) == ("my dir", "dir")


def test_list_gives_names(scripted):
    server, ftp = session(scripted, [Step("NLST sub", "150 Here", data=b"sub/a\r\nsub/b\r\n")])
    with ftp:
        assert ftp.list("sub") == ["sub/a", "sub/b"]


@pytest.mark.parametrize("reply, expected", [
    ("213 20240229123456", datetime.datetime(2024, 2, 29, 12, 34, 56, tzinfo=UTC)),
    ("213 19700101000000", datetime.datetime(1970, 1, 1, tzinfo=UTC)),
])
def test_mdtm_is_an_aware_datetime(scripted, reply, expected):
    server, ftp = session(scripted, [Step("MDTM f", reply)])
    with ftp:
        assert ftp.mdtm("f") == expected


def test_an_unusable_mdtm_is_a_protocol_error(scripted):
    server, ftp = session(scripted, [Step("MDTM f", "213 2024-02-29")])
    with ftp, pytest.raises(skiff.Error) as raised:
        ftp.mdtm("f")
    assert raised.value.kind is skiff.Kind.PROTOCOL


def test_size_of_a_refused_file_is_none(scripted):
    server, ftp = session(scripted, [Step("SIZE a", "213 77"), Step("SIZE b", "550 No")])
    with ftp:
        assert (ftp.size("a"), ftp.size("b")) == (77, None)


def test_get_into_a_file_object_with_offset_and_progress(scripted):
    body = bytes(range(256)) * 300
    server, ftp = session(scripted, [Step("REST 100", "350 Restarting"),
                                     Step("RETR big.bin", "150 Here", data=body)])
    seen = []
    sink = io.BytesIO()
    with ftp:
        assert ftp.get("big.bin", sink, offset=100, progress=seen.append) == len(body)
    assert sink.getvalue() == body
    assert seen[-1] == len(body) and seen == sorted(seen)


class BytearrayReader(io.RawIOBase):
    """A file whose read() gives bytearrays, as some raw files do."""

    def __init__(self, data):
        self._source = io.BytesIO(data)

    def read(self, size=-1):
        return bytearray(self._source.read(size))


@pytest.mark.parametrize("make", [io.BytesIO, BytearrayReader])
def test_put_from_a_file_object(scripted, make):
    body = b"upload\n" * 5000
    server, ftp = session(scripted, [Step("STOR up.txt", "150 Send", receive=True)])
    with ftp:
        assert ftp.put(make(body), "up.txt") == len(body)
    assert server.uploads == [body]


def test_put_from_a_text_file_is_refused(scripted):
    server, ftp = session(scripted, [Step("STOR up.txt", "150 Send", receive=True)])
    with ftp, pytest.raises(skiff.InvalidCall, match="binary"):
        ftp.put(io.StringIO("text"), "up.txt")


def test_an_exception_of_the_progress_call_ends_the_transfer(scripted):
    body = b"x" * 200000
    server, ftp = session(scripted, [Step("RETR big.bin", "150 Here", data=body)])

    class Enough(Exception):
        pass

    def progress(moved):
        raise Enough(moved)

    with ftp, pytest.raises(Enough):
        ftp.get("big.bin", io.BytesIO(), progress=progress)


def test_open_streams_and_holds_the_session_meanwhile(scripted):
    server, ftp = session(scripted, [Step("RETR a.bin", "150 Here", data=b"abc" * 10000),
                                     Step("PWD", '257 "/home"')])
    with ftp:
        with ftp.open("a.bin") as remote:
            assert isinstance(remote, io.RawIOBase)
            with pytest.raises(skiff.InvalidCall, match="stream is open"):
                ftp.pwd()
            assert remote.read() == b"abc" * 10000
        assert ftp.pwd() == "/home"


def test_a_stream_written_reaches_the_server(scripted):
    server, ftp = session(scripted, [Step("STOR w.bin", "150 Send", receive=True)])
    with ftp:
        with ftp.open("w.bin", "wb") as remote:
            remote.write(b"one ")
            remote.write(memoryview(b"two"))
    assert server.uploads == [b"one two"]


def test_a_session_used_by_a_second_call_at_once_refuses_it(scripted):
    server, ftp = session(scripted, [Step("RETR a.bin", "150 Here", data=b"a" * 100000)])
    refused = []

    def progress(moved):
        try:
            ftp.noop()
        except skiff.InvalidCall as error:
            refused.append(str(error))

    with ftp:
        ftp.get("a.bin", io.BytesIO(), progress=progress)
    assert refused and "in use by another call" in refused[0]


def test_the_gil_is_released_while_a_reply_is_awaited(scripted):
    answer = threading.Event()
    server, ftp = session(scripted, [Step("NOOP", "200 OK", before_reply=answer)])
    done = []
    waiting = threading.Thread(target=lambda: done.append(ftp.noop() is None))
    waiting.start()
    # This thread runs Python while the other waits inside the library for the reply.
    assert server.wait_for_command("NOOP")
    answer.set()
    waiting.join(10)
    ftp.close()
    assert done == [True]


def test_closed_session_refuses_calls(scripted):
    server, ftp = session(scripted, [])
    ftp.close()
    with pytest.raises(skiff.InvalidCall):
        ftp.pwd()


def test_feat_quote_and_checksum(scripted):
    server, ftp = session(scripted, [
        Step("FEAT", ["211-Features:", " MLST type*;size*;", " HASH SHA-256*;MD5", " UTF8",
                      "211 End"]),
        Step("SITE CHMOD 644 f", "200 Done"),
        Step("HASH f", "213 SHA-256 0-3 %s f" % ("ab" * 32)),
        Step("XYZZY", "502 Nothing happens"),
    ])
    with ftp:
        assert ftp.feat() == {"MLST": "type*;size*;", "HASH": "SHA-256*;MD5", "UTF8": ""}
        assert ftp.site("CHMOD 644 f").startswith("200")
        assert ftp.checksum("f") == ("SHA-256", "ab" * 32)
        assert ftp.quote("XYZZY") == (False, "502 Nothing happens\n")
    assert server.mismatches == []


@pytest.mark.parametrize("url_login, netrc, expected", [
    ("", True, ["USER bob", "PASS from-netrc"]),
    ("bob@", True, ["USER bob", "PASS from-netrc"]),
    ("", False, ["USER anonymous", "PASS anonymous@"]),
])
def test_a_login_without_password_comes_from_netrc_or_is_anonymous(
        scripted, tmp_path, monkeypatch, url_login, netrc, expected):
    netrc_file = tmp_path / "netrc"
    netrc_file.write_text("machine 127.0.0.1 login bob password from-netrc\n")
    netrc_file.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc_file))
    user, password = expected[0][5:], expected[1][5:]
    server = scripted(login(user=user, password=password))
    with skiff.connect("ftp://%s127.0.0.1:%d" % (url_login, server.port), tls="off",
                       netrc=netrc, timeout=10):
        pass
    assert server.commands[:2] == expected


def test_an_unreadable_netrc_fails_before_connecting(tmp_path, monkeypatch):
    monkeypatch.setenv("NETRC", str(tmp_path / "missing"))
    with pytest.raises(skiff.LocalFileError, match="netrc"):
        skiff.connect("ftp://127.0.0.1:1/", tls="off")


@pytest.mark.parametrize("into", ["path", "file"])
def test_abort_from_another_thread_stops_a_transfer(scripted, tmp_path, into):
    server, ftp = session(scripted, [Step("RETR big.bin", "150 Here", data=b"x" * 4000000)])
    first_block = threading.Event()
    stopper = threading.Thread(target=lambda: first_block.wait(10) and ftp.abort())
    stopper.start()
    moved = []

    def progress(bytes_so_far):
        moved.append(bytes_so_far)
        first_block.set()
        stopper.join(10)  # the abort has been asked for before the next block

    target = tmp_path / "big.bin" if into == "path" else io.BytesIO()
    with ftp, pytest.raises(skiff.Aborted) as raised:
        ftp.get("big.bin", target, progress=progress)
    assert raised.value.kind is skiff.Kind.ABORTED
    assert moved[-1] < 4000000


def test_trace_sees_the_session_but_never_the_password(scripted):
    server = scripted(login() + [Step("PWD", '257 "/x"')])
    texts = []
    with skiff.connect(server.url(), tls="off", timeout=10, trace=texts.append) as ftp:
        ftp.pwd()
    assert 'PWD\r\n' in texts and '257 "/x"\n' in texts
    assert any("USER anna" in text for text in texts)
    assert not any("secret" in text for text in texts)


def test_an_exception_of_trace_is_reported_as_unraisable(scripted, monkeypatch):
    server = scripted(login())
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    def trace(text):
        raise RuntimeError("trace failed")

    with skiff.connect(server.url(), tls="off", timeout=10, trace=trace) as ftp:
        assert ftp.connected
    assert unraisable and isinstance(unraisable[0].exc_value, RuntimeError)


def test_a_local_file_that_cannot_be_written_is_an_os_error(scripted, tmp_path):
    server, ftp = session(scripted, [Step("RETR a.bin", "150 Here", data=b"abc")])
    with ftp, pytest.raises(skiff.LocalFileError) as raised:
        ftp.get("a.bin", tmp_path / "no such folder" / "a.bin")
    assert isinstance(raised.value, OSError)
    assert raised.value.kind is skiff.Kind.LOCAL


def test_text_transfers_ask_for_type_a(scripted):
    server, ftp = session(scripted, [Step("RETR notes.txt", "150 Here", data=b"one\r\ntwo\r\n")])
    sink = io.BytesIO()
    with ftp:
        ftp.get("notes.txt", sink, text=True)
    assert server.commands[server.commands.index("RETR notes.txt") - 2] == "TYPE A"
    assert sink.getvalue().replace(b"\r", b"") == b"one\ntwo\n"


def test_mlst_gives_one_entry(scripted):
    server, ftp = session(scripted, [
        Step("MLST f.txt", ["250-Listing f.txt", " type=file;size=3;modify=20200102030405; /f.txt",
                            "250 End"])])
    with ftp:
        entry = ftp.mlst("f.txt")
    assert (entry.name, entry.type, entry.size) == ("/f.txt", "file", 3)
    assert entry.mtime == datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=UTC)


def test_a_charset_converts_names_both_ways(scripted):
    listed = "-rw-r--r--   1 anna  staff  3 Mar  5  2021 Привет.txt\r\n".encode("cp1251")
    server, ftp = session(scripted, [Step("LIST", "150 Here", data=listed),
                                     Step("DELE ", "250 Deleted")])
    with ftp:
        ftp.set_charset("CP1251")
        (entry,) = ftp.dir()
        ftp.delete(entry.name)
    assert entry.name == "Привет.txt"
    assert server.commands[-2].encode("utf-8", "surrogateescape") == \
        "DELE Привет.txt".encode("cp1251")


def test_a_stream_takes_contiguous_buffers_and_refuses_others(scripted):
    server, ftp = session(scripted, [Step("RETR a.bin", "150 Here", data=b"0123456789" * 10)])
    with ftp, ftp.open("a.bin") as remote:
        spaced = bytearray(20)
        with pytest.raises(BufferError):
            remote.readinto(memoryview(spaced)[::2])
        assert spaced == bytearray(20)
        import array
        words = array.array("i", [0] * 4)
        assert remote.readinto(words) == 16
        assert words.tobytes() == b"0123456789012345"
        assert remote.read() == (b"0123456789" * 10)[16:]


def test_abort_stops_a_long_listing(scripted):
    line = b"-rw-r--r--   1 anna  staff  3 Mar  5  2021 f%06d\r\n"
    more = threading.Event()
    step = Step("LIST", "150 Here", data=b"".join(line % n for n in range(10)),
                more=b"".join(line % n for n in range(10, 100000)), before_more=more)
    server, ftp = session(scripted, [step])
    outcome = []

    def listing():
        try:
            outcome.append(len(ftp.dir()))
        except skiff.Error as error:
            outcome.append(error)

    lister = threading.Thread(target=listing)
    lister.start()
    assert step.data_sent.wait(10)
    ftp.abort()
    more.set()
    lister.join(30)
    ftp.close()
    assert len(outcome) == 1 and isinstance(outcome[0], skiff.Aborted)


def test_a_client_certificate_that_cannot_be_loaded_fails_before_the_handshake(scripted, tmp_path):
    server = scripted([Step("AUTH TLS", "234 go ahead")])
    missing = tmp_path / "no-such-client.pem"
    with pytest.raises(skiff.TLSFailed) as raised:
        skiff.connect(server.url(), tls="required", timeout=10, cert=missing,
                      key_passphrase="not shown")
    assert "TLS client certificate not loaded from " + str(missing) in raised.value.text
    assert "not shown" not in str(raised.value)
    assert server.commands == ["AUTH TLS"]


def test_a_key_passphrase_can_be_set_but_not_read_back():
    settings = skiff._skiff.ConnectSettings()
    settings.key_passphrase = "open sesame"
    with pytest.raises(AttributeError):
        settings.key_passphrase
