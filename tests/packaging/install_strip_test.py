#!/usr/bin/env python3
"""The programs scripts/install-local.sh installs are stripped, and their
debug information is kept where gdb finds it.

    install_strip_test.py <programs folder of a build> <source folder>

On copies of the build's programs: scripts/split-debug.sh (what install-local
runs on the programs it stages) leaves each program without debug sections
or symbol table, with a .gnu_debuglink naming <program>.debug whose CRC is
that file's, and the same file under .build-id/ by the program's build id;
then `install-local.sh --destdir D --programs P` installs programs without
debug sections or symbol table and leaves those in P as they were. The
stripped and the installed marnowctl still run. Status 77 (skipped, with the
reason) when the build has no debug information or binutils is missing.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

PROGRAMS = ["marnowd", "marnowctl", "marnow-exec", "marnow-keychain"]
SKIP = 77


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C")).stdout
    names = set()
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("[") and "]" in line:
            fields = line.split("]", 1)[1].split()
            if fields and not fields[0].isdigit():
                names.add(fields[0])
    return names


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], check=True, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C")).stdout
    for line in out.splitlines():
        if line.strip().startswith("Build ID:"):
            return line.split(":", 1)[1].strip()
    return None


def debuglink(path, scratch):
    dump = os.path.join(scratch, "debuglink")
    subprocess.run(["objcopy", "--dump-section", ".gnu_debuglink=" + dump, path, os.path.join(scratch, "ignored")],
                   check=True, capture_output=True)
    with open(dump, "rb") as f:
        data = f.read()
    name = data[:data.index(b"\0")].decode()
    (crc,) = struct.unpack("<I", data[-4:])
    return name, crc


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def assert_stripped(path):
    found = sections(path)
    check(not any(s.startswith(".debug_") for s in found), "%s still has debug sections: %s" % (path, sorted(found)))
    check(".symtab" not in found, "%s still has its symbol table" % path)


def assert_runs(marnowctl):
    result = subprocess.run([marnowctl, "help"], capture_output=True, text=True, timeout=30)
    check(result.returncode == 0 and "marnowctl" in result.stdout,
          "%s help: status %d\n%s%s" % (marnowctl, result.returncode, result.stdout, result.stderr))


def main(argv):
    if len(argv) != 3:
        print("usage: install_strip_test.py <programs folder> <source folder>", file=sys.stderr)
        return 2
    programs, source = argv[1], argv[2]
    for tool in ("objcopy", "readelf", "strip"):
        if shutil.which(tool) is None:
            skip(tool + " (binutils) is not installed")
    if not any(s.startswith(".debug_") for s in sections(os.path.join(programs, "marnowctl"))):
        skip("this build's programs carry no debug information to split")

    scratch = tempfile.mkdtemp(prefix="marnow-strip-")
    try:
        full = os.path.join(scratch, "full")
        stage = os.path.join(scratch, "stage")
        debug = os.path.join(scratch, "debug")
        os.mkdir(full)
        for name in PROGRAMS:
            shutil.copy2(os.path.join(programs, name), os.path.join(full, name))
        shutil.copytree(full, stage)
        before = {name: sha256(os.path.join(full, name)) for name in PROGRAMS}

        # What install-local does to the programs it staged.
        subprocess.run([os.path.join(source, "scripts", "split-debug.sh"), stage, debug], check=True)
        for name in PROGRAMS:
            program = os.path.join(stage, name)
            assert_stripped(program)
            link, crc = debuglink(program, scratch)
            check(link == name + ".debug", "%s links %r" % (name, link))
            debug_file = os.path.join(debug, link)
            with open(debug_file, "rb") as f:
                check(zlib.crc32(f.read()) == crc, "the CRC in %s's debug link is not that of %s" % (name, debug_file))
            check(".debug_line" in sections(debug_file), "%s holds no line table" % debug_file)
            identity = build_id(program)
            check(identity is not None and identity == build_id(os.path.join(full, name)),
                  "%s lost its build id" % name)
            by_id = os.path.join(debug, ".build-id", identity[:2], identity[2:] + ".debug")
            check(os.path.exists(by_id) and os.path.samefile(by_id, debug_file),
                  "%s is not found by its build id (%s)" % (name, by_id))
        assert_runs(os.path.join(stage, "marnowctl"))

        # Programs given with --programs are installed stripped, and the
        # folder they came from keeps them whole.
        root = os.path.join(scratch, "root")
        result = subprocess.run([os.path.join(source, "scripts", "install-local.sh"), "--destdir", root,
                                 "--programs", full], capture_output=True, text=True, timeout=120)
        check(result.returncode == 0, "install-local.sh: status %d\n%s%s"
              % (result.returncode, result.stdout, result.stderr))
        installed = os.path.join(root, "Applications", "Marnow.app", "Contents", "MacOS")
        for name in PROGRAMS:
            assert_stripped(os.path.join(installed, name))
            check(sha256(os.path.join(full, name)) == before[name], "install-local.sh changed its source " + name)
        assert_runs(os.path.join(installed, "marnowctl"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
