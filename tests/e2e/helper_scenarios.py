"""End-to-end scenarios of the privileged helper: the real marnow-helper of
the build's program folder (a folder only root can change, which the build
trusts; where a folder above it is not, the scenario makes it so in its own
mount namespace) as root on its default socket in this scenario's private /run, with
a scratch data folder under /var/lib/marnow-tests, and a throwaway
administrator U who exists only inside the scenario's mount namespace
(added to the scenario's private copy of /etc, a tmpfs over the real one,
whose pam.d also gets the approval right's PAM service).
"""

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import private_etc
from harness import Skip, pid_alive, wait_until

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HELPER_SOCKET = "/var/run/com.tandry.quillon.helper.sock"
RIGHT = "com.tandry.quillon.approve-root-job"
SCRATCH_BASE = "/var/lib/marnow-tests"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def root_scratch(w, name):
    """A root-owned 0755 folder whose every ancestor is root's alone (not under
    the sticky /tmp), removed when the scenario ends."""
    os.makedirs(SCRATCH_BASE, 0o755, exist_ok=True)
    os.chmod(SCRATCH_BASE, 0o755)
    path = tempfile.mkdtemp(prefix=name + "-", dir=SCRATCH_BASE)
    os.chmod(path, 0o755)
    w.cleanups.append(lambda: shutil.rmtree(path, ignore_errors=True))
    return path


_libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
MS_REC = 16384


def root_alone(path):
    info = os.lstat(path)
    return info.st_uid == 0 and not info.st_mode & 0o022


def open_to_all(path):
    """Every user may pass through the folder, as the scenario's users, who
    run the programs below it, must."""
    return bool(os.stat(path).st_mode & 0o001)


def shadow(w, folder):
    """Inside this scenario's mount namespace only: an empty root-owned 0755
    tmpfs over `folder`, with each entry the folder had bound back in place.
    Every path below stays what it was, while `folder` itself becomes a
    folder only root can change."""
    original = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        names = os.listdir(original)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder], check=True)
        w.cleanups.append(lambda: subprocess.run(["umount", "--lazy", folder], check=False))
        for name in names:
            # The folder as it was, through the descriptor opened before.
            source = "/proc/self/fd/%d/%s" % (original, name)
            target = os.path.join(folder, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), target)
                continue
            if os.path.isdir(source):
                os.mkdir(target, 0o755)
            else:
                open(target, "w").close()
            if _libc.mount(source.encode(), target.encode(), None, MS_BIND | MS_REC, None) != 0:
                error = ctypes.get_errno()
                print("not bound back in place: %s (%s)" % (target, os.strerror(error)), flush=True)
    finally:
        os.close(original)


def trusted_programs(w):
    """Makes the program folder one only root can change, which the helper
    needs of its own folder and of its peers' programs, and one every user
    may reach, which the scenario's users need to run them: a checkout under
    the sticky /tmp has a folder above it that anyone may write, and one in a
    folder made by mktemp -d (0700) a folder nobody else may enter. Each such
    folder on the way down is shadowed (above) in this scenario's mount
    namespace, so the programs keep their paths, which the build's ledger key
    trusts. Without root the harness has skipped already."""
    if not os.access(w.program("marnow-helper"), os.X_OK):
        raise Skip("marnow-helper is not built in %s" % w.programs)
    target = os.path.realpath(w.programs)
    chain = ["/"]
    for part in target.strip("/").split("/"):
        chain.append(os.path.join(chain[-1], part))
    for folder in chain:
        if not root_alone(folder) or not open_to_all(folder):
            shadow(w, folder)
        check(root_alone(folder) and open_to_all(folder),
              "the program folder's ancestor %s is still not root's alone and open to all" % folder)
    check(os.access(w.program("marnow-helper"), os.X_OK) and os.path.isdir(w.root),
          "the programs and the scenario's folder are where they were")


# ---- throwaway accounts, inside the scenario's mount namespace only ----

