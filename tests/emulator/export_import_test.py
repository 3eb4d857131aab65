#!/usr/bin/env python3
"""The emulator's export and import through its command line (and exec's port, --version).

The quickstart fills a data directory (content with a photo, accounts, sessions, a device in
groups, recorded pushes); `exec --export-on-exit`, `export --data` and `--import` (into a data
directory and into memory) must each carry every table row byte for byte, export files must be
private, an import over data must be refused without --replace, and the importing emulator
serves what it imported.

usage: export_import_test.py EMULATOR QUICKSTART
"""
import os
import re
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

EMULATOR = None
QUICKSTART = None
KEY = "export-test-key"
ADMIN = "export-test-admin"
LIMIT = 120  # seconds for any one command


def run(args, env=None):
    return subprocess.run([EMULATOR] + args, capture_output=True, text=True, timeout=LIMIT,
                          env=env, stdin=subprocess.DEVNULL)


def dump(path):
    """Every schema entry and every row of every table, rows sorted, values as stored."""
    assert os.path.isfile(path), path
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    try:
        schema = sorted(db.execute("SELECT type, name, sql FROM sqlite_master").fetchall(),
                        key=repr)
        tables = {}
        for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'"):
            rows = db.execute('SELECT * FROM "%s"' % name.replace('"', '""')).fetchall()
            tables[name] = sorted(rows, key=repr)
        return schema, tables
    finally:
        db.close()


class ExportImportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        # The quickstart's cache, preferences and credentials stay in the scratch directory.
        self.env = dict(os.environ, HOME=self.root, XDG_CACHE_HOME=self.root + "/cache",
                        XDG_CONFIG_HOME=self.root + "/config")

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.root, name)

    def assertPrivate(self, path):
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    def serve(self, args):
        """Starts the emulator in the background; its URL once it listens."""
        process = subprocess.Popen([EMULATOR, "--port", "0", "--api-key", KEY, "--admin-token",
                                    ADMIN] + args, stdout=subprocess.PIPE, text=True,
                                   stdin=subprocess.DEVNULL)
        def stop():
            process.terminate()
            process.wait(timeout=LIMIT)
            process.stdout.close()
        self.addCleanup(stop)
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                self.fail("the emulator ended before listening")
            if line.startswith("listening on "):
                return line[len("listening on "):].strip()
        self.fail("the emulator did not listen in time")

    def test_round_trip_keeps_every_row_and_refuses_to_overwrite(self):
        source = self.path("source")
        on_exit = self.path("on-exit.sqlite3")
        result = run(["exec", "--port", "0", "--api-key", KEY, "--data", source,
                      "--export-on-exit", on_exit, "--", QUICKSTART], env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
        exported = self.path("exported.sqlite3")
        result = run(["export", "--data", source, exported])
        self.assertEqual(result.returncode, 0, result.stderr)
        for file in (on_exit, exported):
            self.assertPrivate(file)

        original = dump(os.path.join(source, "palvora-emulator.sqlite3"))
        tables = original[1]
        # The comparison means something only if the session left data of every kind.
        for table in ("contents", "accounts", "sessions", "push_devices", "push_memberships",
                      "push_sends", "photos"):
            self.assertTrue(tables.get(table), table + " is empty after the quickstart")
        self.assertEqual(dump(on_exit), original)
        self.assertEqual(dump(exported), original)

        # Into a fresh data directory: every row arrives, and the emulator serves it.
        target = self.path("target")
        url = self.serve(["--data", target, "--import", exported])
        photo_id, variant, photo = next(
            (row[0], row[1], row[3]) for row in tables["photos"] if row[1] == "org")
        with urllib.request.urlopen("%s/cdn/photos/%s/%s" % (url, photo_id, variant),
                                    timeout=LIMIT) as reply:
            self.assertEqual(reply.read(), photo)
        # An admin POST without a body lists the imported pushes.
        request = urllib.request.Request("%s/admin/push/sends?apiKey=%s" % (url, KEY),
                                         method="POST",
                                         headers={"Authorization": "Bearer " + ADMIN})
        with urllib.request.urlopen(request, timeout=LIMIT) as reply:
            self.assertIn(tables["push_sends"][0][3], reply.read().decode())
        self.doCleanups()
        imported = os.path.join(target, "palvora-emulator.sqlite3")
        self.assertEqual(dump(imported)[1], tables)

        # Over data: refused without --replace, and nothing changes.
        result = run(["--port", "0", "--api-key", KEY, "--data", target, "--import", on_exit])
        self.assertEqual(result.returncode, 1)
        self.assertIn("--replace", result.stderr)
        self.assertEqual(dump(imported)[1], tables)
        result = run(["exec", "--port", "0", "--api-key", KEY, "--data", target, "--import",
                      on_exit, "--replace", "--", "true"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(dump(imported)[1], tables)

        # A fixture run in memory: import, run, export what is left.
        left = self.path("left.sqlite3")
        result = run(["exec", "--port", "0", "--api-key", KEY, "--memory", "--import", exported,
                      "--export-on-exit", left, "--", "true"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("no --api-key names", result.stderr)
        # What the import loaded, said at start.
        self.assertIn("imported %s: 1 application with data\n" % exported, result.stderr)
        counts = re.search(r"application 1 \(key [^,]*, site [0-9a-f]+\): (.*)\n", result.stderr)
        self.assertIsNotNone(counts, result.stderr)
        def counted(n, one, many):
            return "%d %s" % (n, one if n == 1 else many)
        self.assertEqual(counts.group(1), ", ".join([
            counted(len(tables["contents"]), "object", "objects"),
            counted(len(tables["accounts"]), "account", "accounts"),
            counted(len(tables["push_devices"]), "device", "devices"),
            counted(len(tables["push_sends"]), "push", "pushes"),
            counted(len([r for r in tables["photos"] if r[1] == "org"]), "photo", "photos")]))
        self.assertPrivate(left)
        self.assertEqual(dump(left)[1], tables)

    def test_an_import_under_other_keys_is_pointed_out(self):
        fixture = self.path("fixture.sqlite3")
        result = run(["exec", "--port", "0", "--api-key", KEY, "--memory", "--export-on-exit",
                      fixture, "--", QUICKSTART], env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        result = run(["exec", "--port", "0", "--api-key", "another-key", "--memory",
                      "--import", fixture, "--", "true"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 application(s) that no --api-key names", result.stderr)
        self.assertIn("imported %s: 0 applications with data" % fixture, result.stderr)

    def test_exec_takes_a_free_port_unless_told_one(self):
        # The default port taken by someone else: exec still starts, and says where.
        blocker = socket.socket()
        try:
            blocker.bind(("127.0.0.1", 8765))
            blocker.listen()
        except OSError:
            pass  # in use already: as good for this test
        try:
            printed = "import os; print(os.environ['PALVORA_EMULATOR_URL'])"
            result = run(["exec", "--memory", "--", sys.executable, "-c", printed])
            self.assertEqual(result.returncode, 0, result.stderr)
            url = result.stdout.strip()
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
            self.assertNotEqual(url, "http://127.0.0.1:8765")
            self.assertIn("listening on " + url, result.stderr)
            # An explicit port still wins.
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            result = run(["exec", "--memory", "--port", str(port), "--", sys.executable, "-c",
                          printed])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.strip(), "http://127.0.0.1:%d" % port)
        finally:
            blocker.close()

    def test_version_is_the_package_version(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(palvora VERSION (\S+)", f.read()).group(1)
        result = run(["--version"])
        self.assertEqual((result.returncode, result.stdout), (0, "palvora-emulator %s\n" % version))

    def test_bad_exports_and_directories_are_refused_clearly(self):
        garbage = self.path("garbage.sqlite3")
        with open(garbage, "wb") as f:
            f.write(b"SQLite format 3\0" + b"x" * 100)
        cases = [
            (["--memory", "--import", garbage], "not a sound SQLite database"),
            (["--memory", "--import", self.path("missing")], "not a readable regular file"),
            (["--memory", "--replace"], "--replace goes with --import"),
            (["export", "--data", self.path("nothing-here"), self.path("out")],
             "holds no emulator data"),
            (["export", "--data", self.root], "needs --data DIR and the FILE"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                if args[0] != "export":
                    args = ["--port", "0", "--api-key", KEY] + args
                result = run(args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
        self.assertFalse(os.path.exists(self.path("out")))


def out_of_time(signum, frame):
    raise TimeoutError("the test ran out of time")


if __name__ == "__main__":
    EMULATOR, QUICKSTART = sys.argv[1], sys.argv[2]
    # Below ctest's limit, so that the test ends itself and stops what it started.
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(240)
    unittest.main(argv=sys.argv[:1], verbosity=2)
