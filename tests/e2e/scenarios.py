#!/usr/bin/env python3
"""End-to-end scenarios through the real marnowd, marnow-exec and marnowctl.

    scenarios.py <programs folder> <scenario>

Each scenario is one CTest test; see harness.py for the isolation. Times are
the daemon's real ones, so jobs use the shortest intervals and throttles a
job file allows.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Waits, main, pid_alive, wait_until  # noqa: E402
import helper_scenarios  # noqa: E402

SH = "/bin/sh"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def interval_job_runs_and_is_recorded(w):
    out = w.log("tick.out")
    w.write_job("com.e2e.tick", [SH, "-c", "echo tick"], {"interval": 1}, stdout=out,
                limits={"throttleSeconds": 1})
    w.approve("com.e2e.tick")
    w.start_daemon()
    wait_until(lambda: len(w.runs("com.e2e.tick")) >= 2, 15, "two interval runs")
    runs = w.runs("com.e2e.tick")
    for run in runs:
        check(run["exit"]["exitKind"] == "status" and run["exit"]["code"] == 0, "a run failed: %r" % run)
    check(w.read(out).count("tick\n") >= 2, "the log has the job's output")
    status = w.status("com.e2e.tick")
    check(status["enabled"] and not status["invalid"], "status: %r" % status)
    check(status.get("lastExit") is not None, "status shows the last exit: %r" % status)


def calendar_job_fires(w):
    # The finest calendar step is a minute: every minute, so it fires at the
    # next minute boundary (at most a minute from now).
    out = w.log("cal.out")
    w.write_job("com.e2e.cal", [SH, "-c", "date +%S"], {"calendar": [{}]}, stdout=out)
    w.approve("com.e2e.cal")
    w.start_daemon()
    status = w.status("com.e2e.cal")
    check(status.get("nextDue") is not None, "a calendar job has a next run: %r" % status)
    wait_until(lambda: w.runs("com.e2e.cal"), 75, "the calendar run")
    run = w.runs("com.e2e.cal")[0]
    check(run.get("trigger") in ("calendar", "schedule"), "trigger: %r" % run)
    second = int(w.read(out).split()[0])
    check(second < 5, "the run started on the minute, at second %d" % second)


def keepalive_crash_is_throttled_then_backed_off(w):
    out = w.log("crash.out")
    w.write_job("com.e2e.crash", [SH, "-c", "echo start; exit 1"], {"keepAlive": "always"}, stdout=out,
                limits={"throttleSeconds": 1})
    w.approve("com.e2e.crash")
    w.start_daemon()
    # Eight short failed runs inside the window open the crash-loop backoff.
    status = wait_until(lambda: (lambda s: s if s.get("phase") == "crashLoop" else None)(w.status("com.e2e.crash")),
                        25, "the crash loop")
    runs = w.runs("com.e2e.crash")
    check(len(runs) >= 8, "eight failures before the backoff, saw %d" % len(runs))
    starts = [r["startedAt"] for r in runs]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    check(min(gaps) >= 0.9, "respawns are throttled to one a second: %r" % gaps)
    count = len(runs)
    time.sleep(1.5)
    check(len(w.runs("com.e2e.crash")) == count, "no start while backing off")
    check(status.get("crashLoopLevel", 1) >= 1, "status: %r" % status)


def kickstart_and_stop_over_the_socket(w):
    w.write_job("com.e2e.manual", [SH, "-c", "echo up; exec sleep 60"], {"manual": True}, stdout=w.log("m.out"))
    w.approve("com.e2e.manual")
    w.start_daemon()
    code, parsed = w.require_verb("kickstart", "com.e2e.manual")
    check(code == 0, "kickstart: %d %r" % (code, parsed))
    status = wait_until(lambda: (lambda s: s if s.get("pid") else None)(w.status("com.e2e.manual")), 10, "running")
    pid = status["pid"]
    check(pid_alive(pid), "the job runs")
    code, parsed, out, err = w.ctl("stop", "com.e2e.manual")
    check(code == 0, "stop: %d %s %s" % (code, out, err))
    wait_until(lambda: not pid_alive(pid), 15, "the job to end")
    run = wait_until(lambda: w.runs("com.e2e.manual"), 10, "the run record")[0]
    check(run["exit"]["exitKind"] == "signal", "stopped by a signal: %r" % run)


def hand_edit_waits_for_approval(w):
    out = w.log("edit.out")
    # Without the shortest throttle an interval job runs every 10 s, as
    # long as the waits below.
    w.write_job("com.e2e.edit", [SH, "-c", "echo v1"], {"interval": 1}, stdout=out,
                limits={"throttleSeconds": 1})
    w.approve("com.e2e.edit")
    w.start_daemon()
    wait_until(lambda: "v1" in w.read(out), 10, "the approved definition to run")
    w.write_job("com.e2e.edit", [SH, "-c", "echo v2"], {"interval": 1}, stdout=out,
                limits={"throttleSeconds": 1})
    w.require_verb("reload")
    status = wait_until(lambda: (lambda s: s if s.get("invalid") else None)(w.status("com.e2e.edit")), 10,
                        "status invalid")
    check(status["invalid"], "status shows invalid")
    size = len(w.read(out))
    wait_until(lambda: len(w.read(out)) > size, 10, "runs to go on")
    check("v2" not in w.read(out), "the edited definition does not run before approval")
    w.approve("com.e2e.edit")
    w.reload()
    wait_until(lambda: "v2" in w.read(out), 10, "the approved edit to run")
    check(not w.status("com.e2e.edit")["invalid"], "valid again")


def kill9_restart_adopts_the_job(w):
    out = w.log("adopt.out")
    w.write_job("com.e2e.adopt", [SH, "-c", "echo $$; sleep 4; exit 7"], {"atStart": True}, stdout=out,
                limits={"throttleSeconds": 60})
    w.approve("com.e2e.adopt")
    first = w.start_daemon()
    w.require_verb("health")
    pid = wait_until(lambda: w.status("com.e2e.adopt").get("pid"), 10, "the job's pid")
    first.signal(signal.SIGKILL)
    first.wait()
    check(pid_alive(pid), "the job outlives the daemon")
    w.start_daemon()
    status = w.status("com.e2e.adopt")
    check(status.get("pid") == pid and status.get("phase") == "running", "the same pid is adopted: %r" % status)
    run = wait_until(lambda: w.runs("com.e2e.adopt"), 15, "the adopted exit")[0]
    check(run.get("pid") == pid, "the recorded run is the adopted pid: %r" % run)
    check(len([r for r in w.runs("com.e2e.adopt")]) == 1, "no second run was started")


def stop_signal_leaves_the_job_running(w):
    for sig in (signal.SIGTERM, signal.SIGINT):
        label = "com.e2e.leave" + sig.name.lower()
        w.write_job(label, [SH, "-c", "exec sleep 60"], {"atStart": True})
        w.approve(label)
        daemon = w.start_daemon()
        pid = wait_until(lambda: w.status(label).get("pid"), 10, "the job's pid")
        daemon.signal(sig)
        check(daemon.wait() == 0, "%s: the daemon exits 0" % sig.name)
        check(pid_alive(pid), "%s: the job is left running" % sig.name)
        check(not os.path.exists(os.path.join(w.support, "run", "control.sock")), "the socket is removed")
        os.kill(pid, signal.SIGKILL)
        os.remove(w.job_path(label))


def symlinked_log_is_refused(w):
    target = w.log("target.txt")
    with open(target, "w") as f:
        f.write("keep\n")
    link = w.log("link.out")
    os.symlink(target, link)
    w.write_job("com.e2e.link", [SH, "-c", "echo link-job-output"], {"atStart": True}, stdout=link)
    w.approve("com.e2e.link")
    daemon = w.start_daemon()
    run = wait_until(lambda: w.runs("com.e2e.link"), 10, "the refused start's record")[0]
    # A refusal is the start's skip with its reason, never an exit of a
    # program that did not run.
    check("exit" not in run and "cannot open log" in run.get("skipReason", ""), "refused: %r" % run)
    check("cannot open log" in (w.status("com.e2e.link").get("lastSkip") or ""), "status names the refusal")
    check(w.read(target) == "keep\n", "nothing was written through the link")
    check("link-job-output" not in daemon.output(), "the job never ran")


def command_line_errors(w):
    rows = [
        (["--shim"], "marnowd: --shim needs a value"),
        (["--support-dir"], "marnowd: --support-dir needs a value"),
        (["--watchdog-seconds", "soon"], "marnowd: --watchdog-seconds has an invalid value"),
        (["--watchdog-seconds", " 5"], "marnowd: --watchdog-seconds has an invalid value"),
        (["--watchdog-seconds", "5s"], "marnowd: --watchdog-seconds has an invalid value"),
        (["extra"], "marnowd: unknown argument extra"),
        (["-help"], "marnowd: unknown argument -help"),
        (["--support-dir=/tmp/x"], "marnowd: unknown argument --support-dir=/tmp/x"),
        (["--no-agents-dir", "-v"], "marnowd: unknown argument -v"),
        (["--support-dir", "--shim", "--bogus"], "marnowd: unknown argument --bogus"),
    ]
    for argv, line in rows:
        done = subprocess.run([w.program("marnowd")] + argv, env=w.env, capture_output=True, text=True, timeout=10)
        check(done.returncode == 64, "%r: status %d" % (argv, done.returncode))
        check(done.stderr == line + "\n", "%r: stderr %r" % (argv, done.stderr))
        check(done.stdout == "", "%r: nothing on stdout" % argv)
    # A support folder that cannot be made: the start fails with status 1.
    blocker = os.path.join(w.root, "file")
    with open(blocker, "w"):
        pass
    done = subprocess.run([w.program("marnowd"), "--support-dir", blocker + "/support", "--watchdog-seconds", "0.5"],
                          env=w.env, capture_output=True, text=True, timeout=20)
    check(done.returncode == 1, "start failure: status %d\n%s" % (done.returncode, done.stderr))
    check(done.stderr.splitlines()[-1].startswith("marnowd: could not start: "), done.stderr)
    check("daemon.start.failed" in done.stderr, "the failure is logged")


def rows(parsed):
    return [row["label"] for row in (parsed if isinstance(parsed, list) else parsed["result"])]


def ctl_reading_verbs(w):
    label = "com.e2e.read"
    out = w.log("read.out")
    w.write_job(label, [SH, "-c", "echo first; echo second >&2; echo third"], {"atStart": True}, stdout=out)
    w.approve(label)
    w.start_daemon()
    wait_until(lambda: w.runs(label), 10, "the run")
    code, parsed, o, e = w.ctl("list")
    check(code == 0 and rows(parsed) == [label], "list: %d %s %s" % (code, o, e))
    code, _, o, e = w.ctl("list", json_output=False)
    check(code == 0 and label in o, "list as text: %s" % o)
    code, parsed, o, e = w.ctl("status", label)
    check(code == 0 and parsed["label"] == label and parsed["phase"] == "idle", "status: %s" % o)
    code, _, o, e = w.ctl("status", label, json_output=False)
    check(code == 0 and label in o, "status as text: %s" % o)
    code, parsed, o, e = w.ctl("tail", label)
    check(code == 0 and parsed["lines"] == ["first", "third"], "tail: %s" % o)
    # An unknown label: 10 + the error's position, and the JSON failure line.
    code, parsed, o, e = w.ctl("status", "com.e2e.nothing")
    check(10 <= code < 64 and parsed["ok"] is False and parsed["exitCode"] == code, "unknown label: %d %s" % (code, o))
    code, _, o, e = w.ctl("status", "com.e2e.nothing", json_output=False)
    check(10 <= code < 64 and e.startswith("marnowctl: "), "unknown label as text: %d %s" % (code, e))
    for daemon in w.daemons:
        daemon.kill()
    code, parsed, o, e = w.ctl("list")
    check(code == 69, "daemon down: %d %s %s" % (code, o, e))


def ctl_control_verbs(w):
    label = "com.e2e.verbs"
    w.write_job(label, [SH, "-c", "echo line-$$; exec sleep 30"], {"manual": True}, stdout=w.log("verbs.out"),
                limits={"exitTimeoutSeconds": 2, "throttleSeconds": 1})
    w.approve(label)
    w.start_daemon()
    code, _ = w.require_verb("start", label)
    check(code == 0, "start")
    first = wait_until(lambda: w.status(label).get("pid"), 10, "running")
    code, parsed, o, e = w.ctl("run-now", label)
    check(10 <= code < 64, "run-now refuses a running job: %d %s" % (code, o))
    check(w.ctl("kickstart", "-k", label)[0] == 0, "kickstart -k")
    second = wait_until(lambda: (lambda p: p if p and p != first else None)(w.status(label).get("pid")), 10,
                        "a new run")
    check(not pid_alive(first), "kickstart -k ended the first run")
    check(w.ctl("stop", label)[0] == 0, "stop")
    wait_until(lambda: not pid_alive(second), 10, "the run to end")
    wait_until(lambda: w.status(label).get("phase") == "idle", 10, "idle after stop")
    time.sleep(1.1)
    check(w.ctl("run-now", label)[0] == 0, "run-now of an idle job")
    check(w.ctl("disable", label)[0] == 0, "disable")
    check(not w.status(label)["enabled"], "disabled")
    check(w.ctl("enable", label)[0] == 0, "enable")
    check(w.status(label)["enabled"], "enabled")
    w.reload()
    code, parsed = w.require_verb("health")
    check(code == 0, "health: %r" % parsed)
    code, parsed, o, e = w.ctl("notices")
    check(code == 0, "notices: %s %s" % (o, e))


def add_approve_edit_remove(w):
    label = "com.e2e.added"
    out = w.log("added.out")
    w.start_daemon()
    code, parsed, o, e = w.ctl("add", "--label", label, "--program", SH, "--arg", "-c", "--arg", "echo added",
                               "--every", "10s", "--stdout", out)
    check(code == 0, "add: %d %s %s" % (code, o, e))
    w.require_verb("reload")
    # Not approved yet: the daemon does not run it (it has no job of that
    # label, and says the file waits; or one it shows as invalid).
    code, parsed, o, e = w.ctl("status", label)
    check((code == 25 and parsed["error"]["code"] == "unapproved") or parsed["invalid"] or not parsed["runnable"],
          "a new file waits for approval: %s" % o)
    time.sleep(1)
    check(not w.runs(label) and "added" not in w.read(out), "nothing ran before the approval")
    w.approve(label)
    w.reload()
    check(w.ctl("run-now", label)[0] == 0, "run-now")
    wait_until(lambda: "added" in w.read(out), 10, "the approved job to run")
    code, parsed, o, e = w.ctl("edit-schedule", "--yes", label, "--every", "20s")
    check(code == 0, "edit-schedule: %d %s %s" % (code, o, e))
    wait_until(lambda: w.status(label)["invalid"], 10, "the edit to wait for approval")
    check(w.status(label).get("interval") == 10, "the approved schedule stays until approval")
    w.approve(label)
    w.reload()
    wait_until(lambda: not w.status(label)["invalid"], 10, "the approved edit")
    check(w.status(label).get("interval") == 20, "the new schedule: %r" % w.status(label))
    code, parsed, o, e = w.ctl("remove", "--yes", label)
    check(code == 0, "remove: %d %s %s" % (code, o, e))
    wait_until(lambda: label not in rows(w.ctl("list")[1]), 10, "the job to go")


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed_list(w):
    """The daemon answers list within a second, timed from the request to the
    answer on its socket: starting a client process, slow on a loaded machine,
    is no part of the daemon's answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(10)
        connection.connect(os.path.join(w.support, "run", "control.sock"))
        started = time.monotonic()
        connection.sendall(b'{"v":1,"id":"timed","verb":"list"}\n')
        answer = b""
        while b"\n" not in answer:
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
        elapsed = time.monotonic() - started
    check(b"\n" in answer and json.loads(answer.split(b"\n")[0]).get("ok") is True, "list: %r" % answer)
    check(elapsed < 1.0, "list answered after %.2f s" % elapsed)


