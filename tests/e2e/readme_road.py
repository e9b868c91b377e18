#!/usr/bin/env python3
"""The README's road, end to end, on the installed layout.

    readme_road.py <installed programs folder> <leg>
    readme_road.py --list

The programs folder holds marnowd, marnowctl, marnow-exec and marnow-keychain
as scripts/install-local.sh builds them (trusting /Applications/Marnow.app/
Contents/MacOS). Each leg is one CTest test and runs on a machine of its own:

  - a private mount namespace and a private network namespace (no network
    at all: the machine without internet), re-entered once;
  - a fresh root file system view: a tmpfs with the real top-level folders
    bound into it, fresh tmpfs folders for /Applications, /Library,
    /usr/local, /home, /root and /tmp, a private copy of the whole of /etc
    (a tmpfs: private_etc.py), then chroot into it. Nothing the
    leg does reaches the real machine, and everything ends with the
    namespace;
  - scripts/install-local.sh --programs <folder> run as root, which writes
    the programs, the /usr/local/bin links and the PAM service where a user's
    install puts them;
  - throwaway users with unique names and unused ids and a password each,
    added to the private password files only (root gets a password there
    when the leg needs one).

Every command after the install is one a user types: marnowd started as the
README says (in the background with its log), marnowctl and nothing else
(never the test tool marnowctl-e2e). Commands that ask for the owner's
password run on a pseudo terminal that is the command's controlling
terminal; the driver below types the answers and the password, which is the
only thing standing in for a person. Status 77 means skipped, with the
reason (no root, no namespaces, no pseudo terminals).
"""

import fcntl
import grp
import json
import os
import pwd
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_etc  # noqa: E402

SKIP = 77
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALL = os.path.join(SOURCE, "scripts", "install-local.sh")
BUNDLE = "/Applications/Marnow.app/Contents/MacOS"
SUPPORT = "Library/Application Support/com.tandry.quillon"
LOGS = "Library/Logs/com.tandry.quillon"
PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
# What the pseudo terminal driver waits for before it types a password.
ECHO_OFF = object()


