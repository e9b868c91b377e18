#!/usr/bin/env python3
"""scripts/skipped-tests.py on JUnit files shaped as ctest writes them: the
report counts skips by reason, and --unexpected (what test.sh runs as root)
fails on a skip whose reason is not one the machine itself gives, naming the
test, and passes when every skip is expected or none happened.

    skipped_tests_test.py <source folder>
"""

import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

SYSTEMD = ("systemd is not the service manager here (/run/systemd/system is absent), so no user manager can "
           "run the scheduler's unit")


def case(name, skipped=None, gtest=False):
    if skipped is None:
        return '<testcase name="%s" classname="%s" time="0.1" status="run"><system-out>ok\n</system-out>' \
               '</testcase>' % (name, name)
    if gtest:
        out = ("Running main() from gtest_main.cc\n[ RUN      ] %s\n/src/x.cpp:12: Skipped\n%s\n\n"
               "[  SKIPPED ] %s (0 ms)\n" % (name, skipped, name))
    elif skipped:
        out = "starting\nSKIP: %s\n" % skipped
    else:
        out = ""
    return ('<testcase name="%s" classname="%s" time="0.1" status="notrun"><skipped message="Skipped"/>'
            '<system-out>%s</system-out></testcase>' % (name, name, escape(out)))


def junit(cases):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" tests="%d" failures="0" skipped="0">'
            '%s</testsuite>\n' % (len(cases), "".join(cases)))


def main(argv):
    script = os.path.join(argv[1], "scripts", "skipped-tests.py")
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        def run(arguments, runs):
            files = []
            for name, cases in runs:
                path = os.path.join(folder, name + ".xml")
                with open(path, "w") as f:
                    f.write(junit(cases))
                files.append("%s=%s" % (name, path))
            return subprocess.run([sys.executable, script] + arguments + files, capture_output=True,
                                  text=True, timeout=60)

        # (what, runs, status of the report, status with --unexpected, lines --unexpected must print)
        cases = [
            ("no skip", [("g++", [case("a"), case("b")])], 1, 0, []),
            ("only the expected skip", [("g++", [case("a"), case("e2e.agent-unit-keeps-jobs", SYSTEMD)])],
             0, 0, []),
            ("a skip for want of root beside the expected one",
             [("g++", [case("e2e.agent-unit-keeps-jobs", SYSTEMD), case("e2e.calendar", "needs root to mount a tmpfs")]),
              ("sanitizers", [case("Store.Owners", "needs root to chown fixtures to another user", gtest=True)])],
             0, 3, ["  e2e.calendar (g++): needs root to mount a tmpfs",
                    "  Store.Owners (sanitizers): needs root to chown fixtures to another user"]),
            ("a skip that gives no reason", [("g++", [case("e2e.quiet", "")])], 0, 3,
             ["  e2e.quiet (g++): (no reason printed)"]),
            ("a reason that only mentions systemd further on",
             [("g++", [case("e2e.unit", "no user manager of its own could be started: systemd is not the service "
                                        "manager here")])],
             0, 3, ["  e2e.unit (g++): no user manager of its own could be started: systemd is not the service "
                    "manager here"]),
        ]
        for what, runs, report, strict, lines in cases:
            done = run([], runs)
            if done.returncode != report:
                failures.append("%s: the report exits %d, not %d: %s%s" % (what, done.returncode, report,
                                                                           done.stdout, done.stderr))
            done = run(["--unexpected"], runs)
            if done.returncode != strict:
                failures.append("%s: --unexpected exits %d, not %d: %s%s" % (what, done.returncode, strict,
                                                                              done.stdout, done.stderr))
            printed = done.stdout.splitlines()
            if lines:
                if printed[1:] != lines or "only these may skip: systemd is not the service manager here" \
                        not in printed[0]:
                    failures.append("%s: --unexpected printed %r" % (what, done.stdout))
            elif done.stdout:
                failures.append("%s: --unexpected printed %r for expected skips" % (what, done.stdout))
        done = run(["--unexpected"], [])
        if done.returncode != 2:
            failures.append("no results: --unexpected exits %d, not 2" % done.returncode)

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