def hostile_files_in_the_jobs_folder(w):
    out = w.log("alive.out")
    w.write_job("com.e2e.alive", [SH, "-c", "echo tick"], {"interval": 1}, stdout=out,
                limits={"throttleSeconds": 1})
    w.approve("com.e2e.alive")
    daemon = w.start_daemon()
    wait_until(lambda: w.runs("com.e2e.alive"), 15, "the first run")
    before = resident_kib(daemon.pid)

    os.mkfifo(w.job_path("com.e2e.fifo"), 0o600)
    os.symlink("/dev/zero", w.job_path("com.e2e.zero"))
    os.symlink(os.path.join(w.jobs, "nowhere.json"), w.job_path("com.e2e.dangling"))
    with open(w.job_path("com.e2e.big"), "w") as f:
        f.write(" " * (2 << 20))
    for _ in range(3):
        timed_list(w)
        time.sleep(1.1)  # past the reload rate limit
        code, parsed, o, e = w.ctl("reload")
        check(code == 0 and parsed.get("result", parsed)["invalid"] == 3, "reload: %d %s %s" % (code, o, e))
    timed_list(w)

    def reported(d):
        lines = [line for line in d.output().splitlines() if "job.invalid" in line]
        for label, reason in (("com.e2e.fifo", "not a regular file"), ("com.e2e.zero", "not a regular file"),
                              ("com.e2e.big", "file is larger than 1048576 bytes")):
            check(any("file=" + label in line and reason in line for line in lines),
                  "%s is reported:\n%s" % (label, d.output()))

    reported(daemon)
    check("com.e2e.dangling" not in daemon.output(), "a dangling link is passed over")
    count = len(w.runs("com.e2e.alive"))
    wait_until(lambda: len(w.runs("com.e2e.alive")) >= count + 2, 10, "the other job to go on running")
    grown = resident_kib(daemon.pid) - before
    check(grown < 32 * 1024, "the daemon grew by %d KiB" % grown)

    # A restart with all of them present starts and answers.
    daemon.signal(signal.SIGTERM)
    check(daemon.wait() == 0, "the daemon stops")
    again = w.start_daemon()
    timed_list(w)
    reported(again)
    count = len(w.runs("com.e2e.alive"))
    wait_until(lambda: len(w.runs("com.e2e.alive")) > count, 10, "runs after the restart")


