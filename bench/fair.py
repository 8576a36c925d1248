#!/usr/bin/env python3
"""The side-by-side benchmark behind scripts/bench: skiff (its client and a program calling the
library through its vectors) and the peer clients, each run as a whole process against one
server, timed and counted the same way (wall time, user + system CPU of the process and its
children, peak resident memory). Round after round every client of a case runs once, in an
order rotated each round; the table gives the medians and, per round, the ratio skiff / peer as
median (min-max).

    fair.py SERVER_ENV BUILD_DIR SCRATCH [--quick] [--rounds N] [--cases a,b,...]
            [--tls-server TLS_ENV] [--mlsd-server MLSD_ENV]

With --tls-server (vsftpd-tls of scripts/ftp-server) the download also runs under TLS. With
--mlsd-server (proftpd: vsftpd has no MLSD) the machine listings of 100,000 entries and more
run beside curl's raw MLSD. With the Python package in BUILD_DIR/python/package, the py-*
cases set it against ftplib, both on the interpreter that runs this script.
"""
import argparse
import os
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
GIB = 1 << 30

FTPLIB = r'''
import ftplib, sys
host, port, user, password, operation, block = sys.argv[1:7]
arguments = sys.argv[7:]
ftp = ftplib.FTP()
ftp.connect(host, int(port))
ftp.login(user, password)
block = int(block)
if operation == "get":
    remote, local = arguments
    with open(local, "wb") as out:
        ftp.retrbinary("RETR " + remote, out.write, blocksize=block)
elif operation == "put":
    local, remote = arguments
    with open(local, "rb") as source:
        ftp.storbinary("STOR " + remote, source, blocksize=block)
elif operation == "dir":
    entries = []
    def parse(line):
        fields = line.split(None, 8)
        if len(fields) == 9:
            entries.append((fields[0], int(fields[4]), " ".join(fields[5:8]), fields[8]))
    ftp.retrlines("LIST " + arguments[0], parse)
    print(len(entries))
elif operation == "dir-regex":
    # What scripts built on ftplib usually do with LIST: one regular expression a line.
    import re
    shape = re.compile(r"^([-dlbcps])([-rwxsStT]{9})\S*\s+\d+\s+\S+\s+\S+\s+(\d+)\s+"
                       r"(\w{3}\s+\d+\s+(?:\d{4}|\d\d:\d\d))\s+(.*)$")
    entries = []
    def parse(line):
        match = shape.match(line)
        if match:
            kind, perms, size, date, name = match.groups()
            entries.append((name, kind, perms, int(size), date))
    ftp.retrlines("LIST " + arguments[0], parse)
    print(len(entries))
elif operation == "mlsd":
    print(len([name for name, facts in ftp.mlsd(arguments[0])
               if facts.get("type") == "file" and not name.startswith(".")]))
elif operation == "ls":
    print(len(ftp.nlst(arguments[0])))
elif operation == "files":
    folder, count, local = arguments
    ftp.cwd(folder)
    for n in range(int(count)):
        with open("%s/file-%d" % (local, n), "wb") as out:
            ftp.retrbinary("RETR file-%d" % n, out.write, blocksize=block)
ftp.quit()
'''

# The same operations through the skiff Python package (built into <build>/python/package).
PYSKIFF = r'''
import sys
sys.path.insert(0, sys.argv[1])
import skiff
url, operation = sys.argv[2:4]
arguments = sys.argv[4:]
with skiff.connect(url, tls="off") as ftp:
    if operation == "get":
        remote, local = arguments
        ftp.get(remote, local)
    elif operation == "dir":
        print(len(ftp.dir(arguments[0])))
    elif operation == "mlsd":
        print(len([entry for entry in ftp.mlsd(arguments[0])
                   if entry.type == "file" and not entry.name.startswith(".")]))
    elif operation == "files":
        folder, count, local = arguments
        ftp.cwd(folder)
        for n in range(int(count)):
            ftp.get("file-%d" % n, "%s/file-%d" % (local, n))
'''


class Server:
    def __init__(self, env_file):
        values = {}
        with open(env_file) as env:
            for line in env:
                key, _, value = line.strip().partition("=")
                values[key] = value
        self.host, self.port = values["HOST"], int(values["PORT"])
        self.user, self.password, self.root = values["USER"], values["PASS"], values["ROOT"]
        self.url = "ftp://%s:%s@%s:%d" % (self.user, self.password, self.host, self.port)
        self.ca_file = values.get("CAFILE", "")  # the TLS variants' test CA


