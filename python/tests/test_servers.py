"""The package against the real server that scripts/ftp-server started for SKIFF_SERVER (its
state in SKIFF_SERVER_STATE); skipped when none is named."""

import hashlib
import io
import os
import shutil
import threading

import pytest

import skiff


def server_env():
    name = os.environ.get("SKIFF_SERVER")
    state = os.environ.get("SKIFF_SERVER_STATE")
    if not name or not state:
        pytest.skip("no real server named (SKIFF_SERVER, SKIFF_SERVER_STATE)")
    with open(os.path.join(state, name + ".env")) as env:
        values = dict(line.rstrip("\n").split("=", 1) for line in env if "=" in line)
    if "UNAVAILABLE" in values:
        pytest.skip(values["UNAVAILABLE"])
    values["NAME"] = name
    return values


@pytest.fixture
def server():
    return server_env()


@pytest.fixture
def folder(server, request):
    """A fresh folder of the test's own below the served root: (remote name, path on disk)."""
    name = "py-" + request.node.name.replace("[", "-").replace("]", "")[:60]
    on_disk = os.path.join(server["ROOT"], name)
    if os.path.isdir(on_disk):
        for entry in os.listdir(on_disk):
            path = os.path.join(on_disk, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    else:
        os.mkdir(on_disk)
    stat = os.stat(server["ROOT"])
    os.chown(on_disk, stat.st_uid, stat.st_gid)
    return name, on_disk


def put_on_disk(server, path, data):
    with open(path, "wb") as out:
        out.write(data)
    stat = os.stat(server["ROOT"])
    os.chown(path, stat.st_uid, stat.st_gid)


def server_url(server, path=""):
    scheme = "ftps" if server["NAME"].endswith("-implicit") else "ftp"
    host = server["HOST"] if ":" not in server["HOST"] else "[%s]" % server["HOST"]
    return "%s://%s:%s@%s:%s/%s" % (scheme, server["USER"], server["PASS"], host,
                                    server["PORT"], path)


def connect_options(server):
    return {"tls": "required" if "CAFILE" in server else "off",
            "ca_file": server.get("CAFILE"), "timeout": 30}


def open_session(server, path=""):
    return skiff.connect(server_url(server, path), **connect_options(server))


def test_tls_is_verified_where_the_server_speaks_it(server):
    with open_session(server) as ftp:
        if "CAFILE" in server:
            assert ftp.tls is not None and ftp.tls.verification == "ok"
        else:
            assert ftp.tls is None


def test_a_certificate_of_an_unknown_ca_is_refused_unless_insecure(server):
    if "CAFILE" not in server:
        pytest.skip("a server in the clear")
    scheme = "ftps" if server["NAME"].endswith("-implicit") else "ftp"
    url = "%s://%s:%s@%s:%s/" % (scheme, server["USER"], server["PASS"], server["HOST"],
                                 server["PORT"])
    with pytest.raises(skiff.TLSFailed):
        skiff.connect(url, tls="required", timeout=30)
    with skiff.connect(url, tls="required", insecure=True, timeout=30) as ftp:
        assert ftp.tls.verification == "off"


@pytest.mark.parametrize("size", [0, 1, 16284, 1000003])
def test_files_go_up_and_come_back_whole(server, folder, tmp_path, size):
    name, on_disk = folder
    data = os.urandom(size)
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    sent, received = [], []
    with open_session(server, name) as ftp:
        assert ftp.put(source, "up.bin", progress=sent.append) == size
        assert ftp.size("up.bin") == size
        assert ftp.get("up.bin", tmp_path / "back.bin", progress=received.append) == size
        streamed = io.BytesIO()
        ftp.get("up.bin", streamed)
        with ftp.open("up.bin") as remote:
            read = remote.read()
    with open(os.path.join(on_disk, "up.bin"), "rb") as stored:
        assert stored.read() == data
    assert (tmp_path / "back.bin").read_bytes() == data
    assert streamed.getvalue() == data and read == data
    if size > 0:
        assert sent[-1] == size and received[-1] == size


def test_transfers_resume_at_an_offset(server, folder, tmp_path):
    name, on_disk = folder
    data = os.urandom(300000)
    put_on_disk(server, os.path.join(on_disk, "whole.bin"), data)
    with open_session(server, name) as ftp:
        tail = io.BytesIO()
        assert ftp.get("whole.bin", tail, offset=100000) == 200000
        assert tail.getvalue() == data[100000:]
        ftp.put(io.BytesIO(data[:120000]), "again.bin")
        ftp.put(io.BytesIO(data[120000:]), "again.bin", offset=120000)
    with open(os.path.join(on_disk, "again.bin"), "rb") as stored:
        assert stored.read() == data


def test_listings_match_the_folder_on_disk(server, folder):
    name, on_disk = folder
    files = {"a.txt": 5, "b b.bin": 70000, "c.dat": 0}
    for file_name, size in files.items():
        put_on_disk(server, os.path.join(on_disk, file_name), b"x" * size)
    with open_session(server, name) as ftp:
        ftp.mkdir("sub")
        listed = {e.name: e for e in ftp.dir() if e.name not in (".", "..")}
        names = sorted(n for n in map(os.path.basename, ftp.list()) if n not in (".", ".."))
        machine = ftp.mlsd() if "MLST" in ftp.feat() else None
        modified = ftp.mdtm("a.txt")
    assert {n: e.size for n, e in listed.items() if e.type == "file"} == files
    assert listed["sub"].type == "dir"
    assert names == sorted(list(files) + ["sub"])
    assert all(e.mtime is not None and e.mtime.tzinfo is not None for e in listed.values())
    assert int(modified.timestamp()) == int(os.stat(os.path.join(on_disk, "a.txt")).st_mtime)
    if machine is not None:
        by_name = {e.name: e for e in machine}
        assert {n: by_name[n].size for n in files} == files
        stat = os.stat(os.path.join(on_disk, "a.txt"))
        assert int(by_name["a.txt"].mtime.timestamp()) == int(stat.st_mtime)


def test_folders_and_names_change_on_the_server(server, folder):
    name, on_disk = folder
    put_on_disk(server, os.path.join(on_disk, "old.txt"), b"old")
    with open_session(server, name) as ftp:
        home = ftp.pwd()
        ftp.mkdir("made")
        ftp.cwd("made")
        assert ftp.pwd().endswith("/made")
        ftp.cdup()
        assert ftp.pwd() == home
        ftp.rename("old.txt", "new.txt")
        ftp.delete("new.txt")
        ftp.rmdir("made")
        with pytest.raises(FileNotFoundError):
            ftp.get("new.txt", io.BytesIO())
    assert os.listdir(on_disk) == []


def test_a_checksum_agrees_with_the_file(server, folder):
    name, on_disk = folder
    data = b"checksum me\n" * 1000
    put_on_disk(server, os.path.join(on_disk, "sum.txt"), data)
    with open_session(server, name) as ftp:
        features = ftp.feat()
        if not any(f in features for f in ("HASH", "XSHA256", "XSHA1", "XMD5", "MD5", "XCRC")):
            pytest.skip("%s offers no checksum" % server["NAME"])
        algorithm, digest = ftp.checksum("sum.txt")
    expected = {"SHA-256": hashlib.sha256, "SHA-1": hashlib.sha1, "MD5": hashlib.md5,
                "SHA-512": hashlib.sha512}
    if algorithm in expected:
        assert digest == expected[algorithm](data).hexdigest()


def test_sessions_in_parallel_threads(server, folder):
    name, on_disk = folder
    data = os.urandom(200000)
    put_on_disk(server, os.path.join(on_disk, "shared.bin"), data)
    results = []

    def download():
        with open_session(server, name) as ftp:
            sink = io.BytesIO()
            ftp.get("shared.bin", sink)
            results.append(sink.getvalue() == data)

    threads = [threading.Thread(target=download) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert results == [True] * 4


def tree_on_disk(root):
    """{relative path: bytes} of the files beneath `root`, and its folders."""
    files, folders = {}, set()
    for parent, subfolders, names in os.walk(root):
        for sub in subfolders:
            folders.add(os.path.relpath(os.path.join(parent, sub), root))
        for file_name in names:
            path = os.path.join(parent, file_name)
            with open(path, "rb") as stored:
                files[os.path.relpath(path, root)] = stored.read()
    return files, folders


@pytest.mark.parametrize("segments", [1, 4])
def test_a_segmented_get_arrives_whole_through_a_part_file(server, folder, tmp_path, segments):
    name, on_disk = folder
    data = os.urandom(1000003)
    put_on_disk(server, os.path.join(on_disk, "big.bin"), data)
    events, progress = [], []
    with open_session(server, name) as ftp:
        moved = ftp.get("big.bin", tmp_path / "big.bin", segments=segments,
                        events=events.append, progress=progress.append)
        with pytest.raises(skiff.NotFound):
            ftp.get("missing.bin", tmp_path / "missing.bin", segments=segments)
        for wrong in ({"segments": 0}, {"segments": 65}, {"segments": 2, "offset": 5}):
            with pytest.raises(skiff.InvalidCall):
                ftp.get("big.bin", tmp_path / "wrong.bin", **wrong)
        ftp.pwd()  # the session goes on after the engine's runs
    assert moved == len(data)
    assert (tmp_path / "big.bin").read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == ["big.bin"]
    assert [e.kind for e in events].count("done") == 1
    assert events[-1].files_done == 1 and events[-1].bytes_done == len(data)
    assert progress and progress[-1] == len(data)


def test_many_files_come_over_parallel_connections(server, folder, tmp_path):
    name, on_disk = folder
    files = {"f%d.bin" % k: os.urandom(20000 * k + 1) for k in range(6)}
    for file_name, data in files.items():
        put_on_disk(server, os.path.join(on_disk, file_name), data)
    events = []
    with open_session(server, name) as ftp:
        moved = ftp.get_many([(n, tmp_path / n) for n in files], parallel=3,
                             events=events.append)
    assert moved == sum(map(len, files.values()))
    assert {n: (tmp_path / n).read_bytes() for n in files} == files
    done = [e for e in events if e.kind == "done"]
    assert sorted(os.path.basename(e.path) for e in done) == sorted(files)
    assert events[-1].files_total == len(files) == events[-1].files_done


class Stop(Exception):
    pass


def test_a_run_stops_on_a_raising_callable_or_an_abort(server, folder, tmp_path):
    name, on_disk = folder
    put_on_disk(server, os.path.join(on_disk, "big.bin"), os.urandom(2000000))

    def raising(event):
        raise Stop(event.kind)

    with open_session(server, name) as ftp:
        with pytest.raises(Stop):
            ftp.get_many([("big.bin", tmp_path / "raised.bin")], parallel=1, events=raising)
        with pytest.raises(skiff.Aborted):
            ftp.get("big.bin", tmp_path / "aborted.bin", segments=2,
                    events=lambda event: ftp.abort())
        assert ftp.size("big.bin") == 2000000
    # A stop never leaves part of a file under its name; a range that was already in when the
    # stop came may have completed the file, whole.
    for stopped in ("raised.bin", "aborted.bin"):
        path = tmp_path / stopped
        assert not path.exists() or path.stat().st_size == 2000000


def test_a_mirror_goes_down_and_up_with_delete_and_a_dry_run(server, folder, tmp_path):
    name, on_disk = folder
    served = {"a.txt": b"alpha", os.path.join("sub", "b.bin"): os.urandom(70000),
              os.path.join("sub", "deeper", "c.bin"): b""}
    for relative, data in served.items():
        os.makedirs(os.path.dirname(os.path.join(on_disk, "down", relative)), exist_ok=True)
        put_on_disk(server, os.path.join(on_disk, "down", relative), data)
    for parent, _, _ in os.walk(os.path.join(on_disk, "down")):
        stat = os.stat(server["ROOT"])
        os.chown(parent, stat.st_uid, stat.st_gid)
    local = tmp_path / "copy"
    with open_session(server, name) as ftp:
        assert ftp.mirror("down", local, parallel=3) == []
        assert tree_on_disk(local) == tree_on_disk(os.path.join(on_disk, "down"))

        (local / "extra.txt").write_bytes(b"only here")
        os.unlink(os.path.join(on_disk, "down", "a.txt"))
        plan = ftp.mirror("down", local, delete=True, dry_run=True)
        assert sorted(plan) == [skiff.PlanStep("delete", str(local / entry))
                                for entry in ("a.txt", "extra.txt")]
        assert (local / "extra.txt").exists() and (local / "a.txt").exists()
        ftp.mirror("down", local, delete=True)
        assert tree_on_disk(local) == tree_on_disk(os.path.join(on_disk, "down"))

        assert ftp.pwd().rstrip("/").endswith(name)  # back where the mirror began
        ftp.mkdir("up")
        ftp.put(io.BytesIO(b"stale"), "up/stale.txt")
    events = []
    skiff.mirror(str(local), server_url(server, name + "/up"), delete=True, parallel=2,
                 events=events.append, **connect_options(server))
    assert tree_on_disk(os.path.join(on_disk, "up")) == tree_on_disk(local)
    kinds = [e.kind for e in events]
    assert "removed" in kinds and kinds.count("done") == 2  # sub/b.bin, sub/deeper/c.bin


def test_a_mirror_with_checksum_moves_what_only_the_digest_tells_apart(server, folder, tmp_path):
    name, on_disk = folder
    os.mkdir(os.path.join(on_disk, "c"))
    stat = os.stat(server["ROOT"])
    os.chown(os.path.join(on_disk, "c"), stat.st_uid, stat.st_gid)
    put_on_disk(server, os.path.join(on_disk, "c", "a.txt"), b"server's")
    local = tmp_path / "copy"
    digests = server["NAME"].startswith("proftpd")  # its digest module is loaded
    with open_session(server, name) as ftp:
        ftp.mirror("c", local)
        changed = local / "a.txt"
        when = changed.stat().st_mtime
        changed.write_bytes(b"locals!!")  # the same size, and the same time below
        os.utime(changed, (when, when))
        assert ftp.mirror("c", local, dry_run=True, checksum=True) == [
            skiff.PlanStep("compare", "c/a.txt")]
        ftp.mirror("c", local)
        assert changed.read_bytes() == b"locals!!"
        events = []
        ftp.mirror("c", local, checksum=True, parallel=2, events=events.append)
    notes = [e for e in events if e.kind == "note" and "no digest" in e.text]
    assert changed.read_bytes() == (b"server's" if digests else b"locals!!")
    assert len(notes) == (0 if digests else 1)