def install_local_in_a_scratch_root(w):
    script = os.path.join(SOURCE, "scripts", "install-local.sh")
    dest = os.path.join(w.root, "dest")
    pin = "ab" * 32

    def install(*args):
        return subprocess.run(["bash", script, "--destdir", dest, "--programs", w.programs] + list(args),
                              capture_output=True, text=True, timeout=60)

    for bad in ("AB" * 32, "ab" * 31 + "a", "ab" * 32 + "'; touch /x"):
        done = install("--replace-pin", bad)
        check(done.returncode == 1 and "64 lower-case" in done.stderr, "bad pin %r: %s" % (bad, done.stderr))
        check(not os.path.exists(dest + "/Applications"), "nothing installed for a bad pin")
    done = install("--pin-for", "marnow-no-such-user", pin)
    check(done.returncode == 1 and "no user marnow-no-such-user" in done.stderr, "--pin-for: %s" % done.stderr)
    check(not os.path.exists(dest + "/Applications"), "nothing installed for an unknown user")

    # No pin unless asked for.
    done = install()
    check(done.returncode == 0, "install: %s %s" % (done.stdout, done.stderr))
    pins = dest + "/Library/Application Support/com.tandry.quillon/pins"
    check(not os.path.exists(pins) and "no ledger key pin written" in done.stdout, "no pin: %s" % done.stdout)
    bundle = dest + "/Applications/Marnow.app/Contents/MacOS"
    for name in ("marnowd", "marnowctl", "marnow-exec", "marnow-keychain"):
        info = os.lstat(os.path.join(bundle, name))
        check(info.st_uid == 0 and info.st_mode & 0o7777 == 0o755, "%s: %o" % (name, info.st_mode))
    for name in ("marnowd", "marnowctl", "marnow-keychain"):
        check(os.readlink(dest + "/usr/local/bin/" + name) == "/Applications/Marnow.app/Contents/MacOS/" + name,
              name + " is linked into /usr/local/bin")
    pam = os.path.join(SOURCE, "packaging", "pam.d", "marnowctl")
    if os.path.exists(pam):
        check(w.read(dest + "/etc/pam.d/marnowctl") == w.read(pam), "the PAM service is installed")

    # The rest of the bundle comes from the Contents folder around the
    # programs; the helper's list only with --root-owned.
    contents = os.path.dirname(os.path.realpath(w.programs))
    app = dest + "/Applications/Marnow.app/Contents"
    for name in ("Info.plist", "Resources/job-notes.json", "Library/LaunchAgents/com.tandry.quillon.agent.plist"):
        check(w.read(app + "/" + name) == w.read(contents + "/" + name), name + " is the build's")
        info = os.lstat(app + "/" + name)
        check(info.st_uid == 0 and info.st_mode & 0o7777 == 0o644, "%s: %o" % (name, info.st_mode))
    check(not os.path.exists(app + "/Library/LaunchDaemons"), "no helper list without --root-owned")
    desktop = dest + "/usr/local/share/applications/com.tandry.quillon.desktop"
    if os.access(os.path.join(w.programs, "Marnow"), os.X_OK):
        check(os.lstat(bundle + "/Marnow").st_mode & 0o7777 == 0o755, "the app is installed")
        check(w.read(desktop) == w.read(os.path.join(SOURCE, "packaging", "com.tandry.quillon.desktop")),
              "the desktop entry is installed")
        check(os.stat(desktop).st_mode & 0o7777 == 0o644, "the desktop entry's mode")
        check("Exec=/Applications/Marnow.app/Contents/MacOS/Marnow\n" in w.read(desktop), w.read(desktop))
        validate = shutil.which("desktop-file-validate")
        if validate:
            done = subprocess.run([validate, desktop], capture_output=True, text=True, timeout=30)
            check(done.returncode == 0 and not done.stdout.strip(), "desktop-file-validate: " + done.stdout)
    else:
        check(not os.path.exists(desktop) and "no app and no desktop entry" in done.stdout, done.stdout)

    # Programs from a folder that is no bundle: only the programs.
    loose = os.path.join(w.root, "loose")
    os.mkdir(loose)
    for name in ("marnowd", "marnowctl", "marnow-exec", "marnow-keychain"):
        shutil.copy2(os.path.join(w.programs, name), os.path.join(loose, name))
    done = subprocess.run(["bash", script, "--destdir", w.root + "/dest-loose", "--programs", loose],
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == 0 and "only the programs were installed" in done.stdout, done.stdout + done.stderr)
    check(not os.path.exists(w.root + "/dest-loose/Applications/Marnow.app/Contents/Info.plist"), "no Info.plist")
    check(os.path.exists(w.root + "/dest-loose/Applications/Marnow.app/Contents/MacOS/marnowd"), "the programs")

    # --replace-pin pins for the user who runs it (root here), --pin-for for the user named.
    done = install("--replace-pin", pin)
    check(done.returncode == 0, "install: %s %s" % (done.stdout, done.stderr))
    pin_path = pins + "/ledger-key-%d.sha256" % os.getuid()
    check(w.read(pin_path) == pin + "\n", "the pin holds the fingerprint and a line feed")
    check(os.stat(pin_path).st_mode & 0o7777 == 0o644 and os.stat(pin_path).st_uid == 0, "pin owner and mode")
    folder = os.path.dirname(pin_path)
    while folder != dest:
        info = os.stat(folder)
        check(info.st_uid == 0 and info.st_mode & 0o022 == 0, "%s is root's alone" % folder)
        folder = os.path.dirname(folder)
    done = install("--pin-for", "nobody", "cd" * 32)
    check(done.returncode == 0, "--pin-for: %s %s" % (done.stdout, done.stderr))
    check(w.read(pins + "/ledger-key-65534.sha256") == "cd" * 32 + "\n", "--pin-for pins nobody's key")
    check(w.read(pin_path) == pin + "\n", "and leaves root's pin alone")

    # Again without a pin option: every pin stays.
    done = install()
    check(done.returncode == 0 and w.read(pin_path) == pin + "\n", "a pin is kept: %s" % done.stdout)
    check(sorted(os.listdir(pins)) == ["ledger-key-0.sha256", "ledger-key-65534.sha256"], "no stray files")


