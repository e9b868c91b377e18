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
import filecmp
import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import main, sha256_file, wait_until  # noqa: E402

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


# ---- Migration: imported -> shadow -> cutover -> retired, and back ----

FAKE_BACKUP_TOOL = r"""#!/usr/bin/env python3
# A stand-in for the owner's backup tool: copies the plist, writes its token
# and a pending report line (a "created" one with --created).
import hashlib, json, os, shutil, sys, time
home = os.environ["HOME"]
state = os.path.join(home, ".claude", "state")
backups = os.path.join(state, "owner-backups")
os.makedirs(os.path.join(backups, "tokens"), 0o700, exist_ok=True)
path, created = sys.argv[1], "--created" in sys.argv
now = time.time()
stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))
if created:
    real = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    line = {"path": real, "action": "created", "status": "pending", "time": stamp}
else:
    real = os.path.realpath(path)
    key = hashlib.sha256(real.encode()).hexdigest()
    copy = os.path.join(backups, "%s.%d" % (key, int(now * 1000)))
    shutil.copyfile(real, copy)
    with open(os.path.join(backups, "tokens", key), "w") as f:
        json.dump({"path": real, "backup": copy, "time": now}, f)
    line = {"path": real, "backup": copy, "action": "changed", "status": "pending", "time": stamp}
with open(os.path.join(state, "owner-change-reports.jsonl"), "a") as f:
    f.write(json.dumps(line) + "\n")
"""


def jq_ok(text):
    """Every JSON line of an output passes `jq -e`."""
    for line in text.splitlines():
        if line.strip():
            done = subprocess.run(["jq", "-e", "."], input=line, capture_output=True, text=True)
            check(done.returncode == 0, "jq -e refuses %r" % line)


def migrate_ctl(w, *args):
    code, parsed, out, err = w.ctl(*args)
    jq_ok(out)
    return code, parsed, out, err


def run_backup_tool(w, refusal):
    """Runs the commands a refusal (exit 26) printed, with this Python."""
    commands = [line.strip() for line in refusal["error"]["message"].split("\n")
                if "owner-change-backup.py" in line]
    check(commands, "the refusal names the backup command: %r" % refusal)
    for command in commands:
        argv = shlex.split(command)
        check(argv[0] == "python3.14" and argv[1] == "~/.claude/scripts/owner-change-backup.py" and
              argv[-2:] == ["--reason", "marnow migration"], "command: %r" % command)
        done = subprocess.run([sys.executable, argv[1].replace("~", w.home, 1)] + argv[2:],
                              env=w.env, capture_output=True, text=True)
        check(done.returncode == 0, "backup tool: %s" % done.stderr)


def launchd(w, path):
    with open(path) as f:
        state = json.load(f)
    return label_of(state, "loaded"), state.get("disabled", {})


def label_of(state, key):
    return sorted(state.get(key, {}))