class Sizes:
    def __init__(self, quick):
        self.download = 256 * MIB if quick else 2 * GIB
        self.upload = 128 * MIB if quick else GIB
        self.listings = [10_000, 100_000] if quick else [10_000, 100_000, 1_000_000]
        self.small_files = 200 if quick else 1000
        self.parallel = 16
        self.parallel_size = 32 * MIB if quick else 256 * MIB
        self.segments = [4, 8]
        self.tree_files = 2000 if quick else 10_000
        self.tree_folders = 20 if quick else 100
        self.mirror_connections = 8


def fill(path, size):
    """A file of `size` random bytes, made once."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path + ".part", "wb") as out:
        left = size
        block = os.urandom(4 * MIB)
        while left > 0:
            out.write(block[: min(left, len(block))])
            left -= len(block)
            block = block[1:] + block[:1]
    os.rename(path + ".part", path)


def owned_folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, owner.st_uid, owner.st_gid)


def make_listings(server, counts):
    """Folders of `count` empty files each, below the served folder, made once."""
    owner = os.stat(server.root)
    bench = os.path.join(server.root, "skiff-bench")
    owned_folder(bench, owner)
    for count in counts:
        folder = os.path.join(bench, "listing-%d" % count)
        if not os.path.exists(folder + "/.done"):
            os.makedirs(folder, exist_ok=True)
            for n in range(count):
                open(os.path.join(folder, "entry-%07d.dat" % n), "w").close()
            os.rename(folder, folder + ".tmp")  # the marker must not be listed
            open(folder + ".tmp/.done", "w").close()
            os.rename(folder + ".tmp", folder)


def machine_listing_counts(sizes):
    return [count for count in sizes.listings if count >= 100_000]


def machine_listing_cases(server, sizes, build):
    """MLSD of the listing folders: skiff's dir (which takes MLSD where the server lists MLST),
    the library's machine listing, and curl's raw MLSD, which parses nothing."""
    skiff = [os.path.join(build, "cli", "skiff"), "-q"]
    library = [os.path.join(build, "bench", "bench_library_client"), server.host,
               str(server.port), server.user, server.password]
    cases = []
    for count in machine_listing_counts(sizes):
        folder = "skiff-bench/listing-%d" % count
        # MLSD shows the hidden marker file too, and curl prints the server's lines as they
        # are, proftpd's "cdir" and "pdir" lines among them.
        counted = lambda name, work, outputs, count=count: listed(
            outputs, count + (3 if name == "curl-raw" else 1))
        cases.append(Case("mlsd-%d" % count, "machine listing (MLSD) of %s entries" %
                          f"{count:,}", count, "entries", {
            "skiff": lambda w, f=folder: [skiff + [server.url + "/" + f + "/", "dir"]],
            "library": lambda w, f=folder: [library + ["mlsd", f]],
            "curl-raw": lambda w, f=folder: [["curl", "-sS", "-X", "MLSD",
                                              server.url + "/" + f + "/"]],
        }, counted))
    return cases


def make_fixtures(server, sizes, scratch):
    owner = os.stat(server.root)
    bench = os.path.join(server.root, "skiff-bench")
    owned_folder(bench, owner)
    fill(os.path.join(bench, "large.bin"), sizes.download)
    fill(os.path.join(bench, "parallel.bin"), sizes.parallel_size)
    fill(os.path.join(scratch, "upload.bin"), sizes.upload)
    make_listings(server, sizes.listings)
    small = os.path.join(bench, "small-%d" % sizes.small_files)
    if not os.path.exists(small):
        os.makedirs(small + ".tmp")
        block = os.urandom(1024)
        for n in range(sizes.small_files):
            with open(os.path.join(small + ".tmp", "file-%d" % n), "wb") as out:
                out.write(block)
        os.rename(small + ".tmp", small)
    owned_folder(os.path.join(bench, "up"), owner)
    tree = os.path.join(bench, "tree-%d" % sizes.tree_files)
    if not os.path.exists(tree):
        block = os.urandom(1024)
        for n in range(sizes.tree_files):
            folder = os.path.join(tree + ".tmp", "folder-%d" % (n % sizes.tree_folders))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "file-%d" % n), "wb") as out:
                out.write(block)
        os.rename(tree + ".tmp", tree)


class Case:
    """One operation; clients maps a name to a function (round scratch folder) -> list of
    argument vectors, run at once; check(name, outputs) says whether a run did the work."""

    def __init__(self, name, title, amount, unit, clients, check, writes_files=False,
                 limits=()):
        self.name, self.title, self.amount, self.unit = name, title, amount, unit
        self.clients, self.check = clients, check
        self.writes_files = writes_files  # a file written by the client or the server
        self.limits = limits  # targets printed under the table


class Limit:
    """A target: the median per-round ratio own / peer of `measure` ("wall" or "cpu") at most
    `bound`."""

    def __init__(self, own, peer, measure, bound, text):
        self.own, self.peer, self.measure, self.bound, self.text = own, peer, measure, bound, text

    def line(self, results):
        if self.own not in results or self.peer not in results:
            return "- %s: not measured" % self.text
        at = 0 if self.measure == "wall" else 1
        ratios = [o[at] / p[at] for o, p in zip(results[self.own], results[self.peer])
                  if p[at] > 0]
        ratio = statistics.median(ratios)
        return "- %s: %s / %s %s %.2f, limit %.2f: %s" % (
            self.text, self.own, self.peer, self.measure, ratio, self.bound,
            "met" if ratio <= self.bound else "missed")


def tls_download_case(tls, sizes, skiff):
    """The download to /dev/null from the server requiring TLS (PROT P): skiff, curl
    --ssl-reqd and lftp with ftp:ssl-force, each verifying the test CA."""
    url = tls.url + "/skiff-bench/"
    lftp = ["lftp", "-c", "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
            "set ssl:ca-file %s; set xfer:clobber on; set ftp:use-mdtm off; "
            "open -u %s,%s -p %d %s; get skiff-bench/large.bin -o /dev/null"
            % (tls.ca_file, tls.user, tls.password, tls.port, tls.host)]
    return Case("get-tls", "%s download to /dev/null under TLS" % size_text(sizes.download),
                sizes.download, "bytes", {
                    "skiff": lambda w: [skiff + ["--ssl-reqd", "--cacert", tls.ca_file, url,
                                                 "get", "large.bin", "/dev/null"]],
                    "curl": lambda w: [["curl", "-sS", "--ssl-reqd", "--cacert", tls.ca_file,
                                        "-o", "/dev/null", url + "large.bin"]],
                    "lftp": lambda w: [lftp],
                }, lambda name, work, outputs: True)


def tls_upload_case(tls, sizes, skiff, scratch):
    """The upload to the server requiring TLS: skiff, curl --ssl-reqd and lftp with
    ftp:ssl-force, each verifying the test CA."""
    url = tls.url + "/skiff-bench/up/"
    source = os.path.join(scratch, "upload.bin")
    owned_folder(os.path.join(tls.root, "skiff-bench", "up"), os.stat(tls.root))
    lftp = ["lftp", "-c", "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
            "set ssl:ca-file %s; open -u %s,%s -p %d %s; put %s -o skiff-bench/up/lftp.bin"
            % (tls.ca_file, tls.user, tls.password, tls.port, tls.host, source)]
    up = os.path.join(tls.root, "skiff-bench", "up")
    return Case("put-tls", "%s upload under TLS" % size_text(sizes.upload), sizes.upload,
                "bytes", {
                    "skiff": lambda w: [skiff + ["--ssl-reqd", "--cacert", tls.ca_file, url,
                                                 "put", source, "skiff.bin"]],
                    "curl": lambda w: [["curl", "-sS", "--ssl-reqd", "--cacert", tls.ca_file,
                                        "-T", source, url + "curl.bin"]],
                    "lftp": lambda w: [lftp],
                }, lambda name, work, outputs: uploaded(up, name, sizes.upload),
                writes_files=True)


def scale_case(many, count, build, scratch):
    """`count` sessions at once, each listing a folder of 20 names and fetching a file of
    1 KiB, against proftpd set up for that many clients. engine: a queue of `count` workers
    over a pool of `count` connections in one process, every session logged in before any
    goes on, so `count` logins all open at once; threads: a thread per session straight on
    the library's vectors. curl --parallel --parallel-max 1000 with the same list and file
    per session takes at most 300 transfers at once whatever the maximum asked (its progress
    meter never shows more live) and reuses their connections: 300 logins for the 2 * count
    transfers. curl-hosts names the server by a different host name per session (each
    resolved to 127.0.0.1 with --resolve), which keeps it from reusing one session's
    connection for another's: as its list and file run at once, that is 2 * count logins,
    still 300 at a time. No curl row makes exactly one login per session."""
    owner = os.stat(many.root)
    folder = os.path.join(many.root, "scale")
    owned_folder(folder, owner)
    if not os.path.exists(os.path.join(folder, "small.bin")):
        for n in range(20):
            open(os.path.join(folder, "entry-%d" % n), "w").close()
        with open(os.path.join(folder, "small.bin"), "wb") as out:
            out.write(os.urandom(1024))
    config = os.path.join(scratch, "curl-scale-%d.conf" % count)
    with open(config, "w") as out:
        for n in range(count):
            out.write('url = "%s/scale/"\noutput = "list-%d"\n' % (many.url, n))
            out.write('url = "%s/scale/small.bin"\noutput = "file-%d"\n' % (many.url, n))
    hosts = os.path.join(scratch, "curl-scale-hosts-%d.conf" % count)
    with open(hosts, "w") as out:
        for n in range(count):
            name = "session-%d.skiff-bench" % n
            url = many.url.replace("@%s:" % many.host, "@%s:" % name, 1)
            out.write('resolve = "%s:%d:%s"\n' % (name, many.port, many.host))
            out.write('url = "%s/scale/"\noutput = "list-%d"\n' % (url, n))
            out.write('url = "%s/scale/small.bin"\noutput = "file-%d"\n' % (url, n))
    sessions = [os.path.join(build, "bench", "bench_sessions"), many.host, str(many.port),
                many.user, many.password, str(count), "scale", "small.bin"]
    curl = ["curl", "-sS", "--parallel", "--parallel-max", "1000", "-K"]
    return Case("scale-%d" % count, "%s sessions at once, each a name list and a 1 KiB file"
                % f"{count:,}", count, "sessions", {
                    "engine": lambda w: [sessions + [w]],
                    "threads": lambda w: [sessions[:1] + ["--threads"] + sessions[1:] + [w]],
                    "curl": lambda w: [curl + [config]],
                    "curl-hosts": lambda w: [curl + [hosts]],
                }, lambda name, work, outputs: len(os.listdir(work)) ==
                count * (2 if name.startswith("curl") else 1), writes_files=True)


def share_download(server, tls):
    """The TLS server serves the same large file: a hard link where it can be one."""
    owner = os.stat(tls.root)
    bench = os.path.join(tls.root, "skiff-bench")
    owned_folder(bench, owner)
    source = os.path.join(server.root, "skiff-bench", "large.bin")
    target = os.path.join(bench, "large.bin")
    if os.path.exists(target) and os.path.getsize(target) == os.path.getsize(source):
        return
    if os.path.exists(target):
        os.unlink(target)
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


def build_cases(server, sizes, build, scratch, has_segments):
    skiff = [os.path.join(build, "cli", "skiff"), "-q"]
    library = [os.path.join(build, "bench", "bench_library_client"), server.host,
               str(server.port), server.user, server.password]
    reader = [os.path.join(build, "bench", "bench_minimal_client"), server.host,
              str(server.port), server.user, server.password]
    ftplib = lambda block: [sys.executable, "-c", FTPLIB, server.host, str(server.port),
                            server.user, server.password]
    lftp_open = ("set ftp:ssl-allow no; set xfer:clobber on; set ftp:use-mdtm off; "
                 "open -u %s,%s -p %d %s" % (server.user, server.password, server.port,
                                             server.host))
    lftp = lambda script: ["lftp", "-c", lftp_open + "; " + script]
    url = server.url + "/skiff-bench/"
    cases = []

    def download(target):
        def local(work):
            return "/dev/null" if target == "null" else os.path.join(work, "got.bin")
        clients = {
            "skiff": lambda w: [skiff + [url, "get", "large.bin", local(w)]],
            "library": lambda w: [library + ["get", "skiff-bench/large.bin", local(w)]],
            "curl": lambda w: [["curl", "-sS", "-o", local(w), url + "large.bin"]],
            "lftp": lambda w: [lftp("get skiff-bench/large.bin -o " + local(w))],
            "ftplib": lambda w: [ftplib(8192) + ["get", "8192", "skiff-bench/large.bin",
                                                  local(w)]],
            "ftplib-64k": lambda w: [ftplib(65536) + ["get", "65536", "skiff-bench/large.bin",
                                                      local(w)]],
        }
        if target == "file":
            # The limits into a file: 1 MiB writes of received bytes, and splice through a pipe.
            clients["minimal-1m"] = lambda w: [reader + ["get", "skiff-bench/large.bin",
                                                         local(w), str(MIB)]]
            clients["minimal-splice"] = lambda w: [reader + ["splice", "skiff-bench/large.bin",
                                                             local(w)]]
        if target == "null":
            clients["library-idle"] = lambda w: [library + ["get", "skiff-bench/large.bin",
                                                            "/dev/null", "1000"]]
            clients["minimal"] = lambda w: [reader + ["get", "skiff-bench/large.bin"]]

        def check(name, work, outputs):
            return target == "null" or os.path.getsize(local(work)) == sizes.download
        # Into a file: at least 0.9 of the 1 MiB writer's rate, at no more CPU per GiB.
        limits = [Limit(own, "minimal-1m", measure, bound, text % own)
                  for own in ("skiff", "library")
                  for measure, bound, text in (
                      ("wall", 1 / 0.9, "%s's rate >= 0.9x minimal-1m"),
                      ("cpu", 1.0, "%s's CPU/GiB <= minimal-1m's"))] if target == "file" else []
        cases.append(Case("get-" + target, "%s download to %s" %
                          (size_text(sizes.download), "/dev/null" if target == "null"
                           else "a file"), sizes.download, "bytes", clients, check,
                          writes_files=target == "file", limits=limits))

    download("null")
    download("file")

    up = os.path.join(server.root, "skiff-bench", "up")
    source = os.path.join(scratch, "upload.bin")
    cases.append(Case("put", "%s upload" % size_text(sizes.upload), sizes.upload, "bytes", {
        "skiff": lambda w: [skiff + [url + "up/", "put", source, "skiff.bin"]],
        "library": lambda w: [library + ["put", source, "skiff-bench/up/library.bin"]],
        "curl": lambda w: [["curl", "-sS", "-T", source, url + "up/curl.bin"]],
        "lftp": lambda w: [lftp("put %s -o skiff-bench/up/lftp.bin" % source)],
        "ftplib": lambda w: [ftplib(8192) + ["put", "8192", source, "skiff-bench/up/ftplib.bin"]],
        "ftplib-64k": lambda w: [ftplib(65536) + ["put", "65536", source,
                                                  "skiff-bench/up/ftplib-64k.bin"]],
        "sendfile": lambda w: [reader + ["put", source, "skiff-bench/up/sendfile.bin"]],
    }, lambda name, work, outputs: uploaded(up, name, sizes.upload), writes_files=True,
        limits=[Limit(own, "sendfile", "cpu", 1.5, "%s's CPU/GiB <= 1.5x sendfile" % own)
                for own in ("skiff", "library")]))

    for count in sizes.listings:
        folder = "skiff-bench/listing-%d" % count
        counted = lambda name, work, outputs, count=count: listed(outputs, count)
        cases.append(Case("dir-%d" % count, "long listing of %s entries" % f"{count:,}", count,
                          "entries", {
            "skiff": lambda w, f=folder: [skiff + [server.url + "/" + f + "/", "dir"]],
            "library": lambda w, f=folder: [library + ["dir", f]],
            "curl": lambda w, f=folder: [["curl", "-sS", server.url + "/" + f + "/"]],
            "lftp": lambda w, f=folder: [lftp("cls -l " + f)],
            "ftplib": lambda w, f=folder: [ftplib(8192) + ["dir", "8192", f]],
        }, counted))
        cases.append(Case("ls-%d" % count, "name list of %s entries" % f"{count:,}", count,
                          "entries", {
            "skiff": lambda w, f=folder: [skiff + [server.url + "/" + f + "/", "ls"]],
            "library": lambda w, f=folder: [library + ["ls", f]],
            "curl": lambda w, f=folder: [["curl", "-sS", "--list-only",
                                          server.url + "/" + f + "/"]],
            "lftp": lambda w, f=folder: [lftp("nlist " + f)],
            "ftplib": lambda w, f=folder: [ftplib(8192) + ["ls", "8192", f]],
        }, counted))

    small = "skiff-bench/small-%d" % sizes.small_files
    n = sizes.small_files
    cases.append(Case("files", "%d files of 1 KiB in one session" % n, n, "files", {
        "skiff": lambda w: [skiff + ["%s/%s/" % (server.url, small), "mget", "*"]],
        "library": lambda w: [library + ["files", small, str(n), w]],
        "curl": lambda w: [["curl", "-sS", "-o", os.path.join(w, "#1"),
                            "%s/%s/file-[0-%d]" % (server.url, small, n - 1)]],
        "lftp": lambda w: [lftp("mget -O %s %s/*" % (w, small))],
        "ftplib": lambda w: [ftplib(8192) + ["files", "8192", small, str(n), w]],
    }, lambda name, work, outputs: len(os.listdir(work)) == n, writes_files=True))

    t, P = sizes.tree_files, sizes.mirror_connections
    tree = "skiff-bench/tree-%d" % t
    cases.append(Case("mirror", "mirror of %s files of 1 KiB in %d folders over %d connections" % (
        f"{t:,}", sizes.tree_folders, P), t, "files", {
        "skiff": lambda w: [skiff + ["-P", str(P), server.url + "/", "mirror", tree,
                                     os.path.join(w, "tree")]],
        # skiff's mirror gives every file its remote time from MDTM; so does lftp's with its
        # default ftp:use-mdtm on (off, it takes the listing's minutes and asks nothing).
        "lftp": lambda w: [lftp("set ftp:use-mdtm on; mirror -P %d %s %s" % (
            P, tree, os.path.join(w, "tree")))],
    }, lambda name, work, outputs: sum(len(f) for _, _, f in os.walk(work)) == t,
        writes_files=True))

    p = sizes.parallel
    many = lambda argv: [argv(k) for k in range(p)]
    cases.append(Case("parallel", "%d parallel downloads of %s" % (p, size_text(
        sizes.parallel_size)), p * sizes.parallel_size, "bytes", {
        "skiff": lambda w: many(lambda k: skiff + [url, "get", "parallel.bin", "/dev/null"]),
        "library": lambda w: many(lambda k: library + ["get", "skiff-bench/parallel.bin",
                                                       "/dev/null"]),
        "curl": lambda w: many(lambda k: ["curl", "-sS", "-o", "/dev/null",
                                          url + "parallel.bin"]),
        "lftp": lambda w: many(lambda k: lftp("get skiff-bench/parallel.bin -o /dev/null")),
        "minimal": lambda w: many(lambda k: reader + ["get", "skiff-bench/parallel.bin"]),
    }, lambda name, work, outputs: True))

    for count in sizes.segments:
        cases.append(segments_case(count, sizes, url, skiff, reader, lftp, has_segments))
    return cases


def segments_case(count, sizes, url, skiff, reader, lftp, has_segments):
    """The download in `count` ranges into one file: skiff --segments, beside one stream
    (skiff-1), as many minimal readers at once each writing its range with pwrite of 1 MiB
    blocks or splicing it through a pipe at its offset, and lftp's pget; the 4-range case also
    beside curl. The limits: skiff at least 0.9 of the pwrite readers' rate, at no more than
    1.2 times one stream's CPU per GiB."""
    local = lambda work: os.path.join(work, "got.bin")
    minimal = lambda mode: lambda w: [reader + ["ranges", "skiff-bench/large.bin", local(w),
                                                str(count), mode]]
    pwrite, splice = "minimal-%d-pwrite" % count, "minimal-%d-splice" % count
    clients = {
        "skiff-1": lambda w: [skiff + [url, "get", "large.bin", local(w)]],
        pwrite: minimal("pwrite"),
        splice: minimal("splice"),
        "lftp-pget": lambda w: [lftp("pget -n %d skiff-bench/large.bin -o %s" %
                                     (count, local(w)))],
    }
    if count == 4:
        clients["curl"] = lambda w: [["curl", "-sS", "-o", local(w), url + "large.bin"]]
    if has_segments:
        clients["skiff"] = lambda w: [skiff + ["--segments", str(count), url, "get",
                                               "large.bin", local(w)]]
    return Case("segments" if count == 4 else "segments-%d" % count,
                "%s download in %d segments to a file" % (size_text(sizes.download), count),
                sizes.download, "bytes", clients,
                lambda name, work, outputs: os.path.getsize(local(work)) == sizes.download,
                writes_files=True,
                limits=[Limit("skiff", pwrite, "wall", 1 / 0.9, "skiff's rate >= 0.9x " + pwrite),
                        Limit("skiff", "skiff-1", "cpu", 1.2, "skiff's CPU/GiB <= 1.2x skiff-1")])


