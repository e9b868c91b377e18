#!/usr/bin/env python3
"""A leg run while the machine changes its accounts beside it.

    account_churn.py <command ...>

Runs the command (a leg of the README's road, a scenario of the harness)
while, outside the command's mount namespaces, a user is added with useradd
and removed with userdel again and again, as an administrator or another
job on a shared machine would: each replaces /etc/passwd, /etc/group and
/etc/shadow by a rename. The command must pass all the same (its private
/etc is its own: private_etc.py). Fails when the accounts did not change at
least three times while the command ran (the leg then proves nothing), and
when an account the command made for itself shows in the machine's own
files afterwards (a leg whose private files were dissolved writes its users
into the real ones).

The user (named mnchurn<pid>, no home) is removed afterwards whatever
happens: the churn runs in a child that removes it when it is told to stop
or when this process dies; one left by a run killed outright is removed by
the next run. Status 77 (with the reason) without root or useradd.
"""

import ctypes
import grp
import os
import pwd
import signal
import subprocess
import sys
import time

SKIP = 77
PREFIX = "mnchurn"
PR_SET_PDEATHSIG = 1
# How long one user lives, and how long the machine stays without it.
PERIOD = 0.3


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def quiet(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def remove(name):
    """Removes the user and its group; true when neither is left."""
    for _ in range(50):
        if exists(name):
            quiet(["userdel", "-f", name])
        if quiet(["getent", "group", name]) == 0:
            quiet(["groupdel", name])
        if not exists(name) and quiet(["getent", "group", name]) != 0:
            return True
        time.sleep(0.1)  # another tool holds the account files' lock
    return False


def sweep():
    """Users left by runs that were killed outright (their process is gone)."""
    for entry in pwd.getpwall():
        rest = entry.pw_name[len(PREFIX):]
        if entry.pw_name.startswith(PREFIX) and rest.isdigit() and not os.path.exists("/proc/" + rest):
            remove(entry.pw_name)


def accounts():
    return {"user " + p.pw_name for p in pwd.getpwall()} | {"group " + g.gr_name for g in grp.getgrall()}


def churn(name, counter):
    """The child: adds and removes `name` until told to stop (SIGTERM, or the
    parent's death), then removes it. Writes a byte to `counter` for each
    change of the machine's accounts."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    # Blocked by the parent until the handlers above were in place.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
    try:
        while not stopping and os.getppid() != 1:
            if quiet(["useradd", "-M", "-s", "/usr/sbin/nologin", "-c", "Marnow account churn", name]) == 0:
                os.write(counter, b"+")
            time.sleep(PERIOD)
            if quiet(["userdel", "-f", name]) == 0:
                os.write(counter, b"-")
            time.sleep(PERIOD)
    finally:
        ok = remove(name)
        os._exit(0 if ok else 1)


def main(argv):
    if not argv:
        print("usage: account_churn.py <command ...>", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        skip("changing the machine's accounts needs root")
    for tool in ("useradd", "userdel", "groupdel", "getent"):
        if subprocess.run(["sh", "-c", "command -v " + tool], stdout=subprocess.DEVNULL).returncode != 0:
            skip(tool + " is not installed")
    sweep()
    before = accounts()
    name = PREFIX + str(os.getpid())
    reader, writer = os.pipe2(os.O_CLOEXEC)
    # A stop that comes before the child's handlers waits for them.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    child = os.fork()
    if child == 0:
        os.close(reader)
        churn(name, writer)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
    os.close(writer)
    os.set_blocking(reader, False)
    changes = 0
    status = 1
    try:
        done = subprocess.run(argv)
        status = done.returncode
    finally:
        try:
            changes = len(os.read(reader, 1 << 20))
        except BlockingIOError:
            changes = 0
        os.kill(child, signal.SIGTERM)
        _, child_status = os.waitpid(child, 0)
        os.close(reader)
        if exists(name) and not remove(name):
            print("account_churn: the user %s could not be removed: remove it with userdel %s" % (name, name),
                  flush=True)
            status = status or 1
        elif os.waitstatus_to_exitcode(child_status) != 0:
            print("account_churn: the churn ended with status %d" % os.waitstatus_to_exitcode(child_status),
                  flush=True)
    print("account_churn: the machine's accounts changed %d times while the command ran" % changes, flush=True)
    leaked = sorted(accounts() - before - {"user " + name, "group " + name})
    if leaked:
        print("account_churn: the command left accounts in the machine's own files (its private ones were not "
              "its own): %s" % ", ".join(leaked), flush=True)
        return 1
    if status == 0 and changes < 3:
        print("account_churn: too few changes to prove anything", flush=True)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
