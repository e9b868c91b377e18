#!/usr/bin/env python3
"""The live scenes of the app's screenshots: a real marnowd of this build,
run by the end-to-end harness (tests/e2e/harness.py: a private mount
namespace, a temporary home), with the jobs a scene shows, then
marnow-ui-shot over that support folder.

    live_scenes.py <programs folder> <marnow-ui-shot> <output folder> <scene>...

Prints the pictures it wrote. Status 77 (with the reason) when the harness
cannot run here (it needs root), 1 when a scene fails.
"""

import os
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from harness import SKIP, Skip, World, enter_namespace, wait_until  # noqa: E402

LABEL = "com.example.nightly-backup"
SCRIPT_LABEL = "com.example.nightly-backup"

# Each run says what it does on both streams and ends differently: the first
# exits 0, the second 1, the third is killed by SIGTERM.
BACKUP = r'''n=$(cat "$0" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$0"
echo "run $n: building file list ... done"
echo "run $n: Documents/notes.txt"
echo "run $n: Documents/photos/2024/"
echo "run $n: sent 1,482,113 bytes  received 2,218 bytes"
echo "run $n: skipped a file that is open elsewhere: Documents/budget.ods" >&2
case $n in
  1) exit 0 ;;
  2) echo "run $n: the backup volume /Volumes/Backup is not mounted" >&2; exit 1 ;;
  *) kill -TERM $$ ;;
esac'''


def run_three_times(w, label):
    w.start_daemon()
    for n in (1, 2, 3):
        code, parsed, out, err = w.ctl("kickstart", label)
        if code != 0:
            raise AssertionError("kickstart %d: %s %s" % (n, out, err))
        wait_until(lambda: len(w.runs(label)) >= n, 20, "run %d of %s" % (n, label))


def logviewer(w):
    w.write_job(LABEL, ["/bin/sh", "-c", BACKUP, w.log("count")], {"manual": True},
                stdout=w.log("nightly-backup.out.log"), stderr=w.log("nightly-backup.err.log"),
                limits={"throttleSeconds": 1})
    w.approve(LABEL)
    run_three_times(w, LABEL)
    return LABEL


def logviewer_nolog(w):
    w.write_job(LABEL, ["/bin/sh", "-c", BACKUP, w.log("count")], {"manual": True},
                stdout="/dev/null", stderr="/dev/null", limits={"throttleSeconds": 1})
    w.approve(LABEL)
    run_three_times(w, LABEL)
    return LABEL


# The schedule editor's job: the triggers of each scene are those of its
# fixture in Scenes.cpp. The daemon loads the approved job and takes its
# schedule anchor, which the editor's preview counts from.
SCHEDULE_LABEL = "com.example.photo-sync"
SCHEDULES = {
    "schedule-interval": {"interval": 5400, "manual": True},
    "schedule-calendar": {"calendar": [{"weekday": 1, "hour": 9, "minute": 30},
                                       {"day": 15, "month": 6, "hour": 8, "minute": 0},
                                       {"day": 31, "month": 2, "hour": 12, "minute": 0}],
                          "manual": True},
    "schedule-custom": {"atStart": True, "interval": 1800, "calendar": [{"hour": 3, "minute": 15}],
                        "keepAlive": {"mode": "crashed", "pathState": {"/Volumes/Photos": True}},
                        "watchPaths": ["/Users/me/Pictures/Import"]},
}


def schedule_editor(scene):
    def prepare(w):
        w.write_job(SCHEDULE_LABEL, ["/bin/sh", "-c", "exit 0"], SCHEDULES[scene], stdout="/dev/null",
                    stderr="/dev/null")
        w.approve(SCHEDULE_LABEL)
        w.start_daemon()
        return SCHEDULE_LABEL
    return prepare


def script_inline(w):
    """Inline bash in argv[2] of an approved job, the daemon running: the
    shot saves one edit, which the daemon is asked to reload."""
    w.write_job(SCRIPT_LABEL, ["/bin/bash", "-c", "rsync -a ~/Documents /Volumes/Backup/\necho done"],
                {"calendar": [{"hour": 2, "minute": 30}]})
    w.approve(SCRIPT_LABEL)
    w.start_daemon()
    return SCRIPT_LABEL


# The job list: one job running, one idle, one off, one whose last run
# failed, and com.example.sync-photos, whose slider the shot moves (its new
# bytes then wait for approval, so the row shows "invalid").
JOBLIST_LABEL = "com.example.sync-photos"

# "joblist-banners": other people's LaunchAgents (tests/fixtures/launchd-plists,
# none of them the owner's), each dropped under its own name into the agents
# folder the daemon watches. Sorted by label: the banner names the newest
# first and, within one second, the greatest label first.
FOREIGN_PLISTS = [
    ("com.github.erikw.restic-backup",
     "erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist"),
    ("com.googlecode.munki.ManagedSoftwareCenter",
     "munki__munki__com.googlecode.munki.ManagedSoftwareCenter.plist"),
    ("org.openssh.sshadd", "gkze__config__com.openssh.ssh-add.plist"),
    ("org.pqrs.karabiner.karabiner_console_user_server",
     "pqrs-org__Karabiner-Elements__org.pqrs.karabiner.karabiner_console_user_server.plist"),
    ("yabai", "tungd__dotfiles__com.github.yabai.plist"),
]


def detected_labels(w):
    code, parsed, out, err = w.ctl("notices")
    if code != 0:
        raise AssertionError("notices: %s %s" % (out, err))
    return [n["label"] for n in parsed["absorbed"] if n["kind"] == "detectedPlist"]


