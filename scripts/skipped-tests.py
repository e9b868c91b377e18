#!/usr/bin/env python3
"""Counts the tests a ctest run skipped, by the reason each printed.

    skipped-tests.py RESULTS.xml

RESULTS.xml is the JUnit file of `ctest --output-junit`. A scenario skips with
status 77 after a line "SKIP: <reason>"; a GoogleTest case with GTEST_SKIP(),
whose message follows the line "<file>:<line>: Skipped". Prints the number of
skipped tests and the number of tests on the first line, then one line per
reason, the most frequent first, with its count and the first test that gave
it:

    3 1520
      2  needs root to mount a tmpfs  (e2e.calendar, ...)
      1  no systemd user manager here  (HelperUnit.Restart)

Prints "0 N" alone when nothing was skipped. Exits 2 when the file cannot be read.
"""

import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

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


def main(argv):
    if len(argv) != 2:
        print("usage: skipped-tests.py RESULTS.xml", file=sys.stderr)
        return 2
    try:
        suite = ElementTree.parse(argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print("skipped-tests: cannot read %s: %s" % (argv[1], error), file=sys.stderr)
        return 2
    reasons = collections.OrderedDict()
    total = 0
    cases = 0
    for case in suite.iter("testcase"):
        cases += 1
        if case.find("skipped") is None:
            continue
        total += 1
        out = case.find("system-out")
        reason = reason_of(out.text if out is not None and out.text else "")
        reasons.setdefault(reason, []).append(case.get("name", "?"))
    print(total, cases)
    for reason, names in sorted(reasons.items(), key=lambda item: -len(item[1])):
        first = names[0] + (", ..." if len(names) > 1 else "")
        print("  %4d  %s  (%s)" % (len(names), reason, first))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
