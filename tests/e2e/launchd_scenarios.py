#!/usr/bin/env python3
"""End-to-end scenarios of launchd property lists: `marnowctl import` and the
daemon's detection and absorption, through the real programs, with the
launchctl stand-in of tools/ answering for launchd.

    launchd_scenarios.py <programs folder> <scenario>

See harness.py for the isolation. The stand-in's state file is named in
MARNOW_LAUNCHCTL_STANDIN_STATE, which the scenarios put in the environment of
the programs they start.
"""

import fcntl
import json
import os
import shutil
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import main, wait_until  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "launchd-plists")
RESTIC = "erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist"
RESTIC_LABEL = "com.github.erikw.restic-backup"
SLACK = "benpbolton__slack-autostatus__slack-autostatus.plist"
SLACK_TOKEN = "PUT_IT_HERE!!!"
PLASO_MINIMAL = "log2timeline__plaso__launchd.minimal.plist"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def fixture(name):
    return os.path.join(FIXTURES, name)


def jobs_listing(w):
    return sorted(os.listdir(w.jobs)) if os.path.isdir(w.jobs) else []


def import_into_the_runner(w):
    # restic: /bin/bash -c at 19:00, written disabled and unapproved.
    code, parsed, out, err = w.ctl("import", fixture(RESTIC))
    check(code == 0, "import restic: %d %s %s" % (code, out, err))
    check(parsed["kind"] == "job" and parsed["enabled"] is False, "report: %r" % parsed)
    path = w.job_path(RESTIC_LABEL)
    with open(path) as f:
        job = json.load(f)
    check(job["enabled"] is False, "written disabled")
    check(job["argv"][:2] == ["/bin/bash", "-c"], "argv: %r" % job["argv"])
    check(job["triggers"]["calendar"] == [{"hour": 19, "minute": 0}], "calendar: %r" % job["triggers"])
    code, parsed, out, err = w.ctl("approve", "--list")
    check(code == 0, "approve --list: %s %s" % (out, err))
    check(RESTIC_LABEL in [entry["label"] for entry in parsed["unapproved"]], "listed unapproved: %r" % parsed)

    # The daemon never runs it: it is unapproved, disabled, and its RunAtLoad
    # would have started it at once otherwise.
    w.start_daemon()
    time.sleep(2)
    check(not w.runs(RESTIC_LABEL), "the daemon ran it: %r" % w.runs(RESTIC_LABEL))
    code, parsed, out, err = w.ctl("run-now", RESTIC_LABEL)
    check(code != 0, "run-now of the unapproved job is refused: %s" % out)
    time.sleep(1)
    check(not w.runs(RESTIC_LABEL), "the daemon ran it after run-now")

    # Its binary form, at the same path, gives the same job bytes but for
    # the hash of the bytes read.
    with open(path, "rb") as f:
        from_xml = json.loads(f.read())
    os.unlink(path)
    place = os.path.join(w.root, "restic.plist")
    shutil.copy(fixture(RESTIC), place)
    code, parsed, out, err = w.ctl("import", place)
    check(code == 0, "import the XML copy: %s %s" % (out, err))
    with open(path, "rb") as f:
        xml_bytes = f.read()
    os.unlink(path)
    shutil.copy(fixture(os.path.join("binary", RESTIC)), place)
    code, parsed, out, err = w.ctl("import", place)
    check(code == 0, "import the binary copy: %s %s" % (out, err))
    with open(path, "rb") as f:
        binary_bytes = f.read()
    binary_job = json.loads(binary_bytes)
    check(binary_job["origin"]["plistSha256"] != json.loads(xml_bytes)["origin"]["plistSha256"],
          "the hash is of the bytes read")
    check(binary_bytes.replace(binary_job["origin"]["plistSha256"].encode(),
                               json.loads(xml_bytes)["origin"]["plistSha256"].encode()) == xml_bytes,
          "binary and XML give the same job")
    check(from_xml["argv"] == binary_job["argv"], "same argv")
    os.unlink(path)

    # Through a symbolic link: the "plist" row names both paths.
    link = os.path.join(w.root, "link.plist")
    os.symlink(fixture(RESTIC), link)
    code, parsed, out, err = w.ctl("import", "--dry-run", link, json_output=False)
    check(code == 0, "dry run through a link: %s %s" % (out, err))
    check("  plist    %s -> %s\n" % (link, fixture(RESTIC)) in out, "plist row: %s" % out)
    check(not os.path.exists(path), "a dry run writes nothing")

    # Refusals: exit 65, nothing written, nothing built from a bad label.
    before = jobs_listing(w)
    for dry in ([], ["--dry-run"]):
        code, parsed, out, err = w.ctl("import", *(dry + [fixture(SLACK)]), json_output=False)
        check(code == 65, "slack-autostatus %r: %d %s %s" % (dry, code, out, err))
        check("is not a valid job label" in err, "label refusal: %s" % err)
        check(SLACK_TOKEN not in out + err, "the token placeholder is shown: %s %s" % (out, err))
        code, parsed, out, err = w.ctl("import", *(dry + [fixture(PLASO_MINIMAL)]))
        check(code == 65 and parsed["error"]["message"] ==
              "foo is not the runner's to import: program is not an owner interpreter or tessel binary: "
              "/usr/bin/true", "plaso minimal: %d %s" % (code, out))
    for name in sorted(os.listdir(os.path.join(FIXTURES, "malformed"))):
        code, parsed, out, err = w.ctl("import", fixture(os.path.join("malformed", name)))
        check(code == 65, "malformed %s: %d %s %s" % (name, code, out, err))
    fifo = os.path.join(w.root, "fifo.plist")
    os.mkfifo(fifo)
    started = time.monotonic()
    code, parsed, out, err = w.ctl("import", fifo, timeout=10)
    check(code == 65 and "is not a regular file" in parsed["error"]["message"], "FIFO: %d %s" % (code, out))
    check(time.monotonic() - started < 5, "the FIFO did not block")
    check(jobs_listing(w) == before, "nothing written: %r" % jobs_listing(w))
    check(stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO is left alone")



# ---- The daemon and the launchd folders ----

def standin(w, state):
    """Writes the launchctl stand-in's state and names it to the programs."""
    path = os.path.join(w.root, "launchctl-state.json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f)
    os.rename(path + ".tmp", path)
    w.env["MARNOW_LAUNCHCTL_STANDIN_STATE"] = path
    return path


def agents_folder(w):
    folder = os.path.join(w.home, "Library", "LaunchAgents")
    os.makedirs(folder, 0o700, exist_ok=True)
    return folder


def owned_plist(w, label):
    return ("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>%s</string>"
            "<key>ProgramArguments</key><array><string>%s/bin/tool</string></array>"
            "<key>StartInterval</key><integer>3600</integer></dict></plist>\n" % (label, w.home))


def notices_of(w, kind):
    code, parsed, out, err = w.ctl("notices")
    check(code == 0, "notices: %s %s" % (out, err))
    return [n for n in parsed["absorbed"] if n["kind"] == kind]


def absorb_detect_and_enable(w):
    label = "com.owner.e2e-absorbed"
    state = standin(w, {"loaded": {label: {"pid": None, "status": 0}}})
    agents = agents_folder(w)
    w.start_daemon("--agents-dir", agents, "--no-daemons-dir")

    # An owned list dropped in is absorbed: disabled, unapproved.
    plist = os.path.join(agents, label + ".plist")
    with open(plist + ".tmp", "w") as f:
        f.write(owned_plist(w, label))
    os.rename(plist + ".tmp", plist)
    wait_until(lambda: notices_of(w, "absorbed"), 15, "the absorbed notice")
    notice = notices_of(w, "absorbed")[0]
    check(notice["label"] == label and notice["plist"] == plist and notice["wasLoaded"] is True,
          "notice: %r" % notice)
    with open(w.job_path(label)) as f:
        job = json.load(f)
    check(job["enabled"] is False and job["origin"]["importedFrom"] == plist, "job: %r" % job)
    code, parsed, out, err = w.ctl("approve", "--list")
    check(label in [e["label"] for e in parsed["unapproved"]], "unapproved: %r" % parsed)
    owned = os.path.join(w.support, "owned-labels.json")
    check(label not in w.read(owned), "an unapproved job is not in owned-labels.json")

    # A foreign list: one detectedPlist notice that names the import command.
    foreign = os.path.join(agents, "foo.plist")
    shutil.copy(fixture(PLASO_MINIMAL), foreign)
    wait_until(lambda: notices_of(w, "detectedPlist"), 15, "the detectedPlist notice")
    time.sleep(1.5)
    detected = notices_of(w, "detectedPlist")
    check(len(detected) == 1, "one notice: %r" % detected)
    check("marnowctl import " + foreign in detected[0]["detail"], "detail: %r" % detected[0])
    check(not os.path.exists(w.job_path("foo")), "a foreign list is not absorbed")

    # Approved: in owned-labels.json; enabling waits for launchd to let go.
    w.approve(label)
    w.reload()
    wait_until(lambda: label in w.read(owned), 10, "owned-labels.json to list the label")
    check(json.loads(w.read(owned))["labels"] == [{"label": label, "plist": plist, "state": "imported"}],
          "owned labels: %s" % w.read(owned))
    code, parsed, out, err = w.ctl("enable", label)
    check(code == 19 and parsed["error"]["message"].startswith("native launchd job %s is loaded" % label),
          "enable while loaded: %d %s" % (code, out))
    standin(w, {"loaded": {label: {}}, "faults": {"hang": ["list"]}})
    code, parsed, out, err = w.ctl("enable", label)
    check(code == 20, "enable while launchctl hangs: %d %s" % (code, out))
    standin(w, {"loaded": {}})
    code, parsed, out, err = w.ctl("enable", label)
    check(code == 0, "enable once launchd let go: %d %s %s" % (code, out, err))
    check(json.loads(w.read(w.job_path(label)))["enabled"] is True, "the job is enabled")
    calls = w.read(state + ".calls")
    check('{"argv":["list"]}' in calls, "the daemon asked launchctl: %s" % calls)


def busy_ledger_gives_up(w):
    standin(w, {"loaded": {}})
    agents = agents_folder(w)
    w.start_daemon("--agents-dir", agents, "--no-daemons-dir")
    label = "com.owner.e2e-busy"
    with open(os.path.join(w.support, "ledger.lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        plist = os.path.join(agents, label + ".plist")
        with open(plist, "w") as f:
            f.write(owned_plist(w, label))
        wait_until(lambda: notices_of(w, "absorbGaveUp"), 30, "the absorbGaveUp notice")
        output = w.daemons[0].output()
        check(output.count("absorb.busy") == 41, "41 attempts: %d" % output.count("absorb.busy"))
        gave_up = notices_of(w, "absorbGaveUp")[0]
        check("stayed locked by another writer for 40 attempts" in gave_up["detail"], "detail: %r" % gave_up)
        check(not os.path.exists(w.job_path(label)), "nothing written")
    code, parsed, out, err = w.ctl("notices")
    check(label in [p["label"] for p in parsed["pending"]], "still pending: %r" % parsed["pending"])

SCENARIOS = {
    "import": import_into_the_runner,
    "absorb-detect-enable": absorb_detect_and_enable,
    "absorb-busy-ledger": busy_ledger_gives_up,
}

if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--list":
        print(";".join(SCENARIOS))
        sys.exit(0)
    main(SCENARIOS, sys.argv[1:])
