#!/usr/bin/env python3
"""Counts the tests ctest runs skipped, by the reason each printed.

    skipped-tests.py NAME=RESULTS.xml...
    skipped-tests.py --unexpected NAME=RESULTS.xml...

Each RESULTS.xml is the JUnit file of one `ctest --output-junit` run, NAME
what the report calls that run. A scenario skips with status 77 after a line
"SKIP: <reason>"; a GoogleTest case with GTEST_SKIP(), whose message follows
the line "<file>:<line>: Skipped". Prints how many tests each run skipped,
then one line per reason, the most frequent first: the count in each run and
the first test that gave it.

    test.sh: skipped 3 of 1520 tests (g++) and 1 of 900 (sanitizers), by reason:
       g++ sanitizers
         2          -  needs root to mount a tmpfs  (e2e.calendar, ...)
         1          1  no systemd user manager here  (HelperUnit.Restart)

A run whose file is missing or empty is left out. Exit status 0 when some
test was skipped, 1 when none was (one line says so), 2 when a file cannot be
read or the arguments are wrong.

With --unexpected (test.sh as root, as CI runs it, where every test can run)
it prints nothing but the tests skipped for a reason outside EXPECTED_SKIPS,
one line each with its run and reason, and exits 3 when there is any, 0 when
there is none (2 as above). A reason is expected when it begins with one of
the texts of that list.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

# Why a test may skip even as root: what the machine itself is, not what the
# test run lacks. Each is a reason a test prints, as it begins.
EXPECTED_SKIPS = [
    # A machine (or container) whose service manager is not systemd has no
    # user manager that could run the scheduler's unit.
    "systemd is not the service manager here",
    # Under AddressSanitizer the heap is the sanitizer's, so a test that
    # measures what glibc's allocator hands out has nothing to measure.
    "the sanitizer's allocator keeps the heap",
]

SKIP_LINE = re.compile(r"^SKIP:\s*(.*\S)\s*$")
GTEST_SKIPPED = re.compile(r"^.*:\d+: Skipped\s*$")
GTEST_END = re.compile(r"^\[  SKIPPED \]")


def reason_of(output):
    lines = output.splitlines()
    for line in reversed(lines):
        match = SKIP_LINE.match(line)
        if match:
            return match.group(1)
    for index, line in enumerate(lines):
        if GTEST_SKIPPED.match(line):
            message = []
            for rest in lines[index + 1:]:
                if GTEST_END.match(rest):
                    break
                if rest.strip():
                    message.append(rest.strip())
            return " ".join(message) or "(no reason given)"
    return "(no reason printed)"


def read_run(path):
    """(number of tests, {reason: [names of the tests it skipped]})"""
    suite = ElementTree.parse(path).getroot()
    reasons = {}
    cases = 0
    for case in suite.iter("testcase"):
        cases += 1
        if case.find("skipped") is None:
            continue
        out = case.find("system-out")
        reason = reason_of(out.text if out is not None and out.text else "")
        reasons.setdefault(reason, []).append(case.get("name", "?"))
    return cases, reasons


def expected(reason):
    return any(reason.startswith(text) for text in EXPECTED_SKIPS)


def main(argv):
    arguments = argv[1:]
    unexpected_only = bool(arguments) and arguments[0] == "--unexpected"
    if unexpected_only:
        arguments = arguments[1:]
    runs = []
    for argument in arguments:
        name, separator, path = argument.partition("=")
        if not separator or not name or not path:
            print("usage: skipped-tests.py [--unexpected] NAME=RESULTS.xml...", file=sys.stderr)
            return 2
        try:
            with open(path, "rb") as f:
                if not f.read(1):
                    continue
        except FileNotFoundError:
            continue
        except OSError as error:
            print("skipped-tests: cannot read %s: %s" % (path, error), file=sys.stderr)
            return 2
        try:
            runs.append((name,) + read_run(path))
        except ElementTree.ParseError as error:
            print("skipped-tests: cannot read %s: %s" % (path, error), file=sys.stderr)
            return 2
    if not runs:
        print("usage: skipped-tests.py [--unexpected] NAME=RESULTS.xml... (no results to read)", file=sys.stderr)
        return 2

    if unexpected_only:
        lines = []
        for name, _, reasons in runs:
            for reason, tests in reasons.items():
                if not expected(reason):
                    lines += ["  %s (%s): %s" % (test, name, reason) for test in tests]
        if not lines:
            return 0
        print("test.sh: %d test(s) skipped for a reason this machine should not have when run as root "
              "(only these may skip: %s):" % (len(lines), "; ".join(EXPECTED_SKIPS)))
        print("\n".join(lines))
        return 3

    counts = ["%d of %d" % (sum(len(n) for n in reasons.values()), cases) for _, cases, reasons in runs]
    if all(not reasons for _, _, reasons in runs):
        print("test.sh: no test was skipped (%s)" % ", ".join(
            "%d tests, %s" % (cases, name) for name, cases, _ in runs))
        return 1
    phrases = ["%s tests (%s)" % (counts[0], runs[0][0])]
    phrases += ["%s (%s)" % (count, run[0]) for count, run in zip(counts[1:], runs[1:])]
    text = phrases[0] if len(phrases) == 1 else ", ".join(phrases[:-1]) + " and " + phrases[-1]
    print("test.sh: skipped %s, by reason:" % text)

    order = []
    for _, _, reasons in runs:
        for reason in reasons:
            if reason not in order:
                order.append(reason)
    order.sort(key=lambda reason: -max(len(r.get(reason, [])) for _, _, r in runs))
    widths = [max(len(name), 4) for name, _, _ in runs]
    print("  " + " ".join(name.rjust(width) for (name, _, _), width in zip(runs, widths)))
    for reason in order:
        cells = []
        first = None
        for (_, _, reasons), width in zip(runs, widths):
            names = reasons.get(reason, [])
            cells.append((str(len(names)) if names else "-").rjust(width))
            if first is None and names:
                first = names[0] + (", ..." if len(names) > 1 else "")
        print("  %s  %s  (%s)" % (" ".join(cells), reason, first))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