def migrate_and_roll_back(w):
    label = "com.owner.e2e-migrate"
    agents = agents_folder(w)
    plist = os.path.join(agents, label + ".plist")
    tool = os.path.join(w.home, "bin", "sync.sh")
    os.makedirs(os.path.dirname(tool), 0o700)
    exit_file = os.path.join(w.home, "bin", "exit-code")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho \"sync ran\"\nexit $(cat %s 2>/dev/null || echo 0)\n" % exit_file)
    os.chmod(tool, 0o700)
    out_log = os.path.join(w.logs, "sync.log")
    with open(plist, "w") as f:
        f.write("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>%s</string>"
                "<key>ProgramArguments</key><array><string>/bin/sh</string><string>%s</string></array>"
                "<key>StartInterval</key><integer>3600</integer>"
                "<key>StandardOutPath</key><string>%s</string></dict></plist>\n" % (label, tool, out_log))
    original = os.path.join(w.root, "original.plist")
    shutil.copyfile(plist, original)
    scripts = os.path.join(w.home, ".claude", "scripts")
    os.makedirs(scripts, 0o700)
    with open(os.path.join(scripts, "owner-change-backup.py"), "w") as f:
        f.write(FAKE_BACKUP_TOOL)
    state = standin(w, {"loaded": {label: {"pid": 321, "status": 0, "plist": plist}}, "disabled": {}})

    code, parsed, out, err = w.ctl("import", plist)
    check(code == 0, "import: %d %s %s" % (code, out, err))
    w.approve(label)
    w.start_daemon("--agents-dir", agents, "--no-daemons-dir")

    # shadow: the next fires, nothing native changes.
    before = launchd(w, state)
    code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "shadow")
    check(code == 0 and parsed["results"][0]["to"] == "shadow", "shadow: %d %s %s" % (code, out, err))
    check(len(parsed["results"][0]["shadow"]["nextFires"]) == 5, "next fires: %r" % parsed)
    code, _, text, err = w.ctl("migrate", label, "--to", "shadow", json_output=False)
    check(code == 17, "shadow twice is no forward step: %d %s" % (code, err))
    check(launchd(w, state) == before, "launchd changed by shadow: %r" % (launchd(w, state),))
    check(filecmp.cmp(plist, original, shallow=False), "plist changed by shadow")

    # cutover: refused until the backup tool ran.
    code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "cutover")
    check(code == 26 and parsed["error"]["code"] == "ownerBackupRequired", "no backup: %d %s" % (code, out))
    check(launchd(w, state)[0] == [label], "launchd untouched by the refusal")
    run_backup_tool(w, parsed)
    code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "cutover")
    check(code == 0, "cutover: %d %s %s" % (code, out, err))
    result = parsed["results"][0]
    check(result["steps"] == ["intent:cutover", "bootout", "launchctl-disable", "runner-enable",
                              "verify-first-run", "state:cutover"], "steps: %r" % result)
    check(result["wasLoaded"] is True, "wasLoaded: %r" % result)
    loaded, disabled = launchd(w, state)
    check(loaded == [] and disabled.get(label) is True, "launchd after cutover: %r %r" % (loaded, disabled))
    check(json.loads(w.read(w.job_path(label)))["enabled"] is True, "the runner's copy is on")
    check("sync ran" in w.read(out_log), "the runner's copy wrote its log")
    calls = w.read(state + ".calls")
    uid = os.getuid()
    for argv in (["bootout", "gui/%d/%s" % (uid, label)], ["disable", "gui/%d/%s" % (uid, label)]):
        check(json.dumps({"argv": argv}, separators=(",", ":")) in calls, "call %r: %s" % (argv, calls))

    # retired: the plist moves aside with its hash.
    code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "retired")
    check(code == 0, "retired: %d %s %s" % (code, out, err))
    backup = os.path.join(w.support, "migrated-plists", label + ".plist")
    check(parsed["results"][0]["backup"] == backup and not os.path.exists(plist), "moved: %r" % parsed)
    ledger = json.loads(w.read(os.path.join(w.support, "migration-ledger.json")))
    check(ledger["records"][0]["sha256"] == sha256_file(original) == sha256_file(backup), "hash: %r" % ledger)

    # A cleared override raises health's alert; reconcile repairs it.
    with open(state) as f:
        current = json.load(f)
    current["disabled"][label] = False
    standin(w, current)
    code, parsed, out, err = migrate_ctl(w, "health")
    check(code == 0 and any(label in a and "not disabled in launchd" in a for a in parsed.get("alerts", [])),
          "health alert: %d %s" % (code, out))
    code, parsed, out, err = migrate_ctl(w, "migrate", "--reconcile-native")
    check(code == 0 and parsed["results"][0]["steps"] == ["launchctl-disable"], "reconcile: %d %s" % (code, out))
    code, parsed, out, err = migrate_ctl(w, "health")
    check(not any(label in a for a in parsed.get("alerts", [])), "alert after repair: %s" % out)

    # rollback: the plist comes back byte for byte, launchd has it again,
    # the runner's copy is off.
    code, parsed, out, err = migrate_ctl(w, "rollback", label)
    check(code == 26 and "--created" in parsed["error"]["message"], "rollback needs a backup: %d %s" % (code, out))
    run_backup_tool(w, parsed)
    code, parsed, out, err = migrate_ctl(w, "rollback", label)
    check(code == 0, "rollback: %d %s %s" % (code, out, err))
    check(subprocess.run(["cmp", original, plist]).returncode == 0, "the plist is back byte for byte")
    loaded, disabled = launchd(w, state)
    check(loaded == [label] and disabled.get(label) is False, "launchd after rollback: %r %r" % (loaded, disabled))
    check(json.loads(w.read(w.job_path(label)))["enabled"] is False, "the runner's copy is off")

    # A cutover whose first run exits 3 ends with 27, launchd has the job again.
    with open(exit_file, "w") as f:
        f.write("3\n")
    code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "shadow")
    check(code == 0, "shadow again: %d %s %s" % (code, out, err))
    code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "cutover")
    if code == 26:
        run_backup_tool(w, parsed)
        code, parsed, out, err = migrate_ctl(w, "migrate", label, "--to", "cutover")
    check(code == 27 and parsed["error"]["message"].startswith("the first run did not verify (exit code 3); "
                                                               "rolled back automatically"),
          "failed first run: %d %s %s" % (code, out, err))
    loaded, disabled = launchd(w, state)
    check(loaded == [label] and disabled.get(label) is False, "launchd after the failed cutover: %r %r" %
          (loaded, disabled))
    check(json.loads(w.read(w.job_path(label)))["enabled"] is False, "the runner's copy is off again")

SCENARIOS = {
    "import": import_into_the_runner,
    "absorb-detect-enable": absorb_detect_and_enable,
    "absorb-busy-ledger": busy_ledger_gives_up,
    "migrate-roll-back": migrate_and_roll_back,
}

if __name__ == "__main__":
    main(SCENARIOS, sys.argv[1:])