def python_cases(server, mlsd_server, sizes, python, package):
    """skiff's Python package against ftplib, both on `python`: a download to a file, a
    parsed long listing of 100,000 entries (ftplib's LIST with the usual regular expression;
    MLSD on `mlsd_server`, which vsftpd does not offer), and many small files."""
    skiff = lambda url: [python, "-c", PYSKIFF, package, url]
    ftplib = lambda on: [python, "-c", FTPLIB, on.host, str(on.port), on.user, on.password]
    cases = []
    local = lambda work: os.path.join(work, "got.bin")
    cases.append(Case("py-get-file", "Python: %s download to a file" % size_text(
        sizes.download), sizes.download, "bytes", {
            "skiff-py": lambda w: [skiff(server.url) + ["get", "skiff-bench/large.bin",
                                                        local(w)]],
            "ftplib": lambda w: [ftplib(server) + ["get", "8192", "skiff-bench/large.bin",
                                                   local(w)]],
            "ftplib-64k": lambda w: [ftplib(server) + ["get", "65536",
                                                       "skiff-bench/large.bin", local(w)]],
        }, lambda name, work, outputs: os.path.getsize(local(work)) == sizes.download))
    count = 100_000
    folder = "skiff-bench/listing-%d" % count
    counted = lambda name, work, outputs: listed(outputs, count)
    cases.append(Case("py-dir-%d" % count, "Python: parsed long listing of %s entries" %
                      f"{count:,}", count, "entries", {
                          "skiff-py": lambda w: [skiff(server.url) + ["dir", folder]],
                          "ftplib": lambda w: [ftplib(server) + ["dir-regex", "8192", folder]],
                      }, counted))
    if mlsd_server is not None:
        cases.append(Case("py-mlsd-%d" % count, "Python: MLSD of %s entries (%s)" % (
            f"{count:,}", mlsd_server.name), count, "entries", {
                "skiff-py": lambda w: [skiff(mlsd_server.url) + ["mlsd", folder]],
                "ftplib": lambda w: [ftplib(mlsd_server) + ["mlsd", "8192", folder]],
            }, counted))
    small = "skiff-bench/small-%d" % sizes.small_files
    n = sizes.small_files
    cases.append(Case("py-files", "Python: %d files of 1 KiB in one session" % n, n, "files", {
        "skiff-py": lambda w: [skiff(server.url) + ["files", small, str(n), w]],
        "ftplib": lambda w: [ftplib(server) + ["files", "8192", small, str(n), w]],
    }, lambda name, work, outputs: len(os.listdir(work)) == n))
    return cases


