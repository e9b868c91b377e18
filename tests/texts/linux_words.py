#!/usr/bin/env python3
"""Keeps macOS places, programs and mechanisms out of the texts the programs
show: the control tool and its MCP server, the daemon, the helper and the
other programs, the desktop app (its C++ and its QML), the platform
library's messages and the model's texts.

    linux_words.py [--root DIR] [FOLDER...]

Reads every C++ source (.cpp, .hpp, .h) and every QML file (.qml, .js)
under the folders (relative to --root, the source tree by default; default
folders: cli, programs, MarnowPlatform, core, MarnowUI) and looks at its
string literals only: comments and #include lines are skipped, a raw string
counts, and literals written next to each other (which the compiler joins)
are read as one text, so a word split across two lines is still found. In
QML a string is in double or single quotes or backquotes, and literals
joined with "+" are read as one text. Prints one line per finding,

    <file>:<line>: "<word>" (<what this build does instead>): <the text>

and exits 1 when there is any, else 0 (2 for a folder that does not exist).

This build runs on Linux: the owner approves with 'marnowctl approve' at a
terminal, the helper is a systemd unit registered with 'sudo marnowctl helper
register', secrets live in a keychain file, programs are known by their
installation. Texts that name the files and keys the Linux layer keeps
(~/Library/..., login.keychain-db, launchd property lists, launchctl) are
not findings. ALLOWED lists the few literals that carry a word on purpose,
each with why.
"""

import os
import re
import sys

# (pattern, what the text should say instead)
WORDS = [
    (r"System Settings|System Preferences", "say what to do on this system (a command, a file)"),
    (r"Login Items", "the helper is a systemd unit: systemctl, or 'sudo marnowctl helper register'"),
    (r"Service Management|SMAppService", "a system service (a systemd unit, or the registry file without systemd)"),
    (r"Touch ID|LocalAuthentication", "the owner's own password, asked on their terminal"),
    (r"Authorization Services", "the helper's authority (an administrator's name and password)"),
    (r"Full Disk Access", "Linux has no such setting"),
    (r"\bKeychain\b", "the keychain file (marnow-keychain), in lower case"),
    (r"\bthis Mac\b|\byour Mac\b|\bthe Mac\b|\bmacOS\b", "this computer, this system"),
    (r"/opt/homebrew|\bHomebrew\b", "a Linux path (/usr/bin, /usr/local/bin)"),
    (r"\bosascript\b|\bAppleScript\b", "pkexec, or the command itself"),
    (r"Gatekeeper|notariz|Developer ID|code signature|\bcodesign\b",
     "what is checked: the installation (owner root, no write for others)"),
    (r"\bagent start\b", "daemon start"),
    (r"extended check", "the approval helper"),
]

# Literals that carry a word on purpose: (file, a pattern the whole literal
# matches, why).
ALLOWED = [
    ("core/safety/TrustedChecker.cpp", r"/opt/homebrew/bin/python3\.15|/opt/homebrew/",
     "the macOS interpreter paths the checker also knows, looked up among the Linux ones, never shown as advice"),
    ("core/absorption/ImporterRules.cpp", r"/opt/homebrew/bin",
     "a folder an imported launchd property list may name, used to classify it"),
    ("MarnowPlatform/safety/ScriptFile.cpp", r"/opt/homebrew/bin/git",
     "a git the script editor looks for, among the Linux ones"),
    ("core/safety/ScriptResolver.cpp", r"osascript|.*\(bash, sh, zsh, python, osascript, node, perl, ruby\).*",
     "an interpreter a job (often one imported from a Mac) may name; the resolver recognises it"),
    ("core/safety/ScriptResolver.hpp", r"osascript", "the same interpreter name"),
    ("core/store/ApprovalReview.cpp", r"osascript", "the same interpreter name, in the review of a job"),
]

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
QML_SUFFIXES = (".qml", ".js")
DEFAULT_FOLDERS = ["cli", "programs", "MarnowPlatform", "core", "MarnowUI"]
RAW_START = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
PREFIX = re.compile(r"(?:u8|u|U|L)$")


