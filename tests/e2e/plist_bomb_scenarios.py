#!/usr/bin/env python3
"""End-to-end scenarios of a property list that would expand without bound:
about 1 MB of binary list (19 nested arrays, each holding its child twice,
over a 1 MB string) whose tree, were every shared object copied where it is
used, would hold half a terabyte. Any program of the owner can drop one into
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


def write_bomb(path, label):
    with open(path + ".tmp", "wb") as f:
        f.write(plist_bomb(label))
    os.rename(path + ".tmp", path)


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
    check(os.path.getsize(bomb) <= 1048576, "the list is within the import's size limit")

    for dry in ([], ["--dry-run"]):
        started = time.monotonic()
        code, parsed, out, err = w.ctl("import", *(dry + [bomb]), timeout=REFUSAL_SECONDS)
        took = time.monotonic() - started
        check(code == 65, "import %r: %d %s %s" % (dry, code, out, err))
        check(parsed["error"]["message"] == "cannot import %s: notAPropertyList" % bomb,
              "message: %s" % out)
        check(took < REFUSAL_SECONDS, "refused after %.1f s" % took)
    check(os.listdir(w.jobs) == [], "nothing written: %r" % os.listdir(w.jobs))

    # The MCP tool in one session: refused, and the session answers on.
    calls = [{"jsonrpc": "2.0", "id": 1, "method": "tools/call",
              "params": {"name": "import_plist", "arguments": {"path": bomb}}},
             {"jsonrpc": "2.0", "id": 2, "method": "ping"}]
    done = subprocess.run([w.program("marnowctl"), "mcp"], env=w.env, capture_output=True, text=True,
                          timeout=REFUSAL_SECONDS,
                          input="".join(json.dumps(call) + "\n" for call in calls))
    check(done.returncode == 0, "mcp: %d %s" % (done.returncode, done.stderr))
    answers = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    check([a.get("id") for a in answers] == [1, 2], "two answers: %s" % done.stdout)
    result = answers[0]["result"]
    check(result["isError"] is True, "the tool call failed: %r" % result)
    text = json.loads(result["content"][0]["text"])
    check(text["error"]["message"] == "cannot import %s: notAPropertyList" % bomb, "tool: %r" % text)
    check(answers[1]["result"] == {}, "ping: %r" % answers[1])
    check(os.listdir(w.jobs) == [], "nothing written by the tool")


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


SCENARIOS = {
    "import": import_refuses_it,
    "daemon": daemon_passes_it_over,
}

if __name__ == "__main__":
    main(SCENARIOS, sys.argv[1:])
