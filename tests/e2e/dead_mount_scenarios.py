#!/usr/bin/env python3
"""End-to-end scenario of a volume that stops answering: jobs that watch,
require, keep alive on and log to a FUSE mount whose server answers the
handshake and nothing more (fuse_never_answers.py), beside an interval job
and a job that needs a path in the home. The daemon must become ready, go on
answering and running the other jobs, say which paths do not answer, answer
`tail` of the far log with its reason, take a reload that adds a job
watching the mount, and end on SIGTERM.

The crowd scenario puts many jobs on one such mount, mounted after they were
approved: jobs whose program and log lie there, started again and again, jobs
watching paths there switched off and on, and one job needing many paths
there. The jobs in the home must go on as if the mount were not there, and
the daemon's threads must not grow with the starts and switches.

    dead_mount_scenarios.py <programs folder> <scenario>

See harness.py for the isolation (a private mount namespace, where the
mount lives and dies with the scenario).
"""

import collections
import concurrent.futures
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Skip, main, wait_until  # noqa: E402
from scenarios import SH, check, timed_list  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The daemon's time-out for a call about a job's path, and for a log read.
PATH_TIMEOUT = 5


class DeadMount:
    """The never-answering file system at `folder`, until close()."""

    def __init__(self, folder):
        """Mounts over `folder`, which is made unless it exists (what it
        holds is hidden under the mount, as on a volume that went away)."""
        if not os.path.exists("/dev/fuse"):
            raise Skip("no /dev/fuse here")
        os.makedirs(folder, 0o755, exist_ok=True)
        self.folder = folder
        self.server = subprocess.Popen([sys.executable, os.path.join(HERE, "fuse_never_answers.py"), folder],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.server.stdout.readline().strip()
        if line != "mounted":
            self.server.wait(5)
            raise Skip("cannot mount a FUSE file system here: %s" % self.server.stderr.read().strip())

    def path(self, name):
        return os.path.join(self.folder, name)

    def close(self):
        # Ends every call that still waits (they fail), then the mount.
        if self.server.poll() is None:
            self.server.terminate()
            self.server.wait(10)
        subprocess.run(["umount", "-l", self.folder], stderr=subprocess.DEVNULL)


def ctl_timed(w, *args, json_output=True, timeout=30):
    started = time.monotonic()
    try:
        result = w.ctl(*args, json_output=json_output, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("marnowctl %s did not answer within %d s" % (" ".join(args), timeout))
    return result, time.monotonic() - started


def list_answers_while(w, seconds):
    """list answers within a second, again and again, for `seconds`."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        timed_list(w)
        time.sleep(0.25)


def daemon_goes_on_beside_a_dead_mount(w):
    dead = DeadMount(os.path.join(w.root, "mnt"))
    try:
        flag = os.path.join(w.home, "flag")
        with open(flag, "w"):
            pass
        tick = w.log("tick.out")
        w.write_job("com.dead.watch", [SH, "-c", "true"], {"watchPaths": [dead.path("inbox")]})
        w.write_job("com.dead.need", [SH, "-c", "true"], {"atStart": True},
                    policy={"requiresPaths": [dead.path("data")]})
        w.write_job("com.dead.alive", [SH, "-c", "sleep 30"], {"keepAlive": {"pathState": {dead.path("up"): True}}})
        w.write_job("com.dead.log", [SH, "-c", "true"], {"manual": True}, stdout=dead.path("out.log"))
        w.write_job("com.dead.tick", [SH, "-c", "echo tick"], {"interval": 1}, stdout=tick,
                    limits={"throttleSeconds": 1})
        w.write_job("com.dead.home", [SH, "-c", "echo home"], {"atStart": True}, policy={"requiresPaths": [flag]},
                    stdout=w.log("home.out"))
        for label in ("com.dead.watch", "com.dead.need", "com.dead.alive", "com.dead.log", "com.dead.tick",
                      "com.dead.home"):
            w.approve(label)

        started = time.monotonic()
        daemon = w.start_daemon(ready=False)
        daemon.wait_ready(timeout=10)
        check(time.monotonic() - started < 5, "ready after %.1f s" % (time.monotonic() - started))
        list_answers_while(w, 2)

        # The other jobs run, on time.
        wait_until(lambda: len(w.runs("com.dead.home")) >= 1, 5, "the job that needs a path in the home")
        ticks_before = len(w.runs("com.dead.tick"))
        list_answers_while(w, PATH_TIMEOUT + 1)
        ticks = len(w.runs("com.dead.tick")) - ticks_before
        check(ticks >= PATH_TIMEOUT - 1, "the interval job ran %d times in %d s" % (ticks, PATH_TIMEOUT + 1))

        # The paths on the mount do not answer, each for its own jobs only.
        need = w.status("com.dead.need")
        check(need.get("lastSkip") == "waiting for required path: %s does not answer" % dead.path("data"),
              "status of the job that needs the mount: %r" % need)
        code, parsed, out, err = w.ctl("health")
        check(code == 0, "health: %d %s %s" % (code, out, err))
        health = parsed.get("result", parsed)
        alerts = [a for a in health["alerts"] if a.startswith("paths not answering")]
        check(len(alerts) == 1 and dead.path("data") in alerts[0] and "com.dead.need" in alerts[0],
              "health alerts: %r (server %r)" % (health["alerts"], dead.server.poll()))

        # A second marnowd refuses, and says a daemon runs already.
        second = subprocess.run([w.program("marnowd")], env=w.env, capture_output=True, text=True, timeout=20,
                                stdin=subprocess.DEVNULL)
        check(second.returncode == 1 and "another marnowd is already running" in second.stderr,
              "second marnowd: %d %s" % (second.returncode, second.stderr))

        # tail of the far log answers with its reason, within its time-out.
        (code, parsed, out, err), took = ctl_timed(w, "tail", "com.dead.log")
        check(code == 74 and "the log's volume does not answer" in out, "tail: %d %s %s" % (code, out, err))
        check(took < PATH_TIMEOUT + 3, "tail answered after %.1f s" % took)
        (code, parsed, out, err), took = ctl_timed(w, "tail", "com.dead.log")
        check(code == 74 and took < 2, "tail again: %d after %.1f s: %s" % (code, took, out))

        # A reload that adds a job watching the mount keeps the daemon answering.
        w.write_job("com.dead.watch2", [SH, "-c", "true"], {"watchPaths": [dead.path("inbox2")]})
        w.approve("com.dead.watch2")
        w.reload()
        list_answers_while(w, 2)
        check(w.status("com.dead.watch2")["enabled"], "the new job is loaded")
        ticks_before = len(w.runs("com.dead.tick"))
        list_answers_while(w, 3)
        check(len(w.runs("com.dead.tick")) > ticks_before, "the interval job runs on after the reload")

        # SIGTERM ends it, though calls on the mount still wait.
        daemon.signal(signal.SIGTERM)
        check(daemon.wait(timeout=10) == 0, "marnowd did not end cleanly")
        check("daemon.stopped" in daemon.output(), "the stop was logged")
    finally:
        dead.close()


# ---- A crowd on one dead mount ----

FAR_JOBS = 10  # jobs whose program and log lie on the mount
KICKSTARTS = 10  # starts of each of them after the one at load
WATCHERS = 3  # jobs watching paths on the mount
# Off/on switches of each watcher: 45 in all. (One marnowctl call takes a
# quarter of a second on a loaded machine, and one job's switches go one
# after the other.)
SWITCHES = 15
NEEDED_PATHS = 25  # distinct paths on the mount that one job requires
# What a control verb may take while the mount hangs: the socket answers
# from its own thread, whatever the jobs wait for.
ANSWER_SECONDS = 5
# The distinct paths on the mount that the crowd names: the far jobs'
# programs and logs, the watched paths, the required paths.
DEAD_PATHS = 2 * FAR_JOBS + WATCHERS + NEEDED_PATHS
# How much the daemon's threads may grow: a hung call may hold a thread of
# its own, but at most one call per dead path is out at a time, so at most one
# thread per distinct dead path, plus a few for pools serving the home jobs
# meanwhile; never one per start or switch. From the end of the load through
# the starts and the switches, every dead path may be asked about for the
# first time; over the switches alone only the required and watched ones can
# be (the far jobs start no more), fewer than the 45 switches. (A watcher that
# asks every path again on each switch takes a thread per dead path per
# switch.)
THREAD_GROWTH = DEAD_PATHS + 4
SWITCH_THREAD_GROWTH = NEEDED_PATHS + WATCHERS + 4


def daemon_threads(pid):
    """The names of marnowd's threads (/proc/<pid>/task), counted."""
    names = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names[f.read().strip()] += 1
        except OSError:
            pass  # ended meanwhile
    return names


def thread_text(names):
    return "%d (%s)" % (sum(names.values()), ", ".join("%s %d" % item for item in sorted(names.items())))


def answers_within(w, seconds, *args):
    """marnowctl `args`; fails unless it answers within `seconds`."""
    (code, parsed, out, err), took = ctl_timed(w, *args, timeout=seconds + 5)
    check(took < seconds, "%s answered after %.1f s: %d %s %s" % (" ".join(args), took, code, out, err))
    return code, parsed, out, err


def side_by_side(work, items):
    """work(item) for every item, each on a thread of its own; their results
    in order, or the first failure."""
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(work, items))


def crowd_on_a_dead_mount(w):
    mount = os.path.join(w.root, "nas")
    # The programs the far jobs run, as they were when approved: the mount
    # comes over them later, as a NAS that went away after the approval.
    os.makedirs(os.path.join(mount, "bin"), 0o755)
    os.makedirs(os.path.join(mount, "logs"), 0o755)
    far_program = lambda i: os.path.join(mount, "bin", "far-%d.sh" % i)  # noqa: E731
    for i in range(FAR_JOBS):
        with open(far_program(i), "w") as f:
            f.write("#!/bin/sh\necho far %d\n" % i)
        os.chmod(far_program(i), 0o755)
    flag = os.path.join(w.home, "flag")
    with open(flag, "w"):
        pass
    inbox = os.path.join(w.home, "inbox")
    os.mkdir(inbox, 0o700)

    far = ["com.crowd.far%d" % i for i in range(FAR_JOBS)]
    for i, label in enumerate(far):
        w.write_job(label, [far_program(i)], {"atStart": True}, stdout=os.path.join(mount, "logs", "far-%d.log" % i))
    watchers = ["com.crowd.watch%d" % i for i in range(WATCHERS)]
    # Two watch paths, one keeps alive on one: both path sets are rebuilt on
    # a switch.
    w.write_job(watchers[0], [SH, "-c", "true"], {"watchPaths": [os.path.join(mount, "inbox-0")]})
    w.write_job(watchers[1], [SH, "-c", "true"], {"watchPaths": [os.path.join(mount, "inbox-1")]})
    w.write_job(watchers[2], [SH, "-c", "sleep 30"],
                {"keepAlive": {"pathState": {os.path.join(mount, "up"): True}}})
    needed = [os.path.join(mount, "need", "path-%d" % i) for i in range(NEEDED_PATHS)]
    w.write_job("com.crowd.need", [SH, "-c", "true"], {"interval": 1}, policy={"requiresPaths": needed},
                limits={"throttleSeconds": 1})
    tick_log = w.log("tick.out")
    w.write_job("com.home.tick", [SH, "-c", "echo tick"], {"interval": 1}, stdout=tick_log,
                limits={"throttleSeconds": 1})
    w.write_job("com.home.need", [SH, "-c", "echo need"], {"interval": 1}, policy={"requiresPaths": [flag]},
                stdout=w.log("need.out"), limits={"throttleSeconds": 1})
    w.write_job("com.home.watch", [SH, "-c", "echo watch"], {"watchPaths": [inbox]}, stdout=w.log("watch.out"),
                limits={"throttleSeconds": 1})
    manual_log = w.log("manual.out")
    w.write_job("com.home.manual", [SH, "-c", "echo manual"], {"manual": True}, stdout=manual_log)
    home = ["com.home.tick", "com.home.need", "com.home.watch", "com.home.manual"]
    w.approve_all(far + watchers + ["com.crowd.need"] + home)

    dead = DeadMount(mount)
    try:
        started = time.monotonic()
        daemon = w.start_daemon(ready=False)
        daemon.wait_ready(timeout=10)
        check(time.monotonic() - started < 5, "ready after %.1f s" % (time.monotonic() - started))
        # The far jobs start at load; every dead path is asked about once.
        list_answers_while(w, PATH_TIMEOUT + 1)
        phases = ["load %.0f s" % (time.monotonic() - started)]
        at_load = daemon_threads(daemon.pid)

        # Ten more starts of each far job, the jobs side by side (one
        # marnowctl after the other takes too long for the suite).
        def kickstarts(label):
            return [answers_within(w, ANSWER_SECONDS, "kickstart", label)[0] for _ in range(KICKSTARTS)]

        answers = collections.Counter(code for codes in side_by_side(kickstarts, far) for code in codes)
        list_answers_while(w, PATH_TIMEOUT + 1)
        after_starts = daemon_threads(daemon.pid)
        phases.append("starts %.0f s" % (time.monotonic() - started))

        # Off and on, again and again, the watchers side by side.
        def switches(label):
            for _ in range(SWITCHES):
                for verb in ("disable", "enable"):
                    code, parsed, out, err = answers_within(w, ANSWER_SECONDS, verb, label)
                    check(code == 0, "%s %s: %d %s %s" % (verb, label, code, out, err))

        side_by_side(switches, watchers)
        list_answers_while(w, PATH_TIMEOUT + 1)
        after_switches = daemon_threads(daemon.pid)
        phases.append("switches %.0f s" % (time.monotonic() - started))
        print("threads at load %s; after %d starts %s; after %d switches %s; kickstart answers %r" % (
            thread_text(at_load), FAR_JOBS * KICKSTARTS, thread_text(after_starts), WATCHERS * SWITCHES,
            thread_text(after_switches), dict(answers)), flush=True)
        print("since the daemon started: " + ", ".join(phases), flush=True)

        # The home jobs go on as if the mount were not there, and SIGTERM
        # ends the daemon. Every finding is gathered before the scenario
        # fails, so that one run says all.
        faults = []

        def expect(condition, message):
            if not condition:
                faults.append(message)

        starts, switched = FAR_JOBS * KICKSTARTS, WATCHERS * SWITCHES
        for what, before, after, bound in (
                ("%d starts" % starts, at_load, after_starts, THREAD_GROWTH),
                ("%d starts and %d switches" % (starts, switched), at_load, after_switches, THREAD_GROWTH),
                ("%d switches" % switched, after_starts, after_switches, SWITCH_THREAD_GROWTH)):
            grown = sum(after.values()) - sum(before.values())
            expect(grown <= bound, "the daemon's threads grew by %d (at most %d) over %s: %s, then %s" % (
                grown, bound, what, thread_text(before), thread_text(after)))

        (code, parsed, out, err), took = ctl_timed(w, "kickstart", "com.home.manual", timeout=30)
        expect(code == 0, "kickstart of the manual home job: %d %s %s" % (code, out, err))
        try:
            wait_until(lambda: "manual" in w.read(manual_log), ANSWER_SECONDS, "the manual home job's output")
        except AssertionError:
            expect(False, "the manual home job did not start within %d s of its kickstart: status %r" % (
                ANSWER_SECONDS, w.status("com.home.manual")))

        with open(os.path.join(inbox, "letter"), "w") as f:
            f.write("news\n")
        window = PATH_TIMEOUT + 1
        ticks_before = len(w.runs("com.home.tick"))
        needs_before = len(w.runs("com.home.need"))
        list_answers_while(w, window)
        ticks = len(w.runs("com.home.tick")) - ticks_before
        expect(ticks >= window - 2, "the home interval job ran %d times in %d s: status %r" % (
            ticks, window, w.status("com.home.tick")))
        needs = len(w.runs("com.home.need")) - needs_before
        expect(needs >= window - 2, "the home job that requires %s ran %d times in %d s: status %r" % (
            flag, needs, window, w.status("com.home.need")))
        expect(len(w.runs("com.home.watch")) >= 1, "the home job watching %s did not start on a new file "
               "there within %d s: status %r" % (inbox, window, w.status("com.home.watch")))

        (code, parsed, out, err), took = ctl_timed(w, "tail", "com.home.tick", json_output=False, timeout=30)
        expect(code == 0 and "tick" in out and took < 3,
               "tail of the home log answered %d after %.1f s: %s %s" % (code, took, out, err))

        (code, parsed, out, err), took = ctl_timed(w, "health", timeout=ANSWER_SECONDS)
        expect(code == 0, "health: %d %s %s" % (code, out, err))
        alerts = (parsed or {}).get("result", parsed or {}).get("alerts", [])
        for alert in alerts:
            if "not answering" in alert:
                named = [name for name in home + [w.home] if name in alert]
                expect(not named, "health names %s in %r" % (", ".join(named), alert))
        for label in home:
            skip = w.status(label).get("lastSkip") or ""
            expect("does not answer" not in skip and "stalled" not in skip.lower(),
                   "the home job %s was skipped: %s" % (label, skip))

        # SIGTERM ends it, though calls on the mount still wait.
        daemon.signal(signal.SIGTERM)
        try:
            code = daemon.wait(timeout=10)
            expect(code == 0 and "daemon.stopped" in daemon.output(),
                   "marnowd ended with %d after SIGTERM, %s" % (
                       code, "its stop logged" if "daemon.stopped" in daemon.output() else "no stop logged"))
        except subprocess.TimeoutExpired:
            expect(False, "marnowd was still running 10 s after SIGTERM")

        check(not faults, "beside the dead mount:\n  " + "\n  ".join(faults) + "\nhealth alerts: %r" % alerts)
    finally:
        dead.close()


SCENARIOS = {
    "dead-mount": daemon_goes_on_beside_a_dead_mount,
    "dead-mount-crowd": crowd_on_a_dead_mount,
}

if __name__ == "__main__":
    main(SCENARIOS, sys.argv[1:])
