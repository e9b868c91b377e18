#!/usr/bin/env python3
"""scripts/run.sh asks for the sudo password before anything is built or
installed, and leaves nothing running behind it.

    run_sudo_test.py <source folder>

On a copy of run.sh beside stand-ins for the two scripts it runs (they write
what they were asked into a log; the installer then fails, so that run.sh
stops before it would start a daemon), with stand-ins for sudo and id first
on PATH (id -u answers the uid of the case): run as a user, the first thing
run.sh does is `sudo -v`, and a refused sudo stops it before the packages
and the install; run as root it never calls sudo. Each run ends with nothing
of it left holding its output (the keeper of the sudo timestamp ends with
the script).
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def script(path, text):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def main(argv):
    if len(argv) != 2:
        print("usage: run_sudo_test.py <source folder>", file=sys.stderr)
        return 2
    source = argv[1]
    cases = [
        # name, uid id -u answers, sudo -v's status, the log, run.sh's status
        ("a user", "1000", 0, ["sudo -v", "install-deps", "install-local"], 3),
        ("a user whose sudo refuses", "1000", 1, ["sudo -v"], 1),
        ("root", "0", 0, ["install-deps", "install-local"], 3),
    ]
    for name, uid, sudo_status, expected, status in cases:
        scratch = tempfile.mkdtemp(prefix="marnow-run-sudo-")
        try:
            log = os.path.join(scratch, "log")
            scripts = os.path.join(scratch, "clone", "scripts")
            stand_ins = os.path.join(scratch, "bin")
            os.makedirs(scripts)
            os.mkdir(stand_ins)
            shutil.copy2(os.path.join(source, "scripts", "run.sh"), os.path.join(scripts, "run.sh"))
            script(os.path.join(scripts, "install-deps.sh"), "echo install-deps >>'%s'\n" % log)
            script(os.path.join(scripts, "install-local.sh"), "echo install-local >>'%s'\nexit 3\n" % log)
            script(os.path.join(stand_ins, "sudo"),
                   "case \"$*\" in -v) echo 'sudo -v' >>'%s'; exit %d ;; esac\n"
                   "echo \"sudo $*\" >>'%s'\n" % (log, sudo_status, log))
            script(os.path.join(stand_ins, "id"),
                   "if [ \"$1\" = -u ]; then echo %s; else exec /usr/bin/id \"$@\"; fi\n" % uid)
            env = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
            try:
                done = subprocess.run(["bash", os.path.join(scripts, "run.sh")], env=env, capture_output=True,
                                      text=True, timeout=30, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                raise AssertionError("%s: run.sh, or something it left running, still held its output after "
                                     "30 s" % name)
            lines = open(log).read().splitlines() if os.path.exists(log) else []
            check(lines == expected, "%s: asked %r, expected %r\n%s%s" % (name, lines, expected, done.stdout,
                                                                        done.stderr))
            check(done.returncode == status, "%s: status %d\n%s%s" % (name, done.returncode, done.stdout,
                                                                     done.stderr))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