def drop_foreign_plists(w, agents):
    """Copies each list in (a rename, so the daemon reads it whole) and waits
    for its detectedPlist notice before the next: their times then follow
    the order of their labels."""
    fixtures = os.path.join(SOURCE, "tests", "fixtures", "launchd-plists")
    for label, name in FOREIGN_PLISTS:
        target = os.path.join(agents, name.split("__")[-1])
        shutil.copyfile(os.path.join(fixtures, name), target + ".tmp")
        os.rename(target + ".tmp", target)
        wait_until(lambda: label in detected_labels(w), 15, "the detectedPlist notice of %s" % label)


def joblist(scene):
    def prepare(w):
        w.write_job("com.example.queue-worker", ["/bin/sh", "-c", "exec sleep 3600"],
                    {"keepAlive": {"mode": "always"}}, stdout="/dev/null", stderr="/dev/null")
        w.write_job("com.example.nightly-backup", ["/bin/sh", "-c", "echo backed up"],
                    {"calendar": [{"hour": 2, "minute": 0}]}, stdout=w.log("nightly-backup.log"),
                    stderr=w.log("nightly-backup.log"), limits={"throttleSeconds": 1})
        w.write_job("com.example.weekly-report", ["/bin/sh", "-c", "exit 0"], {"interval": 604800},
                    enabled=False, stdout="/dev/null", stderr="/dev/null")
        w.write_job("com.example.cleanup", ["/bin/sh", "-c", "echo disk full >&2; exit 1"], {"manual": True},
                    stdout="/dev/null", stderr="/dev/null", limits={"throttleSeconds": 1})
        w.write_job(JOBLIST_LABEL, ["/bin/sh", "-c", "exit 0"], {"interval": 3600}, stdout="/dev/null",
                    stderr="/dev/null")
        for label in ("com.example.queue-worker", "com.example.nightly-backup", "com.example.weekly-report",
                      "com.example.cleanup", JOBLIST_LABEL):
            w.approve(label)
        agents = os.path.join(w.home, "Library", "LaunchAgents")
        os.makedirs(agents, 0o700, exist_ok=True)
        daemon = w.start_daemon("--agents-dir", agents, "--no-daemons-dir")
        for label in ("com.example.nightly-backup", "com.example.cleanup"):
            code, parsed, out, err = w.ctl("kickstart", label)
            if code != 0:
                raise AssertionError("kickstart %s: %s %s" % (label, out, err))
            wait_until(lambda: len(w.runs(label)) >= 1, 20, "a run of %s" % label)
        wait_until(lambda: w.status("com.example.queue-worker").get("pid"), 20, "the queue worker to run")
        if scene == "joblist-banners":
            drop_foreign_plists(w, agents)
        if scene == "joblist-down":
            daemon.signal(15)
            daemon.wait()
        if scene in ("joblist-pending", "joblist-sheet"):
            return "com.example.nightly-backup"
        return JOBLIST_LABEL
    return prepare


LIVE = {
    "logviewer": logviewer,
    "logviewer-nolog": logviewer_nolog,
    "script-inline": script_inline,
}
LIVE.update({scene: schedule_editor(scene) for scene in SCHEDULES})
LIVE.update({scene: joblist(scene) for scene in ("joblist-live", "joblist-down", "joblist-pending", "joblist-sheet",
                                                 "joblist-banners")})


# Scenes whose sessions write job files: the job store checks approvals
# against the ledger, whose key only the bundle's programs may use. The tool
# then runs in the app's place, bind-mounted over the bundle's Marnow inside
# this scene's own mount namespace, as the app whose sheet it draws.
IN_APP_PLACE = {"script-inline", "joblist-live", "joblist-pending", "joblist-sheet", "joblist-down", "joblist-banners"}


def shoot(programs, tool, out, scene):
    """One scene in this process's own namespace, with a world of its own."""
    enter_namespace([os.path.abspath(sys.argv[0]), programs, tool, out, scene])
    world = World(programs)
    try:
        label = LIVE[scene](world)
        picture = os.path.join(out, scene + ".png")
        if scene in IN_APP_PLACE:
            app = os.path.join(programs, "Marnow")
            subprocess.run(["mount", "--bind", tool, app], check=True)
            tool = app
        done = subprocess.run([tool, "--scene", scene, "--support-dir", world.support, "--label", label,
                               "--out", picture], env=dict(world.env), timeout=120)
        if done.returncode != 0:
            raise AssertionError("marnow-ui-shot %s failed with %d" % (scene, done.returncode))
    except Skip as reason:
        print("SKIP: %s" % reason, flush=True)
        world.close()
        return SKIP
    except BaseException as error:
        for daemon in world.daemons:
            print("---- %s ----\n%s" % (daemon.log_path, daemon.output()))
        print("%s: %s" % (scene, error), flush=True)
        world.close()
        return 1
    world.close()
    return 0


def main(argv):
    if argv == ["--list"]:
        print("\n".join(LIVE))
        return 0
    programs, tool, out, scenes = argv[0], argv[1], argv[2], argv[3:]
    if len(scenes) == 1:
        return shoot(programs, tool, out, scenes[0])
    # The harness isolates one world per process: one process per scene.
    statuses = [subprocess.run([sys.executable, os.path.abspath(sys.argv[0]), programs, tool, out, scene]).returncode
                for scene in scenes]
    if any(status not in (0, SKIP) for status in statuses):
        return 1
    return SKIP if SKIP in statuses else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