HELPER_SOCKET = "/var/run/com.tandry.quillon.helper.sock"
UUID_PATTERN = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


class ScriptedHelper:
    """A stand-in for the privileged helper at its real socket path: reads one
    request line per connection, records it, and writes the answer that
    `answer(request)` gives (None: close without answering)."""

    def __init__(self, answer):
        self.answer = answer
        self.lines = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(HELPER_SOCKET)
        self.server.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                line = data.decode("utf-8").rstrip("\n")
                self.lines.append(line)
                reply = self.answer(json.loads(line))
                if reply is not None:
                    connection.sendall((json.dumps(reply, sort_keys=True, separators=(",", ":")) + "\n").encode())

    def requests(self, label):
        return [line for line in self.lines if json.loads(line).get("label") == label]

    def close(self):
        self.server.close()


def root_job(w, label, triggers):
    w.write_job(label, ["/bin/sh", "-c", "id -u"], triggers, policy={"runAs": "root"})
    w.approve(label)


def root_job_without_helper(w):
    # The real daemon (no --support-dir, so it holds a client on the helper's
    # socket path) with nothing listening there, while the helper's program is
    # in the build's program folder: the helper is not running, which is what
    # the start's failure says, with what to do, in every place the owner
    # looks.
    w.private_run()
    label = "com.e2e.root"
    root_job(w, label, {"manual": True})
    daemon = w.start_daemon()
    why = ("the helper does not answer at /var/run/com.tandry.quillon.helper.sock (No such file or directory); "
           "start it (README: Root jobs)")
    code, parsed, out, err = w.ctl("kickstart", label, json_output=False)
    check(code == 18, "kickstart without a helper: %d %s %s" % (code, out, err))
    check(err.strip() == "marnowctl: " + why, err)
    wait_until(lambda: "root.helper.unreachable" in daemon.output(), 10, "the unreachable helper in the log")
    line = [l for l in daemon.output().splitlines() if "root.helper.unreachable" in l][0]
    check("label=" + label in line and "why=" in line and "unreachable" in line.split("why=")[1], line)

    code, parsed, out, err = w.ctl("status", label, json_output=False)
    check(code == 0 and "  last skip  " + why + "\n" in out, "status: %d %r %r" % (code, out, err))
    code, parsed, out, err = w.ctl("list", json_output=False)
    row = [l for l in out.splitlines() if l.startswith(label + " ")]
    check(code == 0 and len(row) == 1 and row[0].endswith("not started: " + why), "list: %d %r" % (code, out))
    code, parsed, out, err = w.ctl("health")
    alerts = parsed.get("result", parsed).get("alerts", []) if parsed else []
    check(code == 0 and "root jobs not started: 1 enabled root job(s) the privileged helper did not start - "
          "%s (%s)" % (label, why) in alerts, "health: %d %r" % (code, out))


