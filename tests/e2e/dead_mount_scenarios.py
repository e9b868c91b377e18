#!/usr/bin/env python3
"""End-to-end scenario of a volume that stops answering: jobs that watch,
require, keep alive on and log to a FUSE mount whose server answers the
handshake and nothing more (fuse_never_answers.py), beside an interval job
and a job that needs a path in the home. The daemon must become ready, go on
answering and running the other jobs, say which paths do not answer, answer
`tail` of the far log with its reason, take a reload that adds a job
watching the mount, and end on SIGTERM.

    dead_mount_scenarios.py <programs folder> <scenario>

See harness.py for the isolation (a private mount namespace, where the
mount lives and dies with the scenario).
"""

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
        if not os.path.exists("/dev/fuse"):
            raise Skip("no /dev/fuse here")
        os.mkdir(folder, 0o755)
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


def ctl_timed(w, *args):
    started = time.monotonic()
    result = w.ctl(*args)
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


SCENARIOS = {
    "dead-mount": daemon_goes_on_beside_a_dead_mount,
}

if __name__ == "__main__":
    main(SCENARIOS, sys.argv[1:])
