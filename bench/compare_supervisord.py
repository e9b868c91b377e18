#!/usr/bin/env python3
"""marnowd beside supervisord, in one run (see compare-supervisord.sh).

    compare_supervisord.py <programs folder> [--starts N] [--idle-seconds S]

Measures, for both, on the same machine in the same minute:
  - start latency: from a start request on the control socket (marnowd's
    kickstart; supervisord's XML-RPC startProcess on its unix socket) to the
    job's first instruction (a static program that writes CLOCK_REALTIME as
    its first act), median and p99 over N starts; beside it, two floors with
    no daemon at all: the program spawned directly, and spawned through
    marnow-exec with its spawn record, which every marnowd start includes;
  - resident memory of the daemon with 100 and with 1,000 idle jobs;
  - the round trip of `list` (marnowd) / getAllProcessInfo (supervisord) with
    1,000 jobs;
  - wake-ups per minute at idle with 100 and with 1,000 jobs: voluntary plus
    involuntary context switches of every thread of the daemon, counted over
    S seconds, and the daemon's threads at idle;
and checks marnowd's targets: at most 200 wake-ups a minute with 100 and with
1,000 idle jobs, a start median at most the marnow-exec floor + 1.0 ms, and at
most 11.5 MiB resident with 1,000 idle jobs (exit status 1 when one is
missed). What wakes an idle marnowd is printed by thread: the watchdog's
check (once a second), the tick (at most every 10 s) and the folder watchers'
safety-net polls (every 60 s per watched folder whose inotify watch sees every
change, every 2 s on a network or FUSE file system, each compared on the
paths thread and handed to the daemon's thread only when something changed)
are what the design asks for; anything else waking an idle daemon is a fault.
Both daemons are driven through their sockets directly, not through their
command-line clients, so client start-up is not counted for either.
Runs inside the end-to-end harness's mount namespace with a temporary home.
"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402

STAMP_C = r"""
#include <stdio.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    char line[64];
    int n = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)t.tv_sec, t.tv_nsec);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0600);
    write(fd, line, n);
    return 0;
}
"""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def switches_by_thread(pid):
    """Context switches of each thread now, by thread id: (name, count)."""
    out = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            name, total = "?", 0
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
            out[task] = (name, total)
        except OSError:
            pass
    return out


def preemptions(pid):
    """Involuntary context switches of every thread now: preemptions, which
    grow with the machine's load, not with what wakes the daemon."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith("nonvoluntary_ctxt_switches"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def switches(pid):
    return sum(count for _, count in switches_by_thread(pid).values())


def wakeups_by_name(before, after, scale):
    """Wake-ups a minute of each thread name between two samples."""
    by_name = {}
    for task, (name, count) in after.items():
        start = before.get(task, (name, 0))[1]
        by_name[name] = by_name.get(name, 0) + (count - start) * scale
    return by_name


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def last_stamp(path):
    try:
        with open(path) as f:
            lines = f.read().split()
        return float(lines[-1]) if lines else None
    except FileNotFoundError:
        return None


# ---- marnowd ----

