#!/usr/bin/env python3
"""scripts/install-local.sh run again leaves every file that did not change
in place, replaces a changed one, and says which is which (a first install
replaces nothing).

    install_again_test.py <programs folder of a build> <source folder>

The helper accepts a daemon, app or control tool only while the program it
runs is still the file at its path, so an install that renames identical
copies over the programs stops every root job until the programs are
restarted. On copies of the build's programs, installed with --destdir
(and --root-owned when run as root, which also installs marnow-helper and
the root part): a second install and one that only pins a ledger key keep
every installed file (same inode, same bytes) and say that nothing needs a
restart; after one program changed, a third install replaces that program
alone.
"""

import os
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ["marnowd", "marnowctl", "marnow-exec", "marnow-keychain"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def installed_files(root):
    """Every regular file under `root`, by path relative to it, with its
    device and inode."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if os.path.isfile(path) and not os.path.islink(path):
                found[os.path.relpath(path, root)] = (info.st_dev, info.st_ino)
    return found


def install(source, root, programs, *extra):
    argv = [os.path.join(source, "scripts", "install-local.sh"), "--destdir", root, "--programs", programs]
    argv += list(extra)
    if os.geteuid() == 0:
        argv.append("--root-owned")
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    check(done.returncode == 0, "install-local.sh %s: status %d\n%s%s"
          % (" ".join(extra), done.returncode, done.stdout, done.stderr))
    return done.stdout


def main(argv):
    if len(argv) != 3:
        print("usage: install_again_test.py <programs folder> <source folder>", file=sys.stderr)
        return 2
    programs, source = argv[1], argv[2]
    names = PROGRAMS + (["marnow-helper"] if os.geteuid() == 0 else [])
    scratch = tempfile.mkdtemp(prefix="marnow-install-again-")
    try:
        # The programs in a bundle's Contents folder, as in the build tree,
        # so that the bundle's other files are installed too.
        contents = os.path.join(scratch, "Contents")
        built = os.path.join(contents, "MacOS")
        os.makedirs(built)
        for name in names:
            shutil.copy2(os.path.join(programs, name), os.path.join(built, name))
        for name in ("Info.plist", "Resources", "Library"):
            original = os.path.join(programs, "..", name)
            if os.path.isdir(original):
                shutil.copytree(original, os.path.join(contents, name))
            elif os.path.isfile(original):
                shutil.copy2(original, os.path.join(contents, name))
        root = os.path.join(scratch, "root")
        bundle = os.path.join(root, "Applications", "Marnow.app", "Contents", "MacOS")

        out = install(source, root, built)
        first = installed_files(root)
        for name in names:
            check(os.path.join("Applications", "Marnow.app", "Contents", "MacOS", name) in first,
                  "%s is installed: %r" % (name, sorted(first)))
        # Nothing stood there: every file is new, none replaced, no program to restart.
        check(": installed %d new file(s)\n" % len(first) in out and "replaced" not in out,
              "a first install says what it installed:\n%s" % out)
        check("nothing was installed here before, so nothing that runs needs a restart" in out,
              "a first install says so:\n%s" % out)

        for run, extra in (("again", ()), ("a pin", ("--replace-pin", "a" * 64))):
            out = install(source, root, built, *extra)
            now = installed_files(root)
            moved = sorted(path for path in first if now.get(path) != first[path])
            check(not moved, "run %s replaced what did not change: %r\n%s" % (run, moved, out))
            check("no program was replaced, so nothing that runs needs a restart" in out,
                  "run %s says so:\n%s" % (run, out))
            first = now  # the pin is new after the second run

        # One program changed (other bytes: a byte added at its end would be
        # stripped off again): only that one is replaced.
        shutil.copy2(os.path.join(built, "marnow-exec"), os.path.join(built, "marnow-keychain"))
        out = install(source, root, built)
        now = installed_files(root)
        moved = sorted(path for path in first if now.get(path) != first[path])
        check(moved == [os.path.join("Applications", "Marnow.app", "Contents", "MacOS", "marnow-keychain")],
              "a changed program replaces itself alone: %r\n%s" % (moved, out))
        check("replaced 1 file(s)" in out and "replaced the programs marnow-keychain\n" in out,
              "the install says what it replaced:\n%s" % out)
        check(os.path.isfile(os.path.join(bundle, "marnow-keychain")), "the changed program is installed")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