def root_job_through_scripted_helper(w):
    w.private_run()
    answers = {
        "com.e2e.root.started": {"v": 1, "ok": True, "result": {"label": "com.e2e.root.started", "pid": 4100}},
        "com.e2e.root.already": {"v": 1, "ok": False,
                                 "error": {"code": "invalidState", "message": "already running (pid 7)"}},
        "com.e2e.root.refused": {"v": 1, "ok": False,
                                 "error": {"code": "refused", "message": "not approved in the helper: approve "
                                                                        "it in Settings → Root jobs"}},
        "com.e2e.root.silent": None,
    }
    manual = []  # the answers to the manual job's requests, in order

    def answer(request):
        label = request.get("label")
        if label in answers:
            reply = answers[label]
        else:
            reply = manual.pop(0)
        if reply is not None:
            reply = dict(reply, id=request["id"])
        return reply

    helper = ScriptedHelper(answer)
    try:
        for label in answers:
            root_job(w, label, {"atStart": True})
        root_job(w, "com.e2e.root.manual", {"manual": True})
        daemon = w.start_daemon()

        # Each at-start job is asked for once, and each answer is logged.
        events = {
            "com.e2e.root.started": "root.job.schedule.started",
            "com.e2e.root.already": "root.job.schedule.alreadyRunning",
            "com.e2e.root.refused": "root.job.schedule.refused",
            "com.e2e.root.silent": "root.job.schedule.unreachable",
        }
        for label, event in events.items():
            wait_until(lambda: any(event in l and "label=" + label in l for l in daemon.output().splitlines()),
                       15, event + " for " + label)
            line = [l for l in daemon.output().splitlines() if event in l and "label=" + label in l][0]
            check("trigger=atStart" in line, line)
            requests = helper.requests(label)
            check(len(requests) == 1, "%s: %r" % (label, requests))
            request = json.loads(requests[0])
            check(requests[0] == json.dumps({"id": request["id"], "label": label, "v": 1, "verb": "run"},
                                            sort_keys=True, separators=(",", ":")), requests[0])
            check(UUID_PATTERN.match(request["id"]), request["id"])
        refused = [l for l in daemon.output().splitlines() if "root.job.schedule.refused" in l][0]
        check("code=refused" in refused and "not approved in the helper" in refused, refused)
        silent = [l for l in daemon.output().splitlines() if "root.job.schedule.unreachable" in l][0]
        check("the helper closed the connection without answering" in silent, silent)

        # kickstart: the helper's refusal is the tool's failure ...
        label = "com.e2e.root.manual"
        manual.append(answers["com.e2e.root.refused"])
        code, parsed, out, err = w.ctl("kickstart", label, json_output=False)
        check(code == 12, "a refused kickstart: %d %s %s" % (code, out, err))
        check(err.strip() == "marnowctl: not approved in the helper: approve it in Settings → Root jobs", err)
        # ... and its result is the tool's answer.
        manual.append({"v": 1, "ok": True, "result": {"label": label, "pid": 4242}})
        code, parsed, out, err = w.ctl("kickstart", label)
        check(code == 0, "kickstart: %d %s %s" % (code, out, err))
        result = parsed.get("result", parsed)
        check(result.get("action") == "started" and result.get("phase") == "helper" and result.get("pid") == 4242,
              "kickstart result: %r" % parsed)
        requests = [json.loads(line) for line in helper.requests(label)]
        check([r["verb"] for r in requests] == ["run", "run"], "%r" % requests)
        check(len(set(r["id"] for r in requests)) == 2, "each request has its own id")

        # A daemon given --support-dir (here the same folder) holds no helper
        # client: its root jobs are not asked for, and kickstart says so.
        daemon.kill()
        asked = len(helper.lines)
        second = w.start_daemon("--support-dir", w.support)
        code, parsed, out, err = w.ctl("kickstart", label, json_output=False)
        check(code == 18 and err.strip() == "marnowctl: this marnowd does not use the privileged helper (a daemon "
              "started with --support-dir runs no root jobs)", "no helper client: %d %s %s" % (code, out, err))
        time.sleep(0.5)
        check(len(helper.lines) == asked, "the helper was not contacted: %r" % helper.lines[asked:])
        check("root.helper.unreachable" not in second.output() and "root.job.schedule" not in second.output(),
              second.output())
    finally:
        helper.close()