class Accounts:
    def __init__(self, w):
        self.w = w
        # World made /etc a private copy of the whole folder (private_etc.py):
        # the accounts are added to its files, and the approval right's PAM
        # service to its pam.d, in place.
        os.chmod(w.root, 0o755)
        private_etc.private_etc()
        self.passwd = "/etc/passwd"
        self.shadow = "/etc/shadow"
        self.group = "/etc/group"
        shutil.copyfile(os.path.join(SOURCE, "packaging", "pam.d", RIGHT), os.path.join("/etc/pam.d", RIGHT))
        os.chmod(os.path.join("/etc/pam.d", RIGHT), 0o644)
        with open(self.group) as f:
            self.admin_group = next((g for g in ("sudo", "wheel", "admin")
                                     if any(line.startswith(g + ":") for line in f)), None)
        if self.admin_group is None:
            self._rewrite_group(lambda lines: lines + ["sudo:x:64999:"])
            self.admin_group = "sudo"

    def _rewrite_group(self, change):
        private_etc.replace_lines(self.group, change)

    def add(self, name, uid, password, admin):
        home = os.path.join(self.w.root, "u%d" % uid)  # short: the control socket lives below it
        os.mkdir(home, 0o700)
        os.chown(home, uid, uid)
        digest = subprocess.run(["openssl", "passwd", "-6", "-salt", "e2e%d" % uid, password],
                                capture_output=True, text=True, check=True).stdout.strip()
        with open(self.passwd, "a") as f:
            f.write("%s:x:%d:%d::%s:/bin/sh\n" % (name, uid, uid, home))
        with open(self.shadow, "a") as f:
            f.write("%s:%s:19000:0:99999:7:::\n" % (name, digest))

        def change(lines):
            lines = lines + ["%s:x:%d:" % (name, uid)]
            if admin:
                lines = [line + ("" if line.endswith(":") else ",") + name
                         if line.startswith(self.admin_group + ":") else line for line in lines]
            return lines
        self._rewrite_group(change)
        return User(self.w, name, uid, home, password)