def size_text(size):
    return "%d GiB" % (size // GIB) if size % GIB == 0 else "%d MiB" % (size // MIB)


def uploaded(folder, name, size):
    stored = {"skiff": "skiff.bin"}.get(name, name + ".bin")
    path = os.path.join(folder, stored)
    ok = os.path.exists(path) and os.path.getsize(path) == size
    if os.path.exists(path):
        os.remove(path)
    return ok


def listed(outputs, count):
    """A listing client printed either its entries, one a line, or their count."""
    for out in outputs:
        lines = out.count(b"\n")
        if lines == count or (lines == 1 and out.strip() == str(count).encode()):
            continue
        return False
    return True


def run_once(argvs, work, logs, measurer):
    """Runs the argument vectors at once, each through the measurer and with its output in a
    file of its own; wall seconds (until the last ended), CPU seconds (of all), the highest
    peak RSS in KiB, the outputs, and whether all ended with status 0."""
    start = time.perf_counter()
    running = []
    for index, argv in enumerate(argvs):
        out = open(os.path.join(logs, "out-%d" % index), "w+b")
        err = open(os.path.join(logs, "err-%d" % index), "w+b")
        measured = os.path.join(logs, "cost-%d" % index)
        process = subprocess.Popen([measurer, measured] + argv, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, cwd=work)
        running.append((process, out, err, measured))
    cpu, rss, ok, outputs, walls = 0.0, 0, True, [], []
    for (process, out, err, measured), argv in zip(running, argvs):
        process.wait()
        out.seek(0)
        err.seek(0)
        outputs.append(out.read())
        if process.returncode != 0:
            ok = False
            sys.stderr.write("bench: %s exited with %d: %s\n" % (
                shlex.join(argv[:2]), process.returncode, err.read().decode(errors="replace")[-400:]))
        else:
            with open(measured) as cost:
                wall, used, peak = cost.read().split()
            walls.append(float(wall))
            cpu += float(used)
            rss = max(rss, int(peak))
        out.close()
        err.close()
    # Alone, the wall time is the command's own; run at once, it lasts until the last ended.
    wall = walls[0] if len(argvs) == 1 and walls else time.perf_counter() - start
    return wall, cpu, rss, outputs, ok


def clean(work):
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def measure(case, rounds, scratch, measurer, settle):
    work = os.path.join(scratch, "work")
    logs = os.path.join(scratch, "logs")
    os.makedirs(work, exist_ok=True)
    os.makedirs(logs, exist_ok=True)
    names = list(case.clients)
    results = {name: [] for name in names}
    for round_index in range(rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            clean(work)
            # Every run starts with no dirty pages: otherwise the write-back of the run before
            # decides the rate of a download to a file more than the client does. A run that
            # writes a file also waits until the memory freed by the removal has settled: this
            # machine hands freed memory back to its host, and a run that reused memory freed
            # just before it was up to 3 times faster than one that did not.
            os.sync()
            if case.writes_files:
                time.sleep(settle)
            argvs = case.clients[name](work)
            wall, cpu, rss, outputs, ok = run_once(argvs, work, logs, measurer)
            if not ok or not case.check(name, work, outputs):
                sys.exit("bench: %s did not complete the %s" % (name, case.title))
            results[name].append((wall, cpu, rss))
    clean(work)
    return results


def spread(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def table(case, results, own_names):
    lines = ["", "%s" % case.title, ""]
    per_amount = {"bytes": ("MiB/s", "CPU s/GiB"), "entries": ("entries/s", "CPU µs/entry"),
                  "files": ("files/s", "CPU ms/file"),
                  "sessions": ("sessions/s", "CPU ms/session")}[case.unit]
    header = ["client", "wall s", per_amount[0], per_amount[1], "peak RSS MiB"]
    owners = [name for name in own_names if name in results]
    for own in owners:
        header += ["%s/peer wall" % own, "%s/peer CPU" % own]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + " --- |" * len(header))
    for name, runs in results.items():
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        rss = max(r[2] for r in runs) / 1024
        if case.unit == "bytes":
            rate, cost = "%.0f" % (case.amount / MIB / wall), "%.3f" % (cpu / (case.amount / GIB))
        elif case.unit == "entries":
            rate, cost = "%.0f" % (case.amount / wall), "%.2f" % (cpu * 1e6 / case.amount)
        else:
            rate, cost = "%.0f" % (case.amount / wall), "%.3f" % (cpu * 1e3 / case.amount)
        shown = name
        if case.unit == "sessions":
            shown = "%s (%.0f KiB/session)" % (name, rss * 1024 / case.amount)
        row = [shown, "%.3f" % wall, rate, cost, "%.1f" % rss]
        for own in owners:
            if name == own:
                row += ["", ""]
                continue
            ratios_wall = [o[0] / p[0] for o, p in zip(results[own], runs)]
            ratios_cpu = [o[1] / p[1] for o, p in zip(results[own], runs) if p[1] > 0]
            row += [spread(ratios_wall), spread(ratios_cpu) if ratios_cpu else "-"]
        lines.append("| " + " | ".join(row) + " |")
    if case.limits:
        lines += ["", "Limits (median of the per-round ratios):"]
        lines += [limit.line(results) for limit in case.limits]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server_env")
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=0)
    parser.add_argument("--cases", default="")
    parser.add_argument("--tls-server", default="", help="the .env of vsftpd-tls")
    parser.add_argument("--mlsd-server", default="", help="the .env of a server with MLSD")
    parser.add_argument("--many-server", default="",
                        help="the .env of a server set up for thousands of sessions")
    parser.add_argument("--sessions", default="1000",
                        help="session counts of the scale case, comma-separated")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to wait after rm + sync before a run that writes a file")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    options.scratch = os.path.abspath(options.scratch)
    rounds = options.rounds or (3 if options.quick else 5)
    server = Server(options.server_env)
    sizes = Sizes(options.quick)
    skiff = os.path.join(options.build, "cli", "skiff")
    has_segments = b"--segments" in subprocess.run([skiff, "--help"], capture_output=True).stdout
    wanted = [c for c in options.cases.split(",") if c]
    # The scale cases make their own small folder: a run of only those leaves out the
    # gigabytes of served files the other cases need.
    served_files = not wanted or any(not c.startswith("scale-") for c in wanted)
    if served_files:
        print("== making the served files (kept between runs)", flush=True)
        make_fixtures(server, sizes, options.scratch)
    cases = build_cases(server, sizes, options.build, options.scratch, has_segments)
    if options.tls_server:
        tls = Server(options.tls_server)
        if served_files:
            share_download(server, tls)
        cases.insert(1, tls_download_case(tls, sizes, [skiff, "-q"]))
        cases.insert(4, tls_upload_case(tls, sizes, [skiff, "-q"], options.scratch))
    machine = None
    if options.mlsd_server:
        machine = Server(options.mlsd_server)
        machine.name = os.path.basename(options.mlsd_server).rsplit(".", 1)[0]
        if served_files:
            make_listings(machine, machine_listing_counts(sizes))
        cases += machine_listing_cases(machine, sizes, options.build)
    package = os.path.join(options.build, "python", "package")
    if os.path.isdir(os.path.join(package, "skiff")):
        cases += python_cases(server, machine, sizes, sys.executable, package)
    if options.many_server:
        many = Server(options.many_server)
        cases += [scale_case(many, int(count), options.build, options.scratch)
                  for count in options.sessions.split(",") if count]
    if wanted:
        cases = [c for c in cases if c.name in wanted]
    load_before = os.getloadavg()
    print("== %d rounds; in each, every client of a case once, the order rotated each round"
          % rounds, flush=True)
    print("== every run that writes a file (its own or the server's) starts after rm + sync + "
          "a pause of %.0f s, from the same memory state" % options.settle, flush=True)
    report = []
    for case in cases:
        print("-- %s" % case.title, flush=True)
        results = measure(case, rounds, options.scratch,
                          os.path.join(options.build, "bench", "bench_measure"), options.settle)
        own = (["skiff", "skiff-1"] if case.name.startswith("segments")
               else ["skiff-py"] if case.name.startswith("py-")
               else ["engine"] if case.name.startswith("scale-") else ["skiff", "library"])
        report += table(case, results, own)
        print("\n".join(table(case, results, own)), flush=True)
    load_after = os.getloadavg()
    print()
    print("== the whole table (markdown)")
    print()
    print("Ratios are per round, skiff / peer, as median (min-max): below 1 skiff took less.")
    print("Load average (1, 5, 15 min) before: %.2f %.2f %.2f, after: %.2f %.2f %.2f." % (
        load_before + load_after))
    print("\n".join(report))
    if not has_segments:
        print("\n(this skiff has no --segments: the segments case shows only the others)")


if __name__ == "__main__":
    main()
