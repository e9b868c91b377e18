#!/usr/bin/env python3
"""End-to-end scenarios of property lists that would expand without bound.
The shared-reference bomb: about 1 MB of binary list (19 nested arrays, each
holding its child twice, over a 1 MB string) whose tree, were every shared
object copied where it is used, would hold half a terabyte. The value bombs:
about 200 bytes (7 nested arrays, each holding the one below 7 times, over
one true) that hold 823,543 values, and 7 KB (one array of 1,000 trues used
1,000 times) that hold a million. Any program of the owner can drop one into
~/Library/LaunchAgents or hand it to an import.

    plist_bomb_scenarios.py <programs folder> <scenario>

Every program runs with its address space limited to MEMORY_LIMIT, so that a
reader which expands the list fails here instead of taking the machine's
memory. See harness.py for the isolation.
"""

import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import main, wait_until  # noqa: E402
from launchd_scenarios import PLASO_MINIMAL, agents_folder, check, fixture, notices_of, standin  # noqa: E402

MEMORY_LIMIT = 1 << 30
# Far more than a refusal takes, far less than expanding the list does.
REFUSAL_SECONDS = 10
# What an answer of the daemon, or a refusal of a value bomb, may take.
ANSWER_SECONDS = 1.0
# The most a program's peak resident memory may grow by while it passes over
# value bombs (decoding one took 150 MB).
GROWTH_KIB = 32 * 1024


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def marker(kind, count):
    """An object's marker with its count: in the low nibble below 15, else
    in a four-byte integer object after it."""
    if count < 15:
        return bytes([kind << 4 | count])
    return bytes([kind << 4 | 0x0F, 0x12]) + count.to_bytes(4, "big")


def plist_bomb(label, levels=19, leaf_bytes=1000000):
    """The bomb as a launchd job: {Label, ProgramArguments: ["/bin/true"],
    Bomb: the arrays}, 19 arrays of two references over one string; each
    object is written once, as a binary list shares it. One-byte references
    and three-byte offsets."""
    def string(text):
        return marker(0x5, len(text)) + text.encode()

    objects = [string("x" * leaf_bytes)]
    for level in range(levels):
        objects.append(marker(0xA, 2) + bytes([level, level]))
    arrays = len(objects) - 1
    objects += [string("Label"), string(label), string("ProgramArguments"), string("Bomb"),
                string("/bin/true")]
    key_label, value_label, key_arguments, key_bomb, program = range(arrays + 1, arrays + 6)
    objects.append(marker(0xA, 1) + bytes([program]))
    objects.append(marker(0xD, 3) + bytes([key_label, key_arguments, key_bomb,
                                           value_label, len(objects) - 1, arrays]))

    out = bytearray(b"bplist00")
    offsets = []
    for item in objects:
        offsets.append(len(out))
        out += item
    table = len(out)
    for offset in offsets:
        out += offset.to_bytes(3, "big")
    out += bytes(6) + bytes([3, 1])
    for number in (len(objects), len(objects) - 1, table):
        out += number.to_bytes(8, "big")
    return bytes(out)


def binary_list(objects, top):
    """A bplist00 of objects, each its head and the indexes it refers to;
    references and offsets as wide as the list needs."""
    ref_size = 1 if len(objects) <= 0xFF else 2
    out = bytearray(b"bplist00")
    offsets = []
    for item in objects:
        offsets.append(len(out))
        head, references = item
        out += head
        for reference in references:
            out += reference.to_bytes(ref_size, "big")
    table = len(out)
    offset_size = 1 if table <= 0xFF else 2 if table <= 0xFFFF else 3
    for offset in offsets:
        out += offset.to_bytes(offset_size, "big")
    out += bytes(6) + bytes([offset_size, ref_size])
    for number in (len(objects), top, table):
        out += number.to_bytes(8, "big")
    return bytes(out)


def under_label(objects, shape, label):
    """The objects with a launchd job's dictionary {Label, ProgramArguments:
    ["/bin/true"], Bomb: shape} at the top."""
    def string(text):
        return (marker(0x5, len(text)) + text.encode(), [])

    first = len(objects)
    objects += [string("Label"), string(label), string("ProgramArguments"), string("Bomb"),
                string("/bin/true")]
    objects.append((marker(0xA, 1), [first + 4]))
    objects.append((marker(0xD, 3), [first, first + 2, first + 3, first + 1, first + 5, shape]))
    return binary_list(objects, len(objects) - 1)