class User:
    """The programs of the build as one user, with that user's home."""

    def __init__(self, w, name, uid, home, password):
        self.w, self.name, self.uid, self.home, self.password = w, name, uid, home, password
        self.env = dict(w.env, HOME=home, USER=name, LOGNAME=name)
        self.support = os.path.join(home, "Library", "Application Support", "com.tandry.quillon")
        for folder in (os.path.join(home, "Library"), os.path.join(home, "Library", "Application Support"),
                       self.support, os.path.join(self.support, "jobs")):
            os.mkdir(folder, 0o700)
            os.chown(folder, uid, uid)
        self._write(os.path.join(self.support, "settings.json"), json.dumps({"networkWaitEnabled": False}))
        self.daemons = []
        self.keyed = False

    def _write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        os.chown(path, self.uid, self.uid)

    def run(self, name, *args, stdin=None, extra_env=None, timeout=60):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.run([self.w.program(name)] + list(args), env=env, input=stdin, capture_output=True,
                              text=True, timeout=timeout, user=self.uid, group=self.uid, extra_groups=[],
                              cwd=self.home)

    def ctl(self, *args):
        return self.run("marnowctl", *args)

    def write_job(self, label, argv, **extra):
        job = {"label": label, "argv": argv, "enabled": True, "triggers": {"manual": True},
               "policy": {"runAs": "root"}}
        job.update(extra)
        self._write(os.path.join(self.support, "jobs", label + ".json"),
                    json.dumps(job, indent=2, sort_keys=True) + "\n")

    def approve(self, label):
        """Approves the job file in the user's own ledger (the owner's part)."""
        if not self.keyed:
            done = self.run("Marnow", "ledger", "resign")
            check(done.returncode == 0, "ledger resign: %s %s" % (done.stdout, done.stderr))
            self.keyed = True
        import hashlib
        with open(os.path.join(self.support, "jobs", label + ".json"), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        done = self.run("Marnow", "approve", label, "--sha256", digest)
        check(done.returncode == 0, "approve %s: %s %s" % (label, done.stdout, done.stderr))

    def start_daemon(self):
        log = open(os.path.join(self.w.root, "marnowd-%s-%d.log" % (self.name, len(self.daemons))), "w+")
        process = subprocess.Popen([self.w.program("marnowd")], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, user=self.uid, group=self.uid,
                                   extra_groups=[], cwd=self.home)
        self.daemons.append((process, log))
        self.w.cleanups.append(lambda: process.poll() is None and (process.kill(), process.wait()))

        def started():
            log.seek(0)
            if process.poll() is not None:
                raise AssertionError("marnowd exited with %d:\n%s" % (process.returncode, log.read()))
            return "daemon.started" in log.read()
        wait_until(started, 20, "daemon.started")
        return process


class Helper:
    """marnow-helper as root on its default socket."""

    def __init__(self, w, data, *extra):
        self.w = w
        self.log_path = os.path.join(w.root, "helper-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([w.program("marnow-helper"), "--data-dir", data] + list(extra),
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        w.cleanups.append(self.kill)

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_listening(self):
        def listening():
            if self.process.poll() is not None:
                raise AssertionError("marnow-helper exited with %d:\n%s" % (self.process.returncode, self.output()))
            return "helper.listening" in self.output() and os.path.exists(HELPER_SOCKET)
        wait_until(listening, 15, "the helper to listen")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=15)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def ensure_cleanups(w):
    if not hasattr(w, "cleanups"):
        w.cleanups = []
        close = w.close

        def close_all():
            for cleanup in reversed(w.cleanups):
                try:
                    cleanup()
                except Exception:  # noqa: BLE001 - cleaning up after a failure
                    pass
            close()
        w.close = close_all


# ---- scenarios ----

def helper_entry(w):
    """The helper's command line, its refusals before it creates anything,
    and its stop on SIGTERM."""
    ensure_cleanups(w)
    trusted_programs(w)
    w.private_run()
    helper = w.program("marnow-helper")

    usage = "marnow-helper: usage: marnow-helper [--data-dir DIR --socket PATH]\n"
    for wrong in (["--socket"], ["--bogus"], ["--bogus", "--help"]):
        done = subprocess.run([helper] + wrong, capture_output=True, text=True, timeout=30)
        check(done.returncode == 64 and done.stderr == usage and done.stdout == "",
              "%r: %d %r %r" % (wrong, done.returncode, done.stdout, done.stderr))
    # Its help, also as a user: what it is and how it is started, and nothing else happens.
    for user in (0, 65534):
        done = subprocess.run([helper, "--help"], capture_output=True, text=True, timeout=30,
                              user=user, group=user, extra_groups=[])
        check(done.returncode == 0 and done.stderr == "" and
              done.stdout.startswith("marnow-helper - the privileged helper of Marnow") and
              "sudo sh -c 'nohup %s >>/var/log/marnow-helper.log 2>&1 &'" % os.path.realpath(helper) in done.stdout,
              "--help as %d: %d %r %r" % (user, done.returncode, done.stdout, done.stderr))
    done = subprocess.run([helper, "--data-dir", "/nonexistent/x"], capture_output=True, text=True, timeout=30,
                          user=65534, group=65534, extra_groups=[])
    check(done.returncode == 78 and done.stderr == "marnow-helper: must run as root (it is a system service); a trial "
                                                   "as a user needs --data-dir and --socket\n",
          "a user without both options: %d %r" % (done.returncode, done.stderr))

    # No shim beside the helper: refused before the data folder is made.
    lonely = root_scratch(w, "lonely")
    shutil.copy2(helper, os.path.join(lonely, "marnow-helper"))
    done = subprocess.run([os.path.join(lonely, "marnow-helper"), "--data-dir", os.path.join(lonely, "data"),
                           "--socket", os.path.join(lonely, "h.sock")], capture_output=True, text=True, timeout=30)
    check(done.returncode == 78 and done.stderr.endswith(
        "marnow-helper: refusing to start: the exec shim %s/marnow-exec does not exist. Install the app root-owned: "
        "install-local.sh --root-owned\n" % lonely), "a missing shim: %d %r" % (done.returncode, done.stderr))
    check("helper.bundle.untrusted" in done.stderr, done.stderr)
    check(sorted(os.listdir(lonely)) == ["marnow-helper"], "nothing created: %r" % os.listdir(lonely))

    # A data folder that is a symbolic link.
    bundle = root_scratch(w, "bundle")
    for name in ("marnow-helper", "marnow-exec"):
        shutil.copy2(w.program(name), os.path.join(bundle, name))
    real = os.path.join(bundle, "real")
    os.mkdir(real, 0o755)
    os.symlink(real, os.path.join(bundle, "data"))
    done = subprocess.run([os.path.join(bundle, "marnow-helper"), "--data-dir", os.path.join(bundle, "data"),
                           "--socket", os.path.join(bundle, "h.sock")], capture_output=True, text=True, timeout=30)
    check(done.returncode == 73 and done.stderr == 'marnow-helper: data directory refused: unsafeDirectory("%s/data '
                                                   'is not a directory (a symlink is refused)")\n' % bundle,
          "a symlinked data folder: %d %r" % (done.returncode, done.stderr))

    # Serving, a second helper on the same socket, and SIGTERM.
    first = Helper(w, real, "--socket", os.path.join(bundle, "h.sock"))
    wait_until(lambda: os.path.exists(os.path.join(bundle, "h.sock")) and "helper.listening" in first.output(),
               15, "the helper to listen")
    check(os.path.exists(os.path.join(bundle, "com.tandry.quillon.helper.authority.sock")), "the authority socket")
    check(os.stat(os.path.join(real, "ledger-key")).st_mode & 0o7777 == 0o600, "the root ledger key is made 0600")
    check(os.path.isfile(os.path.join(real, "bin", "marnow-exec")), "the shim copy")
    check(os.path.isfile(os.path.join(real, "authorization", RIGHT + ".json")), "the right")
    done = subprocess.run([os.path.join(bundle, "marnow-helper"), "--data-dir", real, "--socket",
                           os.path.join(bundle, "h.sock")], capture_output=True, text=True, timeout=30)
    check(done.returncode == 1 and done.stderr.endswith(
        'marnow-helper: could not start: alreadyRunning("%s/h.sock")\n' % bundle),
        "a second helper: %d %r" % (done.returncode, done.stderr))

    # The pid file beside the socket names the helper that serves it (the
    # refused second one left it alone), and the README's restart ends that
    # helper alone: another helper on a socket of its own (another
    # container's, say) runs on.
    # (Written once both sockets listen, a moment after "helper.listening".)
    pid_file = os.path.join(bundle, "h.sock.pid")
    wait_until(lambda: os.path.exists(pid_file), 15, "the pid file")
    check(w.read(pid_file) == "%d\n" % first.process.pid, "the pid file: %r" % w.read(pid_file))
    check(os.stat(pid_file).st_mode & 0o7777 == 0o644, "the pid file is 0644")
    elsewhere = root_scratch(w, "elsewhere")
    os.mkdir(os.path.join(elsewhere, "data"), 0o755)
    other = Helper(w, os.path.join(elsewhere, "data"), "--socket", os.path.join(elsewhere, "h.sock"))
    wait_until(lambda: os.path.exists(os.path.join(elsewhere, "h.sock.pid")), 15, "the other helper's pid file")
    check(w.read(os.path.join(elsewhere, "h.sock.pid")) == "%d\n" % other.process.pid, "the other pid file")
    done = subprocess.run(["pkill", "-TERM", "-F", pid_file, "-x", "marnow-helper"], capture_output=True, text=True,
                          timeout=30)
    check(done.returncode == 0, "pkill -F: %d %r" % (done.returncode, done.stderr))
    done = subprocess.run(["flock", os.path.join(bundle, "h.sock.lock"), "true"], capture_output=True, text=True,
                          timeout=30)
    check(done.returncode == 0, "the lock is let go: %d %r" % (done.returncode, done.stderr))
    check(first.process.wait(timeout=15) == 0, "SIGTERM: exit 0")
    check(not os.path.exists(pid_file), "the pid file is removed at stop")
    check(other.process.poll() is None, "the other helper runs on")
    # A pid file that names another process is not the stopping helper's.
    with open(os.path.join(elsewhere, "h.sock.pid"), "w") as f:
        f.write("1\n")
    check(other.stop() == 0, "the other helper stops")
    check(w.read(os.path.join(elsewhere, "h.sock.pid")) == "1\n", "another's pid file stays")
    check(not os.path.exists(os.path.join(bundle, "h.sock")), "the socket is removed")
    check(not os.path.exists(os.path.join(bundle, "com.tandry.quillon.helper.authority.sock")),
          "the authority socket is removed")
    check("helper.stopped" in first.output(), first.output())


def root_jobs_end_to_end(w):
    """An administrator approves a root job in the app, then marnowd runs it
    as root through the helper."""
    ensure_cleanups(w)
    trusted_programs(w)
    if shutil.which("openssl") is None:
        raise Skip("openssl is not installed")
    w.private_run()
    accounts = Accounts(w)
    uid = 61500 + os.getpid() % 400
    user = accounts.add("mne2e%d" % os.getpid(), uid, "Adm1n-e2e", admin=True)

    scratch = root_scratch(w, "root-jobs")
    data = os.path.join(scratch, "data")
    out = os.path.join(scratch, "out")
    os.mkdir(data, 0o755)
    os.mkdir(out, 0o755)
    with open(os.path.join(data, "console-uid"), "w") as f:
        f.write("%d\n" % uid)
    os.chmod(os.path.join(data, "console-uid"), 0o644)

    label = "com.e2e.rootid"
    user.write_job(label, ["/usr/bin/id", "-u"], stdout=os.path.join(out, "id.txt"))
    user.approve(label)
    helper = Helper(w, data)
    helper.wait_listening()
    daemon = user.start_daemon()

    # Approved in the owner's ledger, not yet in the helper: that is the
    # start's failure, and the job's last skip until it starts.
    not_approved = "not approved in the helper: approve it in Settings → Root jobs"
    done = user.ctl("kickstart", label)
    check(done.returncode == 12 and done.stderr == "marnowctl: " + not_approved + "\n",
          "kickstart before the approval: %d %r %r" % (done.returncode, done.stdout, done.stderr))
    done = user.ctl("status", label)
    check("  last skip  " + not_approved + "\n" in done.stdout, "status before the approval: %r" % done.stdout)

    # The app's approval with U's password (a wrong one first).
    done = user.run("Marnow", "root-approve", label, stdin="wrong\n", extra_env={"MARNOW_E2E_ADMIN": user.name})
    check(done.returncode == 1 and "no administrator authorization" in done.stdout, "a wrong password: %r" % done.stdout)
    done = user.run("Marnow", "root-approve", label, stdin=user.password + "\n",
                    extra_env={"MARNOW_E2E_ADMIN": user.name})
    check(done.returncode == 0, "root-approve: %s %s\n%s" % (done.stdout, done.stderr, helper.output()))
    answer = json.loads(done.stdout)
    check(answer["result"] == {"approved": True, "label": label, "launchable": True}, "approve: %r" % answer)
    check("helper.approved label=%s launchable=true" % label in helper.output(), helper.output())

    done = user.ctl("kickstart", label)
    check(done.returncode == 0, "kickstart: %d %s %s\n%s" % (done.returncode, done.stdout, done.stderr,
                                                                helper.output()))
    wait_until(lambda: w.read(os.path.join(out, "id.txt")) == "0\n", 15, "the job's output")
    check("helper.run.started label=%s" % label in helper.output(), helper.output())
    done = user.ctl("status", label)
    check("last skip" not in done.stdout, "a start clears the last skip: %r" % done.stdout)

    # marnowd's program replaced on disk while it runs (as a reinstall does;
    # here another file mounted over its path, in this scenario's namespace
    # only): the helper refuses this daemon, and the daemon says so and that a
    # restart is the cure; the program put back, it is served again.
    replaced = "the helper refused this marnowd: its program was replaced on disk (a reinstall); restart marnowd"
    copy = os.path.join(scratch, "marnowd-copy")
    shutil.copy2(w.program("marnowd"), copy)
    subprocess.run(["mount", "--bind", copy, w.program("marnowd")], check=True)
    try:
        done = user.ctl("run-now", label)
        check(done.returncode == 12 and done.stderr == "marnowctl: " + replaced + "\n",
              "run-now by a replaced daemon: %d %r %r" % (done.returncode, done.stdout, done.stderr))
        done = user.ctl("list")
        row = [line for line in done.stdout.splitlines() if line.startswith(label + " ")]
        check(len(row) == 1 and row[0].endswith("not started: " + replaced), "list: %r" % done.stdout)
    finally:
        subprocess.run(["umount", w.program("marnowd")], check=True)
    done = user.ctl("kickstart", label)
    check(done.returncode == 0, "kickstart with the program back: %d %r %r" % (done.returncode, done.stdout,
                                                                                done.stderr))

    # The job's log is root's alone: tail says so instead of printing nothing
    # and exiting 0.
    log = os.path.join(out, "id.txt")
    check(os.stat(log).st_uid == 0 and os.stat(log).st_mode & 0o777 == 0o600, "the log is root's alone")
    done = user.ctl("tail", label)
    check(done.returncode == 74 and done.stdout == "" and done.stderr ==
          "marnowctl: cannot read %s: %s; a root job's log is root's: read it with sudo\n"
          % (log, os.strerror(errno.EACCES)), "tail of the root job: %d %r %r" % (done.returncode, done.stdout, done.stderr))

    # The daemon never sees a root job's exits: status says when the helper
    # started it and where it runs, and the owner's run records hold each
    # start the helper accepted.
    done = user.ctl("status", label)
    check(done.returncode == 0 and re.search(r"\n  last exit  unknown: started by the helper (now|\S+ ago) "
                                             r"\(\d{4}-\d\d-\d\d \d\d:\d\d\)\n", done.stdout)
          and "runs as    root, in the privileged helper" in done.stdout, "status of the root job: %r" % done.stdout)
    with open(os.path.join(user.support, "runs.jsonl")) as f:
        records = [json.loads(line) for line in f if line.strip()]
    by_helper = [r for r in records if r.get("label") == label and r.get("runBy") == "helper"]
    check(len(by_helper) >= 2 and all(r["trigger"] == "manual" and r["exit"]["exitKind"] == "unknown"
                                      and r["pid"] > 0 for r in by_helper), "the helper's runs: %r" % records)

    done = user.ctl("--json", "helper", "status")
    status = json.loads(done.stdout.strip().splitlines()[-1])
    check(status.get("reachable") is True, "helper status: %r" % status)
    check([(j["label"], j["approved"]) for j in status["jobs"]] == [(label, True)], "helper status: %r" % status)

    # The allowlist edited behind the helper's back.
    allowlist = os.path.join(data, "root-allowlist.json")
    with open(allowlist) as f:
        original = f.read()
    edited = json.loads(original)
    edited["jobs"][0]["argv"] = ["/usr/bin/id", "-un"]
    with open(allowlist, "w") as f:
        f.write(json.dumps(edited, sort_keys=True, separators=(",", ":")) + "\n")
    done = user.ctl("kickstart", label)
    check(done.returncode == 12 and done.stderr.startswith(
        "marnowctl: not approved in the helper (its allowlist entry was changed outside the helper"),
        "an edited allowlist: %d %r" % (done.returncode, done.stderr))
    with open(allowlist, "w") as f:
        f.write(original)

    # A long job outlives its helper and is adopted by the next one.
    long_label = "com.e2e.rootsleep"
    user.write_job(long_label, ["/bin/sleep", "60"])
    user.approve(long_label)
    time.sleep(1.1)
    check(user.ctl("reload").returncode == 0, "reload")
    done = user.run("Marnow", "root-approve", long_label, stdin=user.password + "\n",
                    extra_env={"MARNOW_E2E_ADMIN": user.name})
    check(done.returncode == 0, "root-approve %s: %s" % (long_label, done.stdout))
    done = user.ctl("--json", "kickstart", long_label)
    check(done.returncode == 0, "kickstart %s: %s %s" % (long_label, done.stdout, done.stderr))
    started = json.loads(done.stdout.strip().splitlines()[-1])
    pid = started.get("result", started).get("pid")
    check(isinstance(pid, int) and pid_alive(pid), "the long job runs: %r" % done.stdout)
    w.cleanups.append(lambda: os.killpg(pid, signal.SIGKILL))
    check(helper.stop() == 0, "the helper stops with 0")
    check(pid_alive(pid), "the job outlives the helper")
    # No helper running: a start says so and how to start it, and health
    # alerts about the job until the next helper starts it.
    not_running = ("the helper does not answer at %s (No such file or directory); start it (README: Root jobs)"
                   % HELPER_SOCKET)
    done = user.ctl("run-now", label)
    check(done.returncode == 18 and done.stderr == "marnowctl: " + not_running + "\n",
          "run-now without a helper: %d %r %r" % (done.returncode, done.stdout, done.stderr))
    done = user.ctl("--json", "health")
    health = json.loads(done.stdout.strip().splitlines()[-1])
    alerts = health.get("result", health).get("alerts", [])
    check(any(a.startswith("root jobs not started: 1 ") and not_running in a for a in alerts), "health: %r" % health)
    second = Helper(w, data)
    second.wait_listening()
    check("helper.adopted label=%s pid=%d" % (long_label, pid) in second.output(), second.output())
    done = user.ctl("kickstart", label)
    check(done.returncode == 0, "kickstart with the next helper: %d %r %r" % (done.returncode, done.stdout,
                                                                               done.stderr))
    done = user.ctl("--json", "health")
    health = json.loads(done.stdout.strip().splitlines()[-1])
    check(not any(a.startswith("root jobs not started") for a in health.get("result", health).get("alerts", [])),
          "the alert ends with a start: %r" % health)
    done = user.ctl("--json", "helper", "status")
    status = json.loads(done.stdout.strip().splitlines()[-1])
    running = {j["label"]: j["running"] for j in status["jobs"]}
    check(running.get(long_label) == pid, "the adopted job is listed running: %r" % status)
    daemon.kill()


def root_jobs_app_session(w):
    """The settings window's root helper session against the real helper: an
    administrator approves a root job, then revokes it, and the rows follow."""
    ensure_cleanups(w)
    trusted_programs(w)
    if shutil.which("openssl") is None:
        raise Skip("openssl is not installed")
    w.private_run()
    accounts = Accounts(w)
    uid = 61900 + os.getpid() % 90
    user = accounts.add("mns%d" % os.getpid(), uid, "Adm1n-session", admin=True)

    scratch = root_scratch(w, "root-session")
    data = os.path.join(scratch, "data")
    os.mkdir(data, 0o755)
    with open(os.path.join(data, "console-uid"), "w") as f:
        f.write("%d\n" % uid)
    os.chmod(os.path.join(data, "console-uid"), 0o644)

    label = "com.e2e.session"
    user.write_job(label, ["/usr/bin/true"])
    user.write_job("com.e2e.session-keychain", ["/usr/bin/true"], env={"TOKEN": {"keychain": "t"}})
    helper = Helper(w, data)
    helper.wait_listening()

    done = user.run("Marnow", "root-session", label, stdin=user.password + "\n" + user.password + "\n",
                    extra_env={"MARNOW_E2E_ADMIN": user.name})
    check(done.returncode == 0, "root-session: %d %s %s\n%s" % (done.returncode, done.stdout, done.stderr,
                                                                   helper.output()))
    steps = [json.loads(line) for line in done.stdout.strip().splitlines()]
    check([s["step"] for s in steps] == ["listed", "approved", "revoked"], "steps: %r" % steps)
    rows = [[(r["label"], r["state"]) for r in s["rows"]] for s in steps]
    check(all(s["reachable"] for s in steps), "the helper answers: %r" % steps)
    invalid = ("com.e2e.session-keychain", "invalid")
    check(rows[0] == [(label, "notApproved"), invalid], "before: %r" % rows[0])
    check(steps[1]["message"] == "Approved. The job now runs as root only as shown.", "approve: %r" % steps[1])
    check(rows[1] == [(label, "approved"), invalid], "approved: %r" % rows[1])
    check("helper.approved label=%s" % label in helper.output(), helper.output())
    check(steps[2]["message"] == "Revoked: it will not run as root.", "revoke: %r" % steps[2])
    check(rows[2] == [(label, "notApproved"), invalid], "revoked: %r" % rows[2])


def install_local_root_owned(w):
    """scripts/install-local.sh --root-owned into a scratch root: the helper,
    its property list, the provisioning, the console user and the approval
    right's PAM service."""
    ensure_cleanups(w)
    script = os.path.join(SOURCE, "scripts", "install-local.sh")
    dest = os.path.join(w.root, "dest")
    if not os.access(w.program("marnow-helper"), os.X_OK):
        raise Skip("marnow-helper is not built in %s" % w.programs)

    def install(*args, **env):
        return subprocess.run(["bash", script, "--destdir", dest, "--programs", w.programs] + list(args),
                              capture_output=True, text=True, timeout=60, env=dict(os.environ, **env))

    done = install()
    check(done.returncode == 0, "install: %s %s" % (done.stdout, done.stderr))
    app = dest + "/Applications/Marnow.app"
    bundle = app + "/Contents/MacOS"
    check(not os.path.exists(bundle + "/marnow-helper"), "no helper without --root-owned")
    # Something left open to others, for the provisioning to close.
    os.chown(bundle, 65534, 65534)
    os.chmod(bundle, 0o775)
    done = install("--root-owned", SUDO_UID="1234")
    check(done.returncode == 0, "--root-owned: %s %s" % (done.stdout, done.stderr))
    # What starts the helper, as the README gives it, on a line of its own to copy.
    if os.path.isdir("/run/systemd/system"):
        check("register and start the helper with: sudo marnowctl helper register\n" in done.stdout, done.stdout)
    else:
        readme = w.read(os.path.join(SOURCE, "README.md"))
        start = readme[readme.index("**2. Register and start the helper.**"):]
        start = [line for line in start.splitlines() if line.startswith("sudo sh -c 'nohup ")][0]
        check("\n  " + start + "\n" in done.stdout, "the README's start command %r in:\n%s" % (start, done.stdout))
    for path in (app, app + "/Contents", bundle, bundle + "/marnow-helper", bundle + "/marnowd",
                 app + "/Contents/Library/LaunchDaemons"):
        info = os.lstat(path)
        check(info.st_uid == 0 and info.st_gid == 0 and info.st_mode & 0o022 == 0, "%s: %o" % (path, info.st_mode))
    plist = w.read(app + "/Contents/Library/LaunchDaemons/com.tandry.quillon.helper.plist")
    check("<string>com.tandry.quillon.helper</string>" in plist and
          "<string>Contents/MacOS/marnow-helper</string>" in plist, plist)
    data = dest + "/Library/Application Support/com.tandry.quillon"
    check(os.stat(data).st_mode & 0o7777 == 0o755 and os.stat(data).st_uid == 0, "the data folder")
    check(w.read(data + "/console-uid") == "1234\n", "console-uid names the sudo user")
    check(os.stat(data + "/console-uid").st_mode & 0o7777 == 0o644, "console-uid mode")
    check(w.read(dest + "/etc/pam.d/" + RIGHT) == w.read(os.path.join(SOURCE, "packaging", "pam.d", RIGHT)),
          "the approval right's PAM service")
    # Run by root itself: nobody is named.
    os.unlink(data + "/console-uid")
    env = dict(os.environ)
    env.pop("SUDO_UID", None)
    done = subprocess.run(["bash", script, "--destdir", dest, "--programs", w.programs, "--root-owned"],
                          capture_output=True, text=True, timeout=60, env=env)
    check(done.returncode == 0 and "no console-uid written" in done.stdout, done.stdout + done.stderr)
    check(not os.path.exists(data + "/console-uid"), "no console-uid for root")


AGENT_UNIT = "com.tandry.quillon.agent.service"


def agent_unit_keeps_jobs(w):
    """The scheduler's user unit as the app registers it, under a user
    manager of this scenario's own: a restart of the unit and a crash of
    marnowd each leave a running job alive, and the next marnowd adopts it.
    Skipped only where systemd is not the service manager; where it is, a
    user manager that does not start is a failure."""
    ensure_cleanups(w)
    if not os.path.isdir("/run/systemd/system"):
        raise Skip("systemd is not the service manager here (/run/systemd/system is absent), so no user "
                   "manager can run the scheduler's unit")
    manager = next((path for path in ("/lib/systemd/systemd", "/usr/lib/systemd/systemd")
                    if os.access(path, os.X_OK)), None)
    systemd_run = shutil.which("systemd-run")
    systemctl = shutil.which("systemctl")
    # Where systemd is the service manager, its programs are there: one
    # missing is a broken machine, not a reason to pass.
    check(manager is not None and systemd_run is not None and systemctl is not None,
          "systemd is the service manager here, but its manager program, systemd-run or systemctl is missing")

    label = "com.e2e.unitkeeps"
    w.write_job(label, ["/bin/sleep", "300"], {"atStart": True})
    w.approve(label)
    w.app_in_place()  # the real app registers the scheduler

    # A user manager of this scenario's own: started inside this mount
    # namespace (so it and what it starts see the scenario's home), in a
    # scope whose control group is delegated to it, talking over a runtime
    # folder of its own.
    runtime = os.path.join(w.root, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(w.env, XDG_RUNTIME_DIR=runtime, HOME=w.home)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "MARNOW_SERVICE_REGISTRY", "XDG_CONFIG_HOME"):
        env.pop(name, None)
    log_path = os.path.join(w.root, "user-manager.log")
    log = open(log_path, "w")
    process = subprocess.Popen([systemd_run, "--scope", "--quiet", "--unit", "marnow-e2e-user-%d" % os.getpid(),
                                "-p", "Delegate=yes", "--", manager, "--user"],
                               env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def stop_manager():
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    w.cleanups.append(stop_manager)

    def user_systemctl(*args):
        return subprocess.run([systemctl, "--user"] + list(args), env=env, capture_output=True, text=True,
                              timeout=30)

    def manager_up():
        # systemd runs here, so a user manager of the scenario's own must
        # start: one that does not is a failure, never a skip.
        check(process.poll() is None, "no user manager of its own could be started (exit %s): %s"
              % (process.returncode, w.read(log_path).strip()[-400:]))
        return user_systemctl("is-system-running").stdout.strip() in ("running", "degraded")
    wait_until(manager_up, 30, "the user manager")

    done = subprocess.run([w.program("Marnow"), "--register-agent"], env=env, capture_output=True, text=True,
                          timeout=60)
    check(done.returncode == 0, "--register-agent: %d %s %s" % (done.returncode, done.stdout, done.stderr))
    unit = w.read(os.path.join(w.home, ".config", "systemd", "user", AGENT_UNIT))
    check("\nKillMode=process\n" in unit and "\nRestart=on-failure\n" in unit, unit)

    def main_pid():
        text = user_systemctl("show", "--property=MainPID", "--value", AGENT_UNIT).stdout.strip()
        return int(text) if text.isdigit() else 0

    def answering():
        code, parsed, out, err = w.ctl("status", label)
        return parsed.get("result", parsed) if code == 0 and parsed else None

    def adopted(pid):
        status = answering()
        return status is not None and status.get("pid") == pid and status.get("phase") == "running"

    def running_pid():
        status = answering()
        return status.get("pid") if status else None
    pid = wait_until(running_pid, 30, "the job to run")
    check(pid_alive(pid), "the job runs as pid %r" % pid)

    # A restart of the unit signals marnowd alone.
    first = main_pid()
    done = user_systemctl("restart", AGENT_UNIT)
    check(done.returncode == 0, "restart: %s %s" % (done.stdout, done.stderr))
    wait_until(lambda: main_pid() not in (0, first), 30, "a new marnowd after the restart")
    check(pid_alive(pid), "the job outlives the restart of the unit")
    wait_until(lambda: adopted(pid), 30, "the new marnowd to adopt the job")

    # A crash of marnowd: the unit starts it again, and it adopts the job.
    second = main_pid()
    os.kill(second, signal.SIGKILL)
    wait_until(lambda: main_pid() not in (0, second), 30, "marnowd to be started again after its crash")
    check(pid_alive(pid), "the job outlives the crash")
    wait_until(lambda: adopted(pid), 30, "the restarted marnowd to adopt the job")
    user_systemctl("disable", "--now", AGENT_UNIT)


SCENARIOS = {
    "agent-unit-keeps-jobs": agent_unit_keeps_jobs,
    "install-local-root-owned": install_local_root_owned,
    "root-helper-entry": helper_entry,
    "root-helper-end-to-end": root_jobs_end_to_end,
    "root-helper-app-session": root_jobs_app_session,
}