SCRATCH_BASE = "/var/lib/marnow-tests"
HELPER_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.tandry.quillon.helper</string>
  <key>BundleProgram</key><string>Contents/MacOS/marnow-helper</string>
</dict>
</plist>
"""


class ScratchBundle:
    """A root-owned Marnow.app with copies of real programs of the build, in
    a root-owned 0755 scratch folder (not under the sticky /tmp, whose
    ancestors could be changed by anyone), with the helper's property list
    and a stand-in executable where the helper belongs."""

    def __init__(self, w, programs):
        os.makedirs(SCRATCH_BASE, 0o755, exist_ok=True)
        os.chmod(SCRATCH_BASE, 0o755)
        self.root = tempfile.mkdtemp(prefix="e2e-bundle-", dir=SCRATCH_BASE)
        os.chmod(self.root, 0o755)
        self.app = os.path.join(self.root, "Marnow.app")
        self.macos = os.path.join(self.app, "Contents", "MacOS")
        daemons = os.path.join(self.app, "Contents", "Library", "LaunchDaemons")
        for folder in (self.app, os.path.dirname(self.macos), self.macos, os.path.dirname(daemons), daemons):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)
        for name, source in programs.items():
            self.install(os.path.join(self.macos, name), source)
        self.install(os.path.join(self.macos, "marnow-helper"), "/bin/true")
        with open(os.path.join(daemons, "com.tandry.quillon.helper.plist"), "w") as f:
            f.write(HELPER_PLIST)
        os.chmod(os.path.join(daemons, "com.tandry.quillon.helper.plist"), 0o644)

    @staticmethod
    def install(path, source):
        shutil.copyfile(source, path)
        os.chmod(path, 0o755)

    def program(self, name):
        return os.path.join(self.macos, name)

    def run(self, w, name, *args, json_output=False):
        argv = [self.program(name)] + (["--json"] if json_output else []) + list(args)
        done = subprocess.run(argv, env=w.env, capture_output=True, text=True, timeout=30)
        parsed = None
        if json_output and done.stdout.strip():
            parsed = json.loads(done.stdout.strip().splitlines()[-1])
        return done.returncode, parsed, done.stdout, done.stderr

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def private_registry():
    """The build's helper registry (where systemd does not run) under an
    empty tmpfs in this scenario's mount namespace."""
    registry = os.environ.get("MARNOW_E2E_HELPER_REGISTRY")
    if not registry:
        raise Waits("the build does not name its helper registry (MARNOW_E2E_HELPER_REGISTRY)")
    os.makedirs(registry, 0o755, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", registry], check=True)
    return registry


def rows_of(text):
    """The rows of a key-value block: {key: [values]}."""
    found = {}
    for line in text.splitlines()[1:]:
        key, _, value = line.strip().partition("  ")
        found.setdefault(key, []).append(value.strip())
    return found


def helper_verb_in_a_root_owned_bundle(w):
    # A private /run: no helper socket and no systemd, so registration goes
    # to the registry file, itself under a private tmpfs.
    w.private_run()
    registry = private_registry()
    bundle = ScratchBundle(w, {"marnowctl": w.program("marnowctl")})
    try:
        # No helper: reported in full, and the exit status says it does not answer.
        code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "status")
        check(code == 69, "status without a helper: %d %s %s" % (code, out, err))
        rows = rows_of(out)
        check(out.startswith("privileged helper\n"), out)
        check(rows.get("registration") == ["notRegistered (register it as root: 'sudo marnowctl helper register')"],
              out)
        check(rows.get("answers") == ["no"], out)
        check(len(rows.get("problem", [])) == 1 and rows["problem"][0].startswith("the helper does not answer at "),
              out)
        code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "status", json_output=True)
        check(code == 69 and parsed["ok"] is False and parsed["exitCode"] == 69 and
              parsed["reachable"] is False and parsed["jobs"] == [] and
              parsed["registration"] == "notRegistered" and parsed["action"] == "helperStatus", out)

        # A helper that refuses the ping: its refusal is the problem, and the
        # list is not asked for.
        helper = ScriptedHelper(lambda request: {"v": 1, "ok": False, "error": {
            "code": "forbidden", "message": "uid 0 is not the console user"}})
        try:
            code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "status")
        finally:
            helper.close()
        check(code == 12, "status, forbidden: %d %s %s" % (code, out, err))
        check(rows_of(out).get("answers") == ["refused (forbidden: uid 0 is not the console user)"], out)
        check("problem" not in rows_of(out), out)
        check([json.loads(l)["verb"] for l in helper.lines] == ["ping"], "%r" % helper.lines)

        # A helper that answers and lists a running job.
        os.unlink(HELPER_SOCKET)

        def listing(request):
            if request["verb"] == "ping":
                return {"v": 1, "ok": True, "id": request["id"], "result": {"pong": True}}
            return {"v": 1, "ok": True, "id": request["id"],
                    "result": {"jobs": [{"label": "a", "approved": True, "running": 42}]}}
        helper = ScriptedHelper(listing)
        try:
            code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "status")
        finally:
            helper.close()
        check(code == 0 and rows_of(out).get("root job") == ["a: approved, running (pid 42)"], out)
        check(rows_of(out).get("answers") == ["yes"] and "problem" not in rows_of(out), out)
        check([json.loads(l)["verb"] for l in helper.lines] == ["ping", "list"], "%r" % helper.lines)
        check(all(json.loads(l)["id"].startswith("ctl-helper-") for l in helper.lines), "%r" % helper.lines)
        os.unlink(HELPER_SOCKET)

        # A bundle that someone other than root can change is not registered.
        subprocess.run(["chown", "-R", "65534", bundle.app], check=True)
        code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "register", json_output=True)
        check(code == 1 and parsed["error"]["code"] == "helperRegisterFailed", "65534: %d %s %s" % (code, out, err))
        message = parsed["error"]["message"]
        check(message.startswith("refusing to register the root helper: the helper's bundle executable's path is "
                                 "not safe: " + bundle.app + " is owned by uid 65534. Install the app root-owned "
                                 "first: install-local.sh --root-owned"), message)
        check(os.listdir(registry) == [], "nothing registered: %r" % os.listdir(registry))
        subprocess.run(["chown", "-R", "0", bundle.app], check=True)

        # Registered once; then it is enabled already.
        code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "register")
        check(code == 0, "register: %d %s %s" % (code, out, err))
        check(rows_of(out).get("outcome") == ["registered"] and rows_of(out).get("registration") == ["enabled"],
              out)
        with open(os.path.join(registry, "com.tandry.quillon.helper.plist.json")) as f:
            check(json.load(f) == {"status": 1}, "the registry records the helper")
        code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "register", json_output=True)
        check(code == 0 and parsed == {"ok": True, "action": "helperRegister", "outcome": "alreadyEnabled",
                                       "registration": "enabled"}, out)
        code, parsed, out, err = bundle.run(w, "marnowctl", "helper", "status", json_output=True)
        check(parsed["registration"] == "enabled", out)
    finally:
        bundle.close()