class Skip(Exception):
    pass


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_until(predicate, timeout, what, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# ---- the private machine ----

def enter_namespaces(argv):
    """Re-runs this program in private mount and network namespaces (once)."""
    if os.environ.get("MARNOW_ROAD_INSIDE") == "1":
        return
    if os.geteuid() != 0:
        skip("the road installs into /Applications, /Library and /usr/local of a private mount namespace, "
             "which needs root")
    unshare = shutil.which("unshare")
    if unshare is None:
        skip("unshare (util-linux) is not installed")
    for tool in ("openssl", "bash"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    command = [unshare, "--mount", "--net", "--propagation", "private"]
    probe = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        skip("no private mount and network namespaces here: " + probe.stderr.strip())
    # The private root is built under this folder, on a tmpfs that ends with
    # the namespace; the empty folder itself is removed here afterwards.
    outside = tempfile.mkdtemp(prefix="marnow-road-")
    try:
        env = dict(os.environ, MARNOW_ROAD_INSIDE="1", MARNOW_ROAD_DIR=outside)
        result = subprocess.run(command + [sys.executable] + argv, env=env)
    finally:
        shutil.rmtree(outside, ignore_errors=True)
    sys.exit(result.returncode)


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def free_ids(count):
    """Ids unused by any user or group of the real machine."""
    used = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    found = []
    candidate = 61000 + (os.getpid() % 2000) * 2
    while len(found) < count:
        if candidate not in used:
            found.append(candidate)
        candidate += 1
    return found


class User:
    def __init__(self, name, uid, gid, home, password):
        self.name, self.uid, self.gid, self.home, self.password = name, uid, gid, home, password

    @property
    def support(self):
        return os.path.join(self.home, SUPPORT)

    def env(self):
        return {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "PATH": PATH,
                "LANG": "C.UTF-8", "TERM": "xterm", "SHELL": "/bin/bash"}


class Machine:
    """A fresh machine: a private root with Marnow installed, and users."""

    def __init__(self, programs, install=True):
        for name in ("marnowd", "marnowctl", "marnow-exec", "marnow-keychain"):
            if install and not os.access(os.path.join(programs, name), os.X_OK):
                skip("%s is not built in %s" % (name, programs))
        self.programs = programs
        self.outside = os.environ["MARNOW_ROAD_DIR"]
        # Nothing of the private machine (the copies of the password files
        # among it) is ever written to the real disk.
        mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", self.outside)
        self.root = os.path.join(self.outside, "root")
        os.mkdir(self.root, 0o755)
        self.daemons = []
        self.users = {}
        self._ids = iter(free_ids(8))
        self._build_root()
        if install:
            self._install()

    def _build_root(self):
        root = self.root
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", root)
        fresh = {"Applications": "0755", "Library": "0755", "home": "0755", "root": "0700", "tmp": "1777"}
        # A checkout under /tmp (CI clones into one) must stay visible.
        if os.path.realpath(SOURCE).startswith("/tmp/"):
            del fresh["tmp"]
        for name in sorted(os.listdir("/")):
            source = "/" + name
            target = os.path.join(root, name)
            if name in fresh:
                continue
            if os.path.islink(source):
                os.symlink(os.readlink(source), target)
            elif name == "etc":
                # A private copy of the whole of /etc (its password files and
                # PAM services among it), never the real one bound: no account
                # change on the machine can take it away (private_etc.py).
                os.mkdir(target)
                private_etc.private_etc(target, source)
            elif os.path.isdir(source):
                os.mkdir(target)
                mount("--rbind", source, target)
        for name, mode in fresh.items():
            target = os.path.join(root, name)
            os.mkdir(target)
            mount("-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", target)
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", os.path.join(root, "usr", "local"))
        os.chroot(root)
        os.chdir("/")

    def _install(self):
        # Marnow on it, as the README's 'bash scripts/run.sh' installs it.
        done = subprocess.run(["bash", INSTALL, "--programs", self.programs], capture_output=True, text=True,
                              timeout=120)
        check(done.returncode == 0, "install-local.sh failed:\n%s%s" % (done.stdout, done.stderr))
        check("no ledger key pin written" in done.stdout, "no pin is written unasked: %s" % done.stdout)
        for name in ("marnowd", "marnowctl", "marnow-keychain"):
            check(os.path.realpath("/usr/local/bin/" + name) == BUNDLE + "/" + name, name + " is on PATH")
        check(os.path.isfile("/etc/pam.d/marnowctl"), "the PAM service is installed")

    @staticmethod
    def _hash(password):
        return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", capture_output=True,
                              text=True, check=True).stdout.strip()

    def add_user(self, role):
        """A fresh ordinary user with a home and a password (private files only)."""
        uid = next(self._ids)
        name = "mr%d%s" % (os.getpid() % 100000, role)
        home = "/home/" + name
        password = "pw-%s-%d" % (role, uid)
        with open("/etc/passwd", "a") as f:
            f.write("%s:x:%d:%d:Marnow road %s:%s:/bin/bash\n" % (name, uid, uid, role, home))
        with open("/etc/group", "a") as f:
            f.write("%s:x:%d:\n" % (name, uid))
        with open("/etc/shadow", "a") as f:
            f.write("%s:%s:19000:0:99999:7:::\n" % (name, self._hash(password)))
        os.mkdir(home, 0o700)
        os.chown(home, uid, uid)
        user = User(name, uid, uid, home, password)
        self.users[name] = user
        return user

    def root_user(self):
        """root, with a password set in the private shadow file."""
        password = "pw-root-%d" % os.getpid()
        lines = read("/etc/shadow").splitlines()
        lines = [("root:%s:19000:0:99999:7:::" % self._hash(password)) if l.startswith("root:") else l
                 for l in lines]
        with open("/etc/shadow", "w") as f:
            f.write("\n".join(lines) + "\n")
        return User("root", 0, 0, "/root", password)

    def close(self):
        # Everything started here lives in this mount namespace: end it all.
        me = os.getpid()
        mine = os.readlink("/proc/self/ns/mnt")
        for _ in range(3):
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == me:
                    continue
                try:
                    if os.readlink("/proc/%s/ns/mnt" % entry) == mine:
                        os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        # The mounts go with the namespace.


# ---- what a user types ----

def run(user, argv, timeout=30, env=None):
    """A command as `user`, without a terminal; (status, stdout, stderr)."""
    done = subprocess.run(argv, env=env or user.env(), cwd=user.home, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, user=user.uid, group=user.gid,
                          extra_groups=[])
    return done.returncode, done.stdout, done.stderr


def ctl(user, *args, timeout=30):
    return run(user, ["marnowctl"] + list(args), timeout=timeout)


def ctl_json(user, *args):
    status, out, err = ctl(user, "--json", *args)
    check(status == 0, "marnowctl %s: exit %d\n%s%s" % (" ".join(args), status, out, err))
    parsed = json.loads(out.strip().splitlines()[-1])
    return parsed["result"] if isinstance(parsed, dict) and "result" in parsed else parsed


def on_terminal(user, argv, answers, timeout=60):
    """Runs argv as `user` with a pseudo terminal as its controlling terminal
    and standard input, output and error. `answers` are (trigger, text)
    pairs, typed in order: trigger is a text the program shows, or ECHO_OFF
    (a password prompt). Returns (status, everything shown)."""
    master, slave = os.openpty()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(master)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            if slave > 2:
                os.close(slave)
            os.setgroups([])
            os.setgid(user.gid)
            os.setuid(user.uid)
            os.chdir(user.home)
            env = user.env()
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    os.close(slave)
    shown = b""
    looked = 0
    pending = list(answers)
    deadline = time.monotonic() + timeout
    while True:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(master)
            raise AssertionError("%s did not finish; shown:\n%s" % (" ".join(argv), shown.decode(errors="replace")))
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            if not data:
                break
            shown += data
        if pending:
            trigger, text = pending[0]
            if trigger is ECHO_OFF:
                due = not termios.tcgetattr(master)[3] & termios.ECHO
            else:
                at = shown.find(trigger.encode(), looked)
                due = at >= 0
                if due:
                    looked = at + len(trigger)
            if due:
                os.write(master, text.encode())
                pending.pop(0)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    text = shown.decode(errors="replace").replace("\r\n", "\n")
    if pending:
        raise AssertionError("%s ended before it asked for %r:\n%s" % (" ".join(argv), pending[0][0], text))
    return os.waitstatus_to_exitcode(status), text


def password(user):
    return [(ECHO_OFF, user.password + "\n")]


def owner(user, *args, answers=None, expect=0):
    """A marnowctl command that asks for the owner's password, typed on its terminal."""
    status, shown = on_terminal(user, ["marnowctl"] + list(args), answers if answers is not None else password(user))
    check(status == expect, "marnowctl %s: exit %d, expected %d:\n%s" % (" ".join(args), status, expect, shown))
    return shown


def start_daemon(machine, user, settings=None):
    """marnowd as the README starts it in the background, with its log."""
    if settings is not None:
        os.makedirs(user.support, exist_ok=True)
        with open(os.path.join(user.support, "settings.json"), "w") as f:
            json.dump(settings, f)
        for folder in (os.path.join(user.home, "Library"), os.path.join(user.home, "Library", "Application Support"),
                       user.support):
            os.chown(folder, user.uid, user.gid)
            os.chmod(folder, 0o700)
        os.chown(os.path.join(user.support, "settings.json"), user.uid, user.gid)
    log = os.path.join(user.home, "marnowd.log")
    before = len(read(log))
    status, out, err = run(user, ["bash", "-c", "nohup marnowd >>~/marnowd.log 2>&1 & echo $!"])
    check(status == 0, "starting marnowd: %s %s" % (out, err))
    pid = int(out.strip())

    def started():
        text = read(log)
        if "daemon.start.failed" in text:
            raise AssertionError("marnowd did not start:\n" + text)
        return text.count("daemon.started") > daemon_starts.get(user.name, 0)
    wait_until(started, 20, "daemon.started in " + log)
    # A fresh start on this platform is quiet: no error or fault on the way
    # (no launchd folders, no launchctl, no privileged helper are usual here).
    startup = read(log)[before:]
    startup = startup[:startup.index("daemon.started")]
    noisy = [line for line in startup.splitlines() if re.search(r" (error|fault) ", line)]
    check(not noisy, "marnowd starts without errors:\n" + "\n".join(noisy))
    daemon_starts[user.name] = daemon_starts.get(user.name, 0) + 1
    machine.daemons.append((user, pid))
    return pid


daemon_starts = {}


def stop_daemon(pid):
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not os.path.exists("/proc/%d" % pid) or
               read("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()[0] == "Z", 15, "marnowd to stop")


def runs(user, label):
    records = []
    for line in read(os.path.join(user.support, "runs.jsonl")).splitlines():
        if line.strip():
            record = json.loads(line)
            if record.get("label") == label:
                records.append(record)
    return records


def status_of(user, label):
    return ctl_json(user, "status", label)


def fresh_key(user):
    shown = owner(user, "ledger", "resign")
    check("runner ledger key created; nothing to sign" in shown, "resign creates the key:\n" + shown)
    status, out, err = ctl(user, "ledger", "key-fingerprint")
    check(status == 0 and re.fullmatch(r"[0-9a-f]{64}\n", out), "key-fingerprint: %d %r %r" % (status, out, err))
    return out.strip()


def add_and_approve(user, label, *schedule, program="/bin/echo", args=("hello from marnow",)):
    argv = ["add", "--label", label, "--program", program]
    for arg in args:
        argv += ["--arg", arg]
    status, out, err = ctl(user, *(argv + list(schedule)))
    check(status == 0, "add %s: exit %d\n%s%s" % (label, status, out, err))
    shown = owner(user, "approve", label,
                  answers=[("exactly as shown? [y/N]", "y\n")] + password(user))
    check("approved " + label in shown, "approve %s:\n%s" % (label, shown))


def interval_job_runs(user, label, within):
    """The interval job's runs, waited for up to its interval (and the daemon's reload)."""
    wait_until(lambda: runs(user, label), within, "a run of " + label)
    record = runs(user, label)[0]
    check(record["exit"]["exitKind"] == "status" and record["exit"]["code"] == 0, "the run failed: %r" % record)


# ---- the README's transcript ----

def readme_network_wait_off():
    """The README's commands that turn the network wait off: the sh block of
    its "No internet?" paragraph, which comes before the command that starts
    the daemon (run.sh keeps the daemon in the foreground, and the daemon
    reads the setting when it starts)."""
    text = read(os.path.join(SOURCE, "README.md"))
    start = text.index("**No internet? Turn the network wait off first**")
    check(start < text.index("bash scripts/run.sh"),
          "the README turns the network wait off before run.sh starts the daemon")
    block = text[text.index("```sh\n", start) + len("```sh\n"):]
    return block[:block.index("```")]


def turn_the_network_wait_off(user):
    """Types the README's commands that turn the network wait off."""
    status, out, err = run(user, ["bash", "-e", "-c", readme_network_wait_off()])
    check(status == 0, "the README's network wait commands: %d %s %s" % (status, out, err))
    settings = json.loads(read(os.path.join(user.support, "settings.json")))
    check(settings.get("networkWaitEnabled") is False, "settings.json turns the wait off: %r" % settings)

def readme_transcript():
    """The commands and outputs of the README's first job: a list of
    (argv, expected output lines), read from its console block."""
    text = read(os.path.join(SOURCE, "README.md"))
    start = text.index("**The first job in four commands**")
    block = text[text.index("```console\n", start) + len("```console\n"):]
    block = block[:block.index("```")]
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append((shlex.split(line[2:]), []))
        else:
            check(steps, "the README's console block starts with a command")
            steps[-1][1].append(line)
    return steps


def shown_as_readme(expected, shown, user):
    """Whether the lines `shown` are what the README shows: its user alice is
    `user`, a number stands for any number and a hash (twelve or more
    hexadecimal digits) for any hash, a line of only "…" for any lines
    and "…" in a line for any text; runs of spaces are one space."""
    def normal(line):
        return re.sub(r" {2,}", " ", line.rstrip())

    def pattern(line):
        line = normal(line.replace("alice", user.name).replace("/home/" + user.name, user.home))
        parts = [re.sub(r"[0-9a-f]{12,}|\d+", lambda m: "[0-9a-f]+" if len(m.group()) >= 12 else r"\d+",
                        re.escape(piece)) for piece in line.split("…")]
        return re.compile(".*".join(parts) + r"\Z")

    patterns = [None if line.strip() == "…" else pattern(line) for line in expected]
    lines = [normal(line) for line in shown.rstrip("\n").split("\n")]

    def match(p, l):
        if p == len(patterns):
            return l == len(lines)
        if patterns[p] is None:
            return any(match(p + 1, k) for k in range(l, len(lines) + 1))
        return l < len(lines) and patterns[p].match(lines[l]) is not None and match(p + 1, l + 1)
    return match(0, 0)


def the_readme_first_job(user):
    """Types the README's first job, command by command, and compares what
    each command shows with what the README shows."""
    for argv, expected in readme_transcript():
        check(argv[0] == "marnowctl", "the README's first job uses marnowctl only: %r" % argv)
        if argv[1:] == ["ledger", "resign"]:
            status, shown = on_terminal(user, argv, password(user))
        elif argv[1] == "approve":
            status, shown = on_terminal(user, argv, [("exactly as shown? [y/N] ", "y\n")] + password(user))
        elif argv[1] == "list":
            # The README shows the list a few seconds after the first run.
            interval_job_runs(user, "com.example.hello", 25)

            def listed():
                status, out, err = run(user, argv)
                return (status, err + out) if status != 0 or shown_as_readme(expected, err + out, user) else None
            try:
                status, shown = wait_until(listed, 8, "the README's list", step=0.5)
            except AssertionError:
                status, out, err = run(user, argv)
                shown = err + out
        else:
            status, out, err = run(user, argv)
            shown = err + out
        check(status == 0, "%s: exit %d\n%s" % (" ".join(argv), status, shown))
        check(shown_as_readme(expected, shown, user),
              "%s shows what the README shows:\n--- README\n%s\n--- shown\n%s" %
              (" ".join(argv), "\n".join(expected), shown))


# ---- the legs ----

def the_road(machine, user):
    """The README's first job, as `user`, and the rest of a job's life."""
    # On a machine without internet the README turns the network wait off,
    # before the daemon's first start.
    turn_the_network_wait_off(user)
    start_daemon(machine, user)
    check("network.wait.begin" not in read(os.path.join(user.home, "marnowd.log")), "the daemon does not wait")
    the_readme_first_job(user)
    status, out, err = ctl(user, "ledger", "key-fingerprint")
    check(status == 0 and re.fullmatch(r"[0-9a-f]{64}\n", out), "key-fingerprint: %d %r %r" % (status, out, err))
    add_and_approve(user, "com.example.nightly", "--calendar", "daily 03:30",
                    args=("nightly",))
    add_and_approve(user, "com.example.forever", "--continuous", program="/bin/sleep", args=("3600",))

    listed = ctl_json(user, "list")
    labels = {row["label"]: row for row in listed}
    check(set(labels) == {"com.example.hello", "com.example.nightly", "com.example.forever"}, "list: %r" % listed)
    check(all(row["invalid"] is False for row in listed), "every job is approved and valid: %r" % listed)
    check(labels["com.example.nightly"]["nextDue"] is not None, "the calendar job has a next run")
    wait_until(lambda: status_of(user, "com.example.forever").get("phase") == "running", 20,
               "the continuous job to run")
    status, out, err = ctl(user, "list")
    check(status == 0 and "com.example.hello" in out, "list as text: %s %s" % (out, err))

    # edit-schedule, then approve: the new interval takes effect.
    status, out, err = ctl(user, "edit-schedule", "com.example.hello", "--every", "20s")
    check(status == 0, "edit-schedule: exit %d\n%s%s" % (status, out, err))
    shown = owner(user, "approve", "com.example.hello", answers=[("exactly as shown? [y/N]", "y\n")] + password(user))
    check("approved com.example.hello" in shown, "approve after the edit:\n" + shown)
    wait_until(lambda: status_of(user, "com.example.hello").get("interval") == 20, 15, "the new interval")
    check(not status_of(user, "com.example.hello")["invalid"], "the edited job is approved")

    # remove: the job is gone from the daemon and its file is in the trash.
    for label in ("com.example.hello", "com.example.nightly", "com.example.forever"):
        status, out, err = ctl(user, "remove", "--yes", label)
        check(status == 0 and "mv " in out + err, "remove %s: %d %s %s" % (label, status, out, err))
    wait_until(lambda: ctl_json(user, "list") == [], 15, "an empty list")
    check(os.listdir(os.path.join(user.support, "jobs", ".trash")), "the removed files are in the trash")


def ordinary_user(machine):
    the_road(machine, machine.add_user("a"))


def root_with_a_password(machine):
    the_road(machine, machine.root_user())


def second_user_with_a_pin_for_the_first(machine):
    alice = machine.add_user("a")
    bob = machine.add_user("b")
    start_daemon(machine, alice, settings={"networkWaitEnabled": False})
    fingerprint = fresh_key(alice)
    # The README's pinning, for alice.
    done = subprocess.run(["bash", INSTALL, "--programs", machine.programs, "--pin-for", alice.name, fingerprint],
                          capture_output=True, text=True, timeout=120)
    check(done.returncode == 0, "pinning: %s %s" % (done.stdout, done.stderr))
    pin = "/Library/Application Support/com.tandry.quillon/pins/ledger-key-%d.sha256" % alice.uid
    check(read(pin) == fingerprint + "\n", "alice's pin holds her fingerprint")
    info = os.stat(pin)
    check(info.st_uid == 0 and info.st_mode & 0o777 == 0o644, "the pin is root's, 0644")
    add_and_approve(alice, "com.example.alice", "--every", "10s", args=("alice",))
    interval_job_runs(alice, "com.example.alice", 25)
    check(ctl_json(alice, "health").get("ledgerKeyPin") == "match", "alice's key matches her pin")

    # bob, with a key of his own, approves and runs his jobs beside her pin.
    # He skips 'ledger resign': his first approval creates his key.
    start_daemon(machine, bob, settings={"networkWaitEnabled": False})
    status, out, err = ctl(bob, "add", "--label", "com.example.bob", "--program", "/bin/echo", "--arg", "bob",
                           "--every", "10s")
    check(status == 0, "add: %s %s" % (out, err))
    shown = owner(bob, "approve", "com.example.bob", answers=[("exactly as shown? [y/N]", "y\n")] + password(bob))
    check("created the runner ledger key" in shown and "approved com.example.bob" in shown,
          "bob's first approval creates his key:\n" + shown)
    status, out, err = ctl(bob, "ledger", "key-fingerprint")
    check(status == 0 and re.fullmatch(r"[0-9a-f]{64}\n", out) and out.strip() != fingerprint,
          "bob has a key of his own: %r %r" % (out, err))
    interval_job_runs(bob, "com.example.bob", 25)
    status, out, err = ctl(bob, "tail", "com.example.bob")
    check(status == 0 and "bob" in out, "bob's tail: %s %s" % (out, err))
    check(not status_of(bob, "com.example.bob")["invalid"], "bob's job is approved")
    # and alice's ledger is still hers alone.
    add_and_approve(alice, "com.example.alice2", "--every", "10s", args=("alice again",))
    interval_job_runs(alice, "com.example.alice2", 25)


def wrong_password(machine):
    alice = machine.add_user("a")
    start_daemon(machine, alice, settings={"networkWaitEnabled": False})
    keychain = os.path.join(alice.home, "Library", "Keychains", "login.keychain-db")
    wrong = [(ECHO_OFF, "not-" + alice.password + "\n")]

    # A fresh account: the key is not created.
    shown = owner(alice, "ledger", "resign", answers=wrong, expect=25)
    check("password of %s was not accepted" % alice.name in shown, "resign says so:\n" + shown)
    check(read_bytes(keychain) is None, "no keychain was written")

    fresh_key(alice)
    status, out, err = ctl(alice, "add", "--label", "com.example.held", "--program", "/bin/echo", "--every", "10s")
    check(status == 0, "add: %s %s" % (out, err))
    ledger = os.path.join(alice.support, "ledger.json")
    before = (read_bytes(ledger), read_bytes(keychain))
    sha = ctl_json(alice, "approve", "--list")["unapproved"][0]["sha256"]
    cases = [
        (["approve", "com.example.held"], [("exactly as shown? [y/N]", "y\n")] + wrong),
        (["approve", "com.example.held", "--sha256", sha], wrong),
        (["approve", "--all"], [("job file(s)? [y/N]", "y\n")] + wrong),
    ]
    for argv, answers in cases:
        shown = owner(alice, *argv, answers=answers, expect=25)
        check("the password of %s was not accepted" % alice.name in shown, "%s says so:\n%s" % (argv, shown))
        check("nothing was approved" in shown, "%s: nothing was approved:\n%s" % (argv, shown))
        check("Touch ID" not in shown, "%s names this build's mechanism:\n%s" % (argv, shown))
        check((read_bytes(ledger), read_bytes(keychain)) == before, "%s wrote nothing" % argv)
    waiting = [row["label"] for row in ctl_json(alice, "approve", "--list")["unapproved"]]
    check(waiting == ["com.example.held"], "the job still waits for approval: %r" % waiting)
    check(not runs(alice, "com.example.held"), "and never ran")


def without_internet(machine):
    alice = machine.add_user("a")
    # The defaults: the daemon waits up to 5 minutes for a network that never comes.
    pid = start_daemon(machine, alice)
    fresh_key(alice)
    add_and_approve(alice, "com.example.waits", "--every", "10s")
    held = wait_until(lambda: (lambda s: s if s.get("deferred") else None)(status_of(alice, "com.example.waits")),
                      15, "the job to be held")
    check(held["deferKind"] == "network", "held by the network wait: %r" % held)
    status, out, err = ctl(alice, "status", "com.example.waits")
    check(re.search(r"state +queued, waiting for the network at daemon start, at most \d+(m|s)", out),
          "status names the network wait and the time left:\n" + out)
    check("free slot" not in out, "not a free slot:\n" + out)
    check(not runs(alice, "com.example.waits"), "nothing ran")
    # Its log says how to end the wait.
    check(re.search(r"network\.wait\.begin off=\"[^\"]*networkWaitEnabled to false in " +
                    re.escape(os.path.join(alice.support, "settings.json")), read(os.path.join(alice.home, "marnowd.log"))),
          "network.wait.begin names the setting:\n" + read(os.path.join(alice.home, "marnowd.log")))

    # The README's advice for a daemon that already waits: turn the wait
    # off, then start the daemon again.
    turn_the_network_wait_off(alice)
    stop_daemon(pid)
    start_daemon(machine, alice)
    add_and_approve(alice, "com.example.now", "--every", "10s", args=("no network needed",))
    interval_job_runs(alice, "com.example.now", 25)


LEGS = {
    "ordinary-user": ordinary_user,
    "root": root_with_a_password,
    "second-user": second_user_with_a_pin_for_the_first,
    "wrong-password": wrong_password,
    "without-internet": without_internet,
}


def run_legs(script, name, legs, argv, extra_homes=()):
    """The command line of a road: --list, or <installed programs folder> <leg>.
    Runs the leg on a Machine in the road's namespaces; on a failure, prints
    every user's daemon log (and those of extra_homes)."""
    if len(argv) == 1 and argv[0] == "--list":
        print(";".join(legs))
        return 0
    if len(argv) != 2 or argv[1] not in legs:
        print("usage: %s <installed programs folder> <leg> | --list" % os.path.basename(script), file=sys.stderr)
        return 2
    enter_namespaces([os.path.abspath(script)] + argv)
    if not os.path.exists("/dev/ptmx"):
        skip("no pseudo terminals here")
    machine = Machine(os.path.abspath(argv[0]))
    try:
        legs[argv[1]](machine)
    except BaseException:
        for home in [user.home for user in machine.users.values()] + list(extra_homes):
            print("---- %s/marnowd.log ----\n%s" % (home, read(os.path.join(home, "marnowd.log"))))
        raise
    finally:
        machine.close()
    print("PASS %s %s" % (name, argv[1]))
    return 0


def main(argv):
    return run_legs(sys.argv[0], "readme-road", LEGS, argv, extra_homes=["/root"])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