class Marnow:
    def __init__(self, world):
        self.w = world
        self.socket = os.path.join(world.support, "run", "control.sock")
        self.daemon = None

    def request(self, verb, label=None):
        body = {"id": "bench", "v": 1, "verb": verb}
        if label:
            body["label"] = label
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket)
            s.sendall((json.dumps(body, sort_keys=True) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def setup(self, jobs, argv_of, limits=None):
        for name in os.listdir(self.w.jobs):
            os.remove(os.path.join(self.w.jobs, name))
        for i in range(jobs):
            extra = {"limits": limits} if limits else {}
            self.w.write_job("com.bench.j%04d" % i, argv_of(i), {"manual": True}, **extra)
        if not self.w.keyed:
            self.w.owner("ledger", "resign")
            self.w.keyed = True
        listed = self.w.owner("--json", "approve", "--list")
        digest = json.loads(listed.stdout.strip().splitlines()[-1])
        digest = digest.get("result", digest)
        self.w.owner("approve", "--all", "--expect", digest["digest"])

    def start(self):
        self.daemon = self.w.start_daemon()
        return self.daemon.pid

    def stop(self):
        self.daemon.kill()
        self.w.daemons.remove(self.daemon)


# ---- supervisord ----

class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


class UnixTransport(xmlrpc.client.Transport):
    def __init__(self, path):
        super().__init__()
        self.path = path

    def make_connection(self, host):
        return UnixHTTPConnection(self.path)


class Supervisor:
    def __init__(self, root):
        self.root = os.path.join(root, "supervisor")
        os.makedirs(self.root, exist_ok=True)
        self.socket = os.path.join(self.root, "s.sock")
        self.process = None

    def setup(self, jobs, argv_of):
        lines = ["[unix_http_server]", "file=" + self.socket, "chmod=0700",
                 "[supervisord]", "nodaemon=true", "logfile=" + os.path.join(self.root, "supervisord.log"),
                 "pidfile=" + os.path.join(self.root, "supervisord.pid"), "childlogdir=" + self.root,
                 "[rpcinterface:supervisor]",
                 "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface"]
        for i in range(jobs):
            lines += ["[program:j%04d]" % i, "command=" + " ".join(argv_of(i)), "autostart=false",
                      "autorestart=false", "startsecs=0", "startretries=0",
                      "stdout_logfile=NONE", "stderr_logfile=NONE"]
        with open(os.path.join(self.root, "supervisord.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        self.process = subprocess.Popen(["supervisord", "-c", os.path.join(self.root, "supervisord.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: os.path.exists(self.socket) and self.ping(), 60, "supervisord")
        return self.process.pid

    def proxy(self):
        return xmlrpc.client.ServerProxy("http://localhost", transport=UnixTransport(self.socket))

    def ping(self):
        try:
            return self.proxy().supervisor.getState()["statename"] == "RUNNING"
        except (OSError, xmlrpc.client.Error):
            return False

    def stop(self):
        self.process.kill()
        self.process.wait()
        if os.path.exists(self.socket):
            os.remove(self.socket)


def measure(world, starts, idle_seconds):
    stamp = os.path.join(world.root, "stamp")
    subprocess.run(["cc", "-O2", "-static", "-o", stamp, "-x", "c", "-"], input=STAMP_C, text=True, check=True)
    stamps = os.path.join(world.root, "stamps")
    os.mkdir(stamps)
    marnow = Marnow(world)
    sup = Supervisor(world.root)
    results = {}

    # Start latency: 20 jobs used round-robin, so that a job's one-second
    # throttle has passed before it is asked again. Every start, of either
    # daemon and of the floors below, follows the same pause: on a virtual
    # machine a start after 60 ms of quiet can take a millisecond longer than
    # one right after the last, so runs paced differently would not measure
    # the same thing.
    jobs = 20
    pause = 0.06

    def argv_of(i):
        return [stamp, os.path.join(stamps, "j%04d" % i)]

    marnow.setup(jobs, argv_of, limits={"throttleSeconds": 1})
    sup.setup(jobs, argv_of)
    marnow.start()
    sup.start()
    answer = marnow.request("kickstart", "com.bench.j0000")
    marnow_starts = []
    if answer.get("ok") or answer.get("error", {}).get("code") != "unsupported":
        time.sleep(1.2)
        for n in range(starts):
            i = n % jobs
            path = os.path.join(stamps, "j%04d" % i)
            before = last_stamp(path)
            t0 = time.time()
            reply = marnow.request("kickstart", "com.bench.j%04d" % i)
            if not reply.get("ok"):
                raise AssertionError("kickstart: %r" % reply)
            got = harness.wait_until(lambda: (lambda s: s if s and s != before else None)(last_stamp(path)), 10,
                                     "the job's stamp")
            marnow_starts.append(got - t0)
            time.sleep(pause)
    proxy = sup.proxy()
    sup_starts = []
    for n in range(starts):
        i = n % jobs
        path = os.path.join(stamps, "j%04d" % i)
        harness.wait_until(lambda: proxy.supervisor.getProcessInfo("j%04d" % i)["statename"] != "RUNNING", 10,
                           "the job to end")
        before = last_stamp(path)
        t0 = time.time()
        proxy.supervisor.startProcess("j%04d" % i, False)
        got = harness.wait_until(lambda: (lambda s: s if s and s != before else None)(last_stamp(path)), 10,
                                 "the job's stamp")
        sup_starts.append(got - t0)
        time.sleep(pause)
    results["start"] = (marnow_starts, sup_starts)

    # What neither daemon controls on this machine: the job program spawned
    # directly, and spawned through marnow-exec with its spawn record (two
    # executions and an fsync), both from this process with no daemon, each
    # run after the same pause as marnowd's starts.
    shim = world.program("marnow-exec")
    record = os.path.join(world.support, "state", "spawn", "com.bench.floor.json")
    floors = {"direct": [], "shim": []}
    for n in range(starts):
        path = os.path.join(stamps, "floor")
        for kind in ("direct", "shim"):
            argv = [stamp, path]
            if kind == "shim":
                argv = [shim, "--label", "com.bench.floor", "--sidecar", record, "--"] + argv
            before = last_stamp(path)
            t0 = time.time()
            child = os.posix_spawn(argv[0], argv, {})
            os.waitpid(child, 0)
            got = last_stamp(path)
            if got is None or got == before:
                raise AssertionError("the %s floor run wrote no stamp" % kind)
            floors[kind].append(got - t0)
            time.sleep(pause)
    results["floor"] = floors
    marnow.stop()
    sup.stop()

    # Memory, list round trip and idle wake-ups.
    for count in (100, 1000):
        def idle_argv(i):
            return ["/bin/sleep", "1000"]
        marnow.setup(count, idle_argv)
        sup.setup(count, idle_argv)
        mpid = marnow.start()
        spid = sup.start()
        time.sleep(2)
        results["rss%d" % count] = (rss_kib(mpid), rss_kib(spid))
        if count == 1000:
            m_list, s_list = [], []
            proxy = sup.proxy()
            for _ in range(50):
                t0 = time.perf_counter()
                reply = marnow.request("list")
                m_list.append(time.perf_counter() - t0)
                assert len(reply["result"]) == count, "list answers every job"
                t0 = time.perf_counter()
                infos = proxy.supervisor.getAllProcessInfo()
                s_list.append(time.perf_counter() - t0)
                assert len(infos) == count
            results["list"] = (m_list, s_list)
        m0, s0, p0 = switches_by_thread(mpid), switches(spid), preemptions(mpid)
        time.sleep(idle_seconds)
        scale = 60.0 / idle_seconds
        by_name = wakeups_by_name(m0, switches_by_thread(mpid), scale)
        results["preempted%d" % count] = (preemptions(mpid) - p0) * scale
        results["wakeups%d" % count] = (sum(by_name.values()), (switches(spid) - s0) * scale)
        results["wakeup-sources%d" % count] = by_name
        results["threads%d" % count] = (threads(mpid), threads(spid))
        marnow.stop()
        sup.stop()
    return results


def report(results, starts):
    def ms(v):
        return "%.2f ms" % (v * 1000)

    def ratio(a, b):
        return "%.1fx" % (b / a) if a else "n/a"

    print("%-44s %16s %16s %10s" % ("", "marnowd", "supervisord", "sup/marnow"))
    m, s = results["start"]
    if m:
        for name, f in (("median", statistics.median), ("p99", lambda v: percentile(v, 99))):
            print("%-44s %16s %16s %10s" % ("start request -> first instruction, " + name, ms(f(m)), ms(f(s)),
                                              ratio(f(m), f(s))))
    else:
        print("%-44s %16s %16s %10s" % ("start -> first instruction, median", "waits (kickstart)",
                                        ms(statistics.median(s)), "n/a"))
        print("%-44s %16s %16s %10s" % ("start -> first instruction, p99", "waits (kickstart)",
                                        ms(percentile(s, 99)), "n/a"))
    for kind, name in (("direct", "floor: job spawned directly, no daemon"),
                       ("shim", "floor: through marnow-exec, no daemon")):
        v = results["floor"][kind]
        print("%-44s %16s %16s %10s" % (name + ", median", ms(statistics.median(v)), "-", "-"))
    for count in (100, 1000):
        a, b = results["rss%d" % count]
        print("%-44s %16s %16s %10s" % ("RSS with %d idle jobs" % count, "%.1f MiB" % (a / 1024.0),
                                        "%.1f MiB" % (b / 1024.0), ratio(a, b)))
    a, b = results["list"]
    for name, f in (("median", statistics.median), ("p99", lambda v: percentile(v, 99))):
        print("%-44s %16s %16s %10s" % ("list of 1,000 jobs, round trip, " + name, ms(f(a)), ms(f(b)),
                                        ratio(f(a), f(b))))
    for count in (100, 1000):
        a, b = results["wakeups%d" % count]
        print("%-44s %16.0f %16.0f %10s" % ("wake-ups per minute at idle (%d jobs)" % count, a, b, ratio(a, b)))
    for count in (100, 1000):
        a, b = results["threads%d" % count]
        print("%-44s %16d %16d %10s" % ("threads at idle (%d jobs)" % count, a, b, "-"))
    print("(%d starts each; ratios are supervisord's value over marnowd's: above 1 means marnowd is faster "
          "or smaller)" % starts)
    for count in (100, 1000):
        sources = results["wakeup-sources%d" % count]
        listed = ", ".join("%s %.0f" % (name, n) for name, n in sorted(sources.items(), key=lambda kv: -kv[1]))
        print("marnowd's wake-ups a minute by thread, %d jobs: %s (of all, %.0f preemptions: a loaded "
              "machine's, not the daemon's)" % (count, listed, results["preempted%d" % count]))

    floor = statistics.median(results["floor"]["shim"])
    targets = [("idle wake-ups a minute, 100 jobs", results["wakeups100"][0], 200, "%.0f"),
               ("idle wake-ups a minute, 1,000 jobs", results["wakeups1000"][0], 200, "%.0f"),
               ("RSS with 1,000 idle jobs (MiB)", results["rss1000"][0] / 1024.0, 11.5, "%.1f")]
    if m:
        targets.insert(1, ("start median (ms), floor through marnow-exec + 1.0",
                           statistics.median(m) * 1000, floor * 1000 + 1.0, "%.2f"))
    missed = 0
    print()
    for name, value, limit, form in targets:
        met = value <= limit
        missed += 0 if met else 1
        print("%-52s %10s  at most %10s  %s" % (name, form % value, form % limit, "met" if met else "MISSED"))
    if not m:
        print("start median: not measured (kickstart waits on this system)")
    return missed


def main():
    argv = sys.argv[1:]
    harness.enter_namespace([os.path.abspath(sys.argv[0])] + argv)
    programs = argv[0]
    starts = int(argv[argv.index("--starts") + 1]) if "--starts" in argv else 100
    idle = float(argv[argv.index("--idle-seconds") + 1]) if "--idle-seconds" in argv else 60
    world = harness.World(programs)
    try:
        missed = report(measure(world, starts, idle), starts)
    finally:
        world.close()
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