def app_reserved_slot(w):
    """With the daemon's ordinary connections all taken, the app of the
    daemon's own bundle still gets in; the control tool and a copy of the app
    elsewhere do not."""
    bundle = ScratchBundle(w, {"marnowd": w.program("marnowd"), "marnowctl": w.program("marnowctl"),
                               "marnow-exec": w.program("marnow-exec"), "Marnow": w.program("Marnow")})
    elsewhere = os.path.join(bundle.root, "elsewhere")
    os.mkdir(elsewhere, 0o755)
    ScratchBundle.install(os.path.join(elsewhere, "Marnow"), w.program("Marnow"))
    held = []
    try:
        w.start_daemon(program=bundle.program("marnowd"))
        control = os.path.join(w.support, "run", "control.sock")
        for _ in range(16):
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(control)
            held.append(connection)
        # The daemon answers each held connection; so all 16 are admitted.
        for connection in held:
            connection.sendall(b'{"v":1,"id":"held","verb":"health"}\n')
            connection.settimeout(10)
            check(b"\n" in connection.recv(65536), "a held connection is served")

        # Refused: busy "too many connections", even when the refusal closes
        # the connection before the client's request is sent.
        code, parsed, out, err = bundle.run(w, "marnowctl", "list", json_output=True)
        check(code == 14 and "too many connections" in out + err,
              "marnowctl over the limit: %d %s %s" % (code, out, err))
        code, parsed, out, err = bundle.run(w, "Marnow", "list", json_output=True)
        check(code == 0 and parsed is not None, "the app in its reserved slot: %d %s %s" % (code, out, err))
        done = subprocess.run([os.path.join(elsewhere, "Marnow"), "--json", "list"], env=w.env,
                              capture_output=True, text=True, timeout=30)
        check(done.returncode == 14 and "too many connections" in done.stdout + done.stderr,
              "a copy elsewhere: %d %s %s" % (done.returncode, done.stdout, done.stderr))
    finally:
        for connection in held:
            connection.close()
        bundle.close()


SCENARIOS = {
    "interval": interval_job_runs_and_is_recorded,
    "calendar": calendar_job_fires,
    "keepalive-backoff": keepalive_crash_is_throttled_then_backed_off,
    "kickstart-stop": kickstart_and_stop_over_the_socket,
    "hand-edit": hand_edit_waits_for_approval,
    "adopt-after-kill": kill9_restart_adopts_the_job,
    "stop-signals": stop_signal_leaves_the_job_running,
    "symlinked-log": symlinked_log_is_refused,
    "command-line": command_line_errors,
    "ctl-reading": ctl_reading_verbs,
    "ctl-control": ctl_control_verbs,
    "add-to-remove": add_approve_edit_remove,
    "install-local": install_local_in_a_scratch_root,
    "hostile-job-files": hostile_files_in_the_jobs_folder,
    "root-helper-absent": root_job_without_helper,
    "root-helper-scripted": root_job_through_scripted_helper,
    "root-helper-verb": helper_verb_in_a_root_owned_bundle,
    "app-reserved-slot": app_reserved_slot,
}
SCENARIOS.update(helper_scenarios.SCENARIOS)

if __name__ == "__main__":
    main(SCENARIOS, sys.argv[1:])