def value_bomb(label, levels=7, width=7):
    """`levels` arrays, each holding the one below `width` times, over one
    true: width ** levels values in about 200 bytes."""
    objects = [(bytes([0x09]), [])]
    for level in range(levels):
        objects.append((marker(0xA, width), [level] * width))
    return under_label(objects, levels, label)


def wide_bomb(label, uses=1000, values=1000):
    """One array of `values` distinct trues, used `uses` times: uses * values
    values in about 7 KB."""
    objects = [(bytes([0x09]), []) for _ in range(values)]
    objects.append((marker(0xA, values), list(range(values))))
    objects.append((marker(0xA, uses), [values] * uses))
    return under_label(objects, values + 1, label)


def write_list(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def write_bomb(path, label):
    write_list(path, plist_bomb(label))


def over_budget(path, limit):
    return ("cannot import %s: notAPropertyList (decoded, it would take more than %d bytes of memory, "
            "the most a list of %d bytes may take)" % (path, limit, os.path.getsize(path)))


def timed(action):
    started = time.monotonic()
    result = action()
    return result, time.monotonic() - started


def children_peak_kib():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def import_refuses_it(w):
    limit_memory()
    bomb = os.path.join(w.root, "bomb.plist")
    write_bomb(bomb, "com.owner.bomb")
    values = os.path.join(w.root, "values.plist")
    write_list(values, value_bomb("com.owner.values"))
    wide = os.path.join(w.root, "wide.plist")
    write_list(wide, wide_bomb("com.owner.wide"))
    check(os.path.getsize(bomb) <= 1048576, "the list is within the import's size limit")
    check(os.path.getsize(values) < 256 and os.path.getsize(wide) < 8192,
          "value bombs of %d and %d bytes" % (os.path.getsize(values), os.path.getsize(wide)))

    cases = [(values, 1048576, ANSWER_SECONDS), (wide, 1048576, ANSWER_SECONDS), (bomb, 67108864, REFUSAL_SECONDS)]
    for path, limit, seconds in cases:
        for dry in ([], ["--dry-run"]):
            (code, parsed, out, err), took = timed(lambda: w.ctl("import", *(dry + [path]), timeout=REFUSAL_SECONDS))
            check(code == 65, "import %r %s: %d %s %s" % (dry, path, code, out, err))
            check(parsed["error"]["message"] == over_budget(path, limit), "message: %s" % out)
            check(took < seconds, "%s refused after %.2f s" % (path, took))
    check(os.listdir(w.jobs) == [], "nothing written: %r" % os.listdir(w.jobs))

    # The MCP tool in one session: refused, and the session answers on.
    calls = [{"jsonrpc": "2.0", "id": k + 1, "method": "tools/call",
              "params": {"name": "import_plist", "arguments": {"path": path}}}
             for k, (path, _, _) in enumerate(cases)]
    calls.append({"jsonrpc": "2.0", "id": len(cases) + 1, "method": "ping"})
    done = subprocess.run([w.program("marnowctl"), "mcp"], env=w.env, capture_output=True, text=True,
                          timeout=REFUSAL_SECONDS,
                          input="".join(json.dumps(call) + "\n" for call in calls))
    check(done.returncode == 0, "mcp: %d %s" % (done.returncode, done.stderr))
    answers = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    check([a.get("id") for a in answers] == list(range(1, len(cases) + 2)), "answers: %s" % done.stdout)
    for answer, (path, limit, _) in zip(answers, cases):
        result = answer["result"]
        check(result["isError"] is True, "the tool call failed: %r" % result)
        text = json.loads(result["content"][0]["text"])
        check(text["error"]["message"] == over_budget(path, limit), "tool: %r" % text)
    check(answers[-1]["result"] == {}, "ping: %r" % answers[-1])
    check(os.listdir(w.jobs) == [], "nothing written by the tool")
    peak = children_peak_kib()
    check(peak < 3 * GROWTH_KIB, "a refusing marnowctl peaked at %d KiB" % peak)


def daemon_passes_it_over(w):
    limit_memory()
    standin(w, {"loaded": {}})
    agents = agents_folder(w)
    write_bomb(os.path.join(agents, "com.owner.bomb.plist"), "com.owner.bomb")
    job_output = w.log("starts.out")
    w.write_job("com.e2e.starts", ["/bin/sh", "-c", "echo ran"], {"atStart": True}, stdout=job_output)
    w.approve("com.e2e.starts")

    daemon = w.start_daemon("--agents-dir", agents, "--no-daemons-dir")
    code, parsed, out, err = w.ctl("health", timeout=REFUSAL_SECONDS)
    check(code == 0, "health at start: %d %s %s" % (code, out, err))
    wait_until(lambda: "ran" in w.read(job_output), 15, "the at-start job to run")
    before = peak_resident_kib(daemon.pid)

    # Dropped in while the daemon runs, then a readable list: once that one
    # is noticed, the batch before it was handled.
    write_bomb(os.path.join(agents, "com.owner.later.plist"), "com.owner.later")
    time.sleep(0.5)
    readable = os.path.join(agents, "foo.plist")
    with open(fixture(PLASO_MINIMAL)) as source, open(readable + ".tmp", "w") as f:
        f.write(source.read())
    os.rename(readable + ".tmp", readable)
    wait_until(lambda: notices_of(w, "detectedPlist"), 15, "the readable list's notice")
    check(daemon.process.poll() is None, "marnowd ended:\n%s" % daemon.output())
    code, parsed, out, err = w.ctl("health", timeout=REFUSAL_SECONDS)
    check(code == 0, "health after the drop: %d %s %s" % (code, out, err))
    code, parsed, out, err = w.ctl("notices")
    check(code == 0 and [n["label"] for n in parsed["absorbed"]] == ["foo"] and parsed["pending"] == [],
          "only the readable list is noticed, nothing pending: %s" % out)
    grown = peak_resident_kib(daemon.pid) - before
    check(grown < 64 * 1024, "the daemon's peak memory grew by %d KiB" % grown)
    check(not os.path.exists(w.job_path("com.owner.bomb")) and not os.path.exists(w.job_path("com.owner.later")),
          "nothing absorbed: %r" % os.listdir(w.jobs))


def health_answers(w, when):
    (code, parsed, out, err), took = timed(lambda: w.ctl("health", timeout=REFUSAL_SECONDS))
    check(code == 0, "health %s: %d %s %s" % (when, code, out, err))
    check(took < ANSWER_SECONDS, "health %s answered after %.2f s" % (when, took))


def daemon_with_hundreds_of_them(w):
    """Hundreds of value bombs in the agents folder at start, and hundreds
    more dropped in while the daemon runs: it becomes ready, answers health
    within a second throughout, and its peak memory stays where it was."""
    limit_memory()
    standin(w, {"loaded": {}})
    agents = agents_folder(w)
    shapes = [value_bomb, wide_bomb]
    for n in range(300):
        write_list(os.path.join(agents, "com.owner.start-%03d.plist" % n),
                   shapes[n % 2]("com.owner.start-%03d" % n))
    job_output = w.log("starts.out")
    w.write_job("com.e2e.starts", ["/bin/sh", "-c", "echo ran"], {"atStart": True}, stdout=job_output)
    w.approve("com.e2e.starts")

    daemon, took = timed(lambda: w.start_daemon("--agents-dir", agents, "--no-daemons-dir"))
    check(took < 15, "ready after %.1f s" % took)
    health_answers(w, "at start")
    wait_until(lambda: "ran" in w.read(job_output), 15, "the at-start job to run")
    health_answers(w, "after the at-start job")
    before = peak_resident_kib(daemon.pid)

    for n in range(300):
        write_list(os.path.join(agents, "com.owner.later-%03d.plist" % n),
                   shapes[n % 2]("com.owner.later-%03d" % n))
        if n % 50 == 0:
            health_answers(w, "while lists are dropped in (%d)" % n)
    readable = os.path.join(agents, "foo.plist")
    with open(fixture(PLASO_MINIMAL)) as source:
        write_list(readable, source.read().encode())
    deadline = time.monotonic() + 30
    while not notices_of(w, "detectedPlist"):
        check(time.monotonic() < deadline, "the readable list was never noticed")
        health_answers(w, "while the dropped lists are read")
        time.sleep(0.2)
    check(daemon.process.poll() is None, "marnowd ended:\n%s" % daemon.output())
    code, parsed, out, err = w.ctl("notices")
    check(code == 0 and [n["label"] for n in parsed["absorbed"]] == ["foo"] and parsed["pending"] == [],
          "only the readable list is noticed, nothing pending: %s" % out[:2000])
    grown = peak_resident_kib(daemon.pid) - before
    check(grown < GROWTH_KIB, "the daemon's peak memory grew by %d KiB" % grown)
    check([name for name in os.listdir(w.jobs) if name != "com.e2e.starts.json"] == [],
          "nothing absorbed: %r" % os.listdir(w.jobs))


SCENARIOS = {
    "import": import_refuses_it,
    "daemon": daemon_passes_it_over,
    "daemon-hundreds": daemon_with_hundreds_of_them,
}

if __name__ == "__main__":
    main(SCENARIOS, sys.argv[1:])
