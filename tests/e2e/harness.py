"""The end-to-end harness: the real marnowd, marnow-exec and marnowctl of a
development build, run against a temporary home and support folder.

Isolation: each scenario runs in its own mount namespace (unshare --mount),
where /etc is a tmpfs holding a copy of the whole of it (private_etc.py:
no account change on the machine can take it away), whose /etc/passwd gives
the current user the temporary home (the keychain and the daemon read the
home from the password database), where the real home of that user is
read-only (what would fall back to it fails loudly), and where
/Library, when it exists, is hidden under an empty tmpfs, so that a ledger
key pin written by an installed Marnow does not apply. Nothing outside the
temporary folder is written. Without root or mount namespaces the scenario
is skipped (status 77) with the reason.

The programs come from the build's program folder (Marnow.app/Contents/
MacOS in the build tree), the folder the build's ledger key trusts: marnowd,
marnowctl, marnow-exec, and marnowctl-e2e in the app's place (Marnow), which
approves without asking for the owner's password: the world binds it over
the app's Marnow inside its mount namespace (app_in_place() undoes that for
a scenario that runs the real app).
"""

import hashlib
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import private_etc  # noqa: E402

SKIP = 77
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT_NAME = "com.tandry.quillon"


class Skip(Exception):
    pass


class Waits(Skip):
    """A scenario that needs a daemon feature this build does not have yet."""


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def enter_namespace(argv):
    """Re-runs this program in a private mount namespace (once)."""
    if os.environ.get("MARNOW_E2E_INSIDE") == "1":
        return
    if os.geteuid() != 0:
        skip("the suite isolates the home and /Library in a mount namespace, which needs root")
    unshare = shutil.which("unshare")
    if unshare is None:
        skip("unshare (util-linux) is not installed")
    probe = subprocess.run([unshare, "--mount", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        skip("no mount namespace here: " + probe.stderr.strip())
    env = dict(os.environ, MARNOW_E2E_INSIDE="1")
    result = subprocess.run([unshare, "--mount", "--propagation", "private", sys.executable] + argv, env=env)
    sys.exit(result.returncode)


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_until(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(step)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class World:
    """A temporary home with the support folder, the programs and a daemon."""

    def __init__(self, programs):
        self.programs = programs
        for name in ("marnowd", "marnowctl", "marnow-exec", "Marnow", "marnowctl-e2e"):
            if not os.access(os.path.join(programs, name), os.X_OK):
                skip("%s is not built in %s (configure with the default MARNOW_INSTALLED_EXECUTABLES_DIR "
                     "and MARNOW_TESTS=ON)" % (name, programs))
        self.root = tempfile.mkdtemp(prefix="marnow-e2e-")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)
        self._isolate()
        self.support = os.path.join(self.home, "Library", "Application Support", SUPPORT_NAME)
        os.makedirs(self.support, 0o700)
        os.chmod(os.path.join(self.home, "Library"), 0o700)
        self.jobs = os.path.join(self.support, "jobs")
        os.mkdir(self.jobs, 0o700)
        self.logs = os.path.join(self.home, "logs")
        os.mkdir(self.logs, 0o700)
        # No wait for the network: the machine may have none.
        self.write_settings({"networkWaitEnabled": False})
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("MARNOW_E2E_INSIDE", None)
        self.daemons = []
        self.keyed = False

    def _isolate(self):
        uid = os.getuid()
        real_home = pwd.getpwuid(uid).pw_dir
        # A private copy of the whole of /etc, which no account change on the
        # machine can take away, in which the current user's home is the
        # temporary one.
        private_etc.private_etc()

        def give_home(lines):
            out = []
            for line in lines:
                fields = line.split(":")
                if len(fields) >= 7 and fields[2] == str(uid):
                    fields[5] = self.home
                out.append(":".join(fields))
            return out
        private_etc.replace_lines("/etc/passwd", give_home)
        private_etc.check_home(uid, self.home)
        # The real home cannot be written here: what would fall back to it
        # fails loudly instead.
        private_etc.seal_home(real_home, keep=[self.root, SOURCE, self.programs,
                                               os.environ.get("MARNOW_E2E_HELPER_REGISTRY", "")])
        if os.path.isdir("/Library"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/Library"], check=True)
        # The approving control tool in the app's place.
        subprocess.run(["mount", "--bind", self.program("marnowctl-e2e"), self.program("Marnow")], check=True)
        self.e2e_in_place = True

    def app_in_place(self):
        """The real app at Marnow again (the control tool no longer stands in
        for it): for a scenario that runs the app itself."""
        if self.e2e_in_place:
            subprocess.run(["umount", self.program("Marnow")], check=True)
            self.e2e_in_place = False

    def private_run(self):
        """An empty tmpfs over /run (where /var/run points), inside this
        scenario's mount namespace: the helper's socket path is then this
        scenario's alone."""
        run = os.path.realpath("/var/run")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", run], check=True)

    def close(self):
        for daemon in self.daemons:
            daemon.kill()
        # Jobs left running on purpose by a scenario are ended here.
        for pid in self.job_pids():
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        if os.environ.get("MARNOW_E2E_KEEP") != "1":
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("kept " + self.root)

    def job_pids(self):
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    if ("HOME=" + self.home).encode() in f.read().split(b"\0"):
                        pids.append(int(name))
            except OSError:
                pass
        return [p for p in pids if p != os.getpid()]

    # ---- files ----

    def write_settings(self, settings):
        with open(os.path.join(self.support, "settings.json"), "w") as f:
            json.dump(settings, f)

    def job_path(self, label):
        return os.path.join(self.jobs, label + ".json")

    def write_job(self, label, argv, triggers, **extra):
        job = {"label": label, "argv": argv, "enabled": True, "triggers": triggers}
        job.update(extra)
        path = self.job_path(label)
        with open(path + ".tmp", "w") as f:
            json.dump(job, f, indent=2, sort_keys=True)
            f.write("\n")
        os.chmod(path + ".tmp", 0o600)
        os.rename(path + ".tmp", path)
        return path

    def log(self, name):
        return os.path.join(self.logs, name)

    def read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def runs(self, label=None):
        records = []
        for line in self.read(os.path.join(self.support, "runs.jsonl")).splitlines():
            if line.strip():
                record = json.loads(line)
                if label is None or record.get("label") == label:
                    records.append(record)
        return records

    # ---- programs ----

    def check_home(self):
        """Before a program runs: the password database still gives this
        user the temporary home (never the real one)."""
        private_etc.check_home(os.getuid(), self.home)

    def program(self, name):
        return os.path.join(self.programs, name)

    def ctl(self, *args, json_output=True, timeout=30):
        """marnowctl; returns (status, parsed JSON line or None, stdout, stderr)."""
        argv = [self.program("marnowctl")] + (["--json"] if json_output else []) + list(args)
        self.check_home()
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        parsed = None
        if json_output and done.stdout.strip():
            try:
                parsed = json.loads(done.stdout.strip().splitlines()[-1])
            except ValueError:
                parsed = None
        return done.returncode, parsed, done.stdout, done.stderr

    def owner(self, *args, check=True):
        """The control tool with the owner present (approvals, the ledger key)."""
        self.check_home()
        done = subprocess.run([self.program("Marnow")] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise AssertionError("%s failed with %d:\n%s%s" % (" ".join(args), done.returncode, done.stdout,
                                                                 done.stderr))
        return done

    def approve(self, label):
        if not self.keyed:
            self.owner("ledger", "resign")
            self.keyed = True
        self.owner("approve", label, "--sha256", sha256_file(self.job_path(label)))

    def approve_all(self, labels):
        """Approves every waiting job file in one step (the set `approve
        --list` shows), which must be exactly `labels`: one owner's approval
        for a crowd of jobs."""
        if not self.keyed:
            self.owner("ledger", "resign")
            self.keyed = True
        listed = json.loads(self.owner("--json", "approve", "--list").stdout.strip().splitlines()[-1])
        waiting = sorted(item["label"] for item in listed["unapproved"])
        if waiting != sorted(labels):
            raise AssertionError("waiting for approval: %r, expected %r" % (waiting, sorted(labels)))
        self.owner("approve", "--all", "--expect", listed["digest"])

    def reload(self):
        """A reload past the daemon's one-a-second limit (approve and the
        job-file verbs have just asked for one themselves)."""
        time.sleep(1.1)
        code, parsed, out, err = self.ctl("reload")
        if code != 0:
            raise AssertionError("reload: exit %d %s %s" % (code, out, err))

    def status(self, label):
        code, parsed, out, err = self.ctl("status", label)
        if code != 0 or parsed is None:
            raise AssertionError("status %s: exit %d %s %s" % (label, code, out, err))
        return parsed.get("result", parsed)

    def require_verb(self, *argv):
        """Skips the scenario when the running daemon answers that a verb is
        not available in this build."""
        code, parsed, out, err = self.ctl(*argv)
        text = out + err
        if "not available in this build" in text or "unsupported" in text:
            raise Waits("waits for the daemon's '%s' verb" % argv[0])
        return code, parsed

    def start_daemon(self, *args, ready=True, program=None):
        """marnowd of the build, or the one at `program`."""
        self.check_home()
        daemon = Daemon(self, list(args), program)
        self.daemons.append(daemon)
        if ready:
            daemon.wait_ready()
        return daemon


class Daemon:
    def __init__(self, world, args, program=None):
        self.world = world
        self.log_path = os.path.join(world.root, "marnowd-%d.log" % len(world.daemons))
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([program or world.program("marnowd")] + args, env=world.env, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        self.pid = self.process.pid

    def output(self):
        return self.world.read(self.log_path)

    def wait_ready(self, timeout=20):
        def started():
            if self.process.poll() is not None:
                raise AssertionError("marnowd exited with %d:\n%s" % (self.process.returncode, self.output()))
            return "daemon.started" in self.output()
        wait_until(started, timeout, "daemon.started")

    def signal(self, sig):
        self.process.send_signal(sig)

    def wait(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


def main(scenarios, argv):
    """Runs one named scenario: argv is [programs folder, scenario name], or
    ["--list"] for the names, separated by ";"."""
    if argv == ["--list"]:
        print(";".join(scenarios))
        sys.exit(0)
    enter_namespace([os.path.abspath(sys.argv[0])] + argv)
    programs, name = argv[0], argv[1]
    scenario = scenarios.get(name)
    if scenario is None:
        print("unknown scenario " + name)
        sys.exit(2)
    world = World(programs)
    try:
        scenario(world)
    except Skip as reason:
        print("SKIP: %s" % reason, flush=True)
        world.close()
        sys.exit(SKIP)
    except BaseException:
        for daemon in world.daemons:
            print("---- %s ----\n%s" % (daemon.log_path, daemon.output()))
        world.close()
        raise
    world.close()
    print("PASS " + name)
