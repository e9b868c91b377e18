#!/usr/bin/env python3
"""tests/texts/linux_words.py on a small tree written for the test: a word is
found in a string literal (also split across two adjacent literals, or in a
raw string), never in a comment, an #include or an identifier; the names the
Linux layer keeps pass; an allowed literal passes only as it stands. The
desktop app's C++ and QML are read by default: in QML a word is found in a
string of any quotes, also split across literals joined with "+", never in
a comment, an import or a property name.

    linux_words_test.py
"""

import os
import re
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linux_words.py")

FILES = {
    "cli/Help.cpp": '''#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
// Opens System Settings > Login Items on a Mac.
/* Touch ID stands in for the password there. */
const char* kOpen = "approve it in System "
                    "Settings";
const char* kKeys[] = {"envKeychain", "fullDiskAccess", "~/Library/Keychains/login.keychain-db"};
const long kMany = 1'000'000;
const char kQuote = '"';
int TouchIdentity = 0;
const char* kRaw = R"(Manage macOS jobs)";
const char* kKept = "launchd property lists in ~/Library/LaunchAgents; launchctl bootout";
''',
    "programs/tool/main.cpp": '''int main() {
    say("value read from the Keychain item ACCOUNT");
    say("the network at agent start");
}
''',
    "core/safety/TrustedChecker.cpp": '''const char* kPython[] = {"/opt/homebrew/bin/python3.15", "/usr/bin/python3"};
const char* kAdvice = "install python from /opt/homebrew/bin";
''',
    "core/other/Other.hpp": '''// No finding here: "Touch ID" is in a comment.
''',
    "docs/notes.cpp": '''const char* kNotScanned = "Login Items";
''',
    "MarnowUI/model/Texts.cpp": '''const std::string kBanner = "Marnow needs Full Disk Access";
''',
    "MarnowUI/qml/View.qml": '''import QtQuick
// Opens System Settings on a Mac.
Item {
    property bool fullDiskAccessMissing: false
    property string title: "Open Full Disk " +
        "Access"
    property string other: 'Use Touch ID'
    property string shown: `on this Mac`
    /* Login Items */
    property string kept: "~/Library/LaunchAgents/" + name
}
''',
}

EXPECTED = {
    ("cli/Help.cpp", 4, "System Settings"),
    ("cli/Help.cpp", 10, "macOS"),
    ("programs/tool/main.cpp", 2, "Keychain"),
    ("programs/tool/main.cpp", 3, "agent start"),
    ("core/safety/TrustedChecker.cpp", 2, "/opt/homebrew"),
}

# The default folders of the check, the app among them.
EXPECTED_APP = {
    ("MarnowUI/model/Texts.cpp", 1, "Full Disk Access"),
    ("MarnowUI/qml/View.qml", 5, "Full Disk Access"),
    ("MarnowUI/qml/View.qml", 7, "Touch ID"),
    ("MarnowUI/qml/View.qml", 8, "this Mac"),
}

FINDING = re.compile(r'^([^:]+):(\d+): "([^"]+)" ')


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for path, text in FILES.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root, "cli", "programs", "core"],
                              capture_output=True, text=True, timeout=60)
        found = set()
        for line in done.stdout.splitlines():
            match = FINDING.match(line)
            if match:
                found.add((match.group(1), int(match.group(2)), match.group(3)))
        if found != EXPECTED:
            failures.append("findings differ:\n  missing %s\n  unexpected %s\n%s"
                            % (sorted(EXPECTED - found), sorted(found - EXPECTED), done.stdout))
        if done.returncode != 1:
            failures.append("exit %d with findings, not 1" % done.returncode)

        for path in ("MarnowPlatform",):
            os.makedirs(os.path.join(root, path), exist_ok=True)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True,
                              timeout=60)
        found = set()
        for line in done.stdout.splitlines():
            match = FINDING.match(line)
            if match:
                found.add((match.group(1), int(match.group(2)), match.group(3)))
        wanted = EXPECTED | EXPECTED_APP
        if found != wanted:
            failures.append("default folders: findings differ:\n  missing %s\n  unexpected %s\n%s"
                            % (sorted(wanted - found), sorted(found - wanted), done.stdout))

        done = subprocess.run([sys.executable, CHECK, "--root", root, "core/other"], capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0 or done.stdout.count("\n") != 1:
            failures.append("a clean folder: exit %d, %r" % (done.returncode, done.stdout))
        done = subprocess.run([sys.executable, CHECK, "--root", root, "nowhere"], capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 2:
            failures.append("a missing folder: exit %d, not 2" % done.returncode)

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