def literals(source):
    """(line, text) of each string literal, adjacent ones joined."""
    found = []
    i, n, line = 0, len(source), 1
    joined_to = None  # the index in `found` that a following literal joins
    line_start = True
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        if line_start and c == "#":
            # A preprocessor line: an #include names a file, not a text.
            end = i
            while True:
                end = source.find("\n", end)
                if end < 0 or source[end - 1] != "\\":
                    break
                end += 1
            end = n if end < 0 else end
            directive = source[i:end]
            if re.match(r"#\s*include\b", directive):
                line += directive.count("\n")
                i = end
                continue
            i += 1
            line_start = False
            continue
        line_start = False
        raw = RAW_START.match(source, i) if c in 'uULR' else None
        if raw and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            delimiter = raw.group(1)
            start = raw.end()
            end = source.find(")" + delimiter + '"', start)
            end = n if end < 0 else end
            text = source[start:end]
            if joined_to is not None:
                found[joined_to] = (found[joined_to][0], found[joined_to][1] + text)
            else:
                found.append((line, text))
                joined_to = len(found) - 1
            line += text.count("\n")
            i = end + len(delimiter) + 2
            continue
        if c == '"':
            j = i + 1
            while j < n and source[j] != '"' and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            text = source[i + 1:j]
            if joined_to is not None:
                found[joined_to] = (found[joined_to][0], found[joined_to][1] + text)
            else:
                found.append((line, text))
                joined_to = len(found) - 1
            i = j + 1
            continue
        if c == "'" and not (i > 0 and source[i - 1].isalnum() and not PREFIX.search(source[max(0, i - 2):i])):
            j = i + 1
            while j < n and source[j] != "'" and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            i = j + 1
            joined_to = None
            continue
        # Any other token ends a run of adjacent literals (a literal's
        # prefix letters are read with the literal itself).
        if not (PREFIX.match(c) and i + 1 < n and source[i + 1] in "\"R8"):
            joined_to = None
        i += 1
    return found


def qml_literals(source):
    """(line, text) of each string literal of QML or JavaScript, literals
    joined with "+" read as one."""
    found = []
    i, n, line = 0, len(source), 1
    joined_to = None  # the literal a following "+" and literal join
    after_plus = False
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        if c in "\"'`":
            j = i + 1
            while j < n and source[j] != c and (c == "`" or source[j] != "\n"):
                j += 2 if source[j] == "\\" else 1
            text = source[i + 1:j]
            if joined_to is not None and after_plus:
                found[joined_to] = (found[joined_to][0], found[joined_to][1] + text)
            else:
                found.append((line, text))
                joined_to = len(found) - 1
            line += text.count("\n")
            after_plus = False
            i = j + 1
            continue
        if c == "+" and joined_to is not None and not after_plus:
            after_plus = True
            i += 1
            continue
        joined_to = None
        after_plus = False
        i += 1
    return found


def allowed(path, text):
    return any(path == file and re.fullmatch(pattern, text, re.S) for file, pattern, _ in ALLOWED)


def findings_in(root, folders):
    out = []
    for folder in folders:
        base = os.path.join(root, folder)
        if not os.path.isdir(base):
            raise FileNotFoundError(base)
        for directory, subfolders, files in os.walk(base):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    read = literals
                elif name.endswith(QML_SUFFIXES):
                    read = qml_literals
                else:
                    continue
                full = os.path.join(directory, name)
                path = os.path.relpath(full, root)
                with open(full, encoding="utf-8", errors="replace") as f:
                    source = f.read()
                for line, text in read(source):
                    if allowed(path, text):
                        continue
                    for pattern, instead in WORDS:
                        match = re.search(pattern, text)
                        if match:
                            shown = text if len(text) <= 160 else text[:157] + "..."
                            out.append('%s:%d: "%s" (%s): %s' % (path, line, match.group(0), instead, shown))
    return out


def main(argv):
    arguments = argv[1:]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if len(arguments) >= 2 and arguments[0] == "--root":
        root = arguments[1]
        arguments = arguments[2:]
    folders = arguments or DEFAULT_FOLDERS
    try:
        findings = findings_in(os.path.abspath(root), folders)
    except FileNotFoundError as error:
        print("linux-words: no folder %s" % error, file=sys.stderr)
        return 2
    for finding in findings:
        print(finding)
    if findings:
        print("linux-words: %d text(s) name what this system does not have (%s); say what this build does"
              % (len(findings), ", ".join(folders)), file=sys.stderr)
        return 1
    print("linux-words: the texts of %s name nothing this system does not have" % ", ".join(folders))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
