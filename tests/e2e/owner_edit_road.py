#!/usr/bin/env python3
"""An owner changes a job at the terminal, end to end, on the installed layout.

    owner_edit_road.py <installed programs folder> <leg>
    owner_edit_road.py --list

The machine is the README road's (readme_road.py): a private mount and network
namespace, Marnow installed by scripts/install-local.sh, fresh users with a
password, marnowd started as the README says. Every command is one a user
types; the commands that ask for the owner's password run on a pseudo
terminal, where the driver types the answers and the password (the only
stand-in for a person). Status 77 means skipped, with the reason.

Legs:
  edit-waits-for-approval  add, approve, edit-schedule: the edit says it
      waits, status and list show it waiting, enable and disable point at
      approve, the daemon logs why the file does not run (without claiming
      who wrote it) and keeps the approved version; after approve the new
      schedule runs. A wrong password is refused plainly.
  off-while-edit-waits  an approved job runs, an edit waits; disable and
      edit-schedule --off switch the running version off without a password:
      the waiting file goes to the trash (the output names it), the approved
      version stays approved and off, and runs again on enable.
  speaks-linux  the texts a newcomer meets first: --help and --version of
      marnowd and marnowctl, a mistyped verb, a missing label, a new file
      that is not invisible, and how to start a daemon that is not running.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import readme_road as road  # noqa: E402
from readme_road import ECHO_OFF, check, ctl, ctl_json, on_terminal, owner, password, read, run  # noqa: E402

LABEL = "com.example.edit"
WAITS = ("%s: schedule saved; waiting for your approval (marnowctl approve %s); the daemon keeps the approved "
         "version until then" % (LABEL, LABEL))
POINTS_AT_APPROVE = ("jobs/%s.json waits for your approval: review it with 'marnowctl approve %s' first; "
                     "enable would overwrite it ('marnowctl disable %s' sets that change aside and switches the "
                     "approved version off)" % (LABEL, LABEL, LABEL))
REASON = ("not approved: its hash is not in the ledger (a new or changed job file runs only once its owner "
          "approves it), so this version is not run; the approved version still runs. Review the file, then "
          "'marnowctl approve <label>'")


def approve_on_terminal(user, label):
    shown = owner(user, "approve", label, answers=[("exactly as shown? [y/N]", "y\n")] + password(user))
    check("approved " + label in shown, "approve %s:\n%s" % (label, shown))


def unapproved_notices(user):
    """The details of the owner's notices that LABEL waits for approval."""
    return [n.get("detail") for n in ctl_json(user, "notices")["absorbed"]
            if n["label"] == LABEL and n["kind"] == "unapproved"]


def status_text(user, label):
    status, out, err = ctl(user, "status", label)
    return status, out + err


def edit_waits_for_approval(machine):
    alice = machine.add_user("a")
    road.start_daemon(machine, alice, settings={"networkWaitEnabled": False})
    road.fresh_key(alice)

    # A manual job, approved: it never runs by itself.
    status, out, err = ctl(alice, "add", "--label", LABEL, "--program", "/bin/echo", "--arg", "edited", "--manual")
    check(status == 0, "add: %d %s %s" % (status, out, err))
    check(re.search(r"\n  approval +waiting for your approval \(marnowctl approve %s\); it does not run until then\n"
                    % re.escape(LABEL), out), "add says the new job waits:\n" + out)
    approve_on_terminal(alice, LABEL)
    road.wait_until(lambda: not road.status_of(alice, LABEL)["invalid"], 15, "the approved job")

    # The edit, typed at a terminal: it says what happened.
    status, shown = on_terminal(alice, ["marnowctl", "edit-schedule", LABEL, "--every", "10s"], [])
    check(status == 0, "edit-schedule: exit %d\n%s" % (status, shown))
    check(shown.startswith(WAITS + "\n"), "edit-schedule prints the waiting text:\n" + shown)
    check("schedule updated" not in shown, "no claim that the change took effect:\n" + shown)

    # The daemon sees the changed file, keeps the approved version and says why.
    road.wait_until(lambda: road.status_of(alice, LABEL).get("waitsForApproval"), 15, "the edit to be seen")
    log = os.path.join(alice.home, "marnowd.log")
    road.wait_until(lambda: REASON in read(log), 15, "the daemon's reason in " + log)
    check("was not written by the runner" not in read(log), "the reason claims nobody wrote it")
    check(unapproved_notices(alice) == [REASON], "notices: the approved version still runs: %r"
          % unapproved_notices(alice))
    status, text = status_text(alice, LABEL)
    check(status == 0 and "\n  approval   jobs/%s.json waits for your approval: marnowctl approve %s\n"
          % (LABEL, LABEL) in text, "status says the file waits:\n" + text)
    check(re.search(r"\n  state +idle\n", text), "the approved version is idle, not invalid:\n" + text)
    status, out, err = ctl(alice, "list")
    check(status == 0 and "1 job file waits for approval: marnowctl approve --list\n" in out,
          "list counts the waiting file:\n" + out + err)
    check(re.search(r"%s +idle .*changed job file waits for approval" % re.escape(LABEL), out), "list:\n" + out)

    # enable refuses, points at approve and names disable (its own leg below).
    status, out, err = ctl(alice, "enable", LABEL)
    check(status == 17, "enable of a waiting file: exit %d %s %s" % (status, out, err))
    check(err == "marnowctl: " + POINTS_AT_APPROVE + "\n", "enable points at approve: %r" % err)
    check(not road.runs(alice, LABEL), "the approved manual job did not run")

    # A wrong password approves nothing and says so plainly.
    wrong = [("exactly as shown? [y/N]", "y\n"), (ECHO_OFF, "not-" + alice.password + "\n")]
    shown = owner(alice, "approve", LABEL, answers=wrong, expect=25)
    last = shown.rstrip("\n").split("\n")[-1]
    check(last == "marnowctl: the password of %s was not accepted; nothing was approved" % alice.name,
          "the refusal reads plainly: %r" % last)
    check(road.status_of(alice, LABEL).get("waitsForApproval"), "still waiting")

    # Approved: the new schedule runs.
    approve_on_terminal(alice, LABEL)
    road.wait_until(lambda: road.status_of(alice, LABEL).get("interval") == 10 and
                    not road.status_of(alice, LABEL)["invalid"], 15, "the new schedule")
    road.wait_until(lambda: road.runs(alice, LABEL), 30, "a run on the new schedule")
    check(unapproved_notices(alice) == [], "an approved file keeps no notice: %r" % unapproved_notices(alice))
    record = road.runs(alice, LABEL)[0]
    check(record["exit"]["exitKind"] == "status" and record["exit"]["code"] == 0, "the run failed: %r" % record)
    status, out, err = ctl(alice, "tail", LABEL)
    check(status == 0 and "edited" in out, "the job's output: %s %s" % (out, err))


def off_while_edit_waits(machine):
    alice = machine.add_user("o")
    road.start_daemon(machine, alice, settings={"networkWaitEnabled": False})
    road.fresh_key(alice)
    road.add_and_approve(alice, LABEL, "--every", "10s")
    road.interval_job_runs(alice, LABEL, 30)

    def edit(every):
        status, out, err = ctl(alice, "edit-schedule", LABEL, "--every", every)
        check(status == 0, "edit-schedule: %d %s %s" % (status, out, err))
        road.wait_until(lambda: road.status_of(alice, LABEL).get("waitsForApproval"), 15, "the edit to be seen")

    def set_aside(text):
        found = re.search(r"the waiting change of %s was moved to (.+?); the approved version is now off\r?\n"
                          % re.escape(LABEL), text)
        check(found, "the output names where the change went:\n" + text)
        aside = found.group(1)
        check(aside.startswith(os.path.join(alice.support, "jobs", ".trash", LABEL + ".")), aside)
        return aside

    def approved_and_off():
        shown = road.status_of(alice, LABEL)
        check(not shown["enabled"] and not shown["invalid"] and not shown.get("waitsForApproval"),
              "the approved version is off and nothing waits: %r" % shown)
        check(ctl_json(alice, "approve", "--list")["unapproved"] == [], "nothing waits for approval")

    # disable, typed at a terminal: no password, and the change is set aside.
    edit("20s")
    status, shown = on_terminal(alice, ["marnowctl", "disable", LABEL], [])
    check(status == 0, "disable: exit %d\n%s" % (status, shown))
    check(shown.startswith(LABEL + "  disabled\n"), "disable says what it did:\n" + shown)
    aside = set_aside(shown)
    check('"interval": 20' in read(aside) or '"interval":20' in read(aside), "the edit is in " + aside)
    approved_and_off()
    ran = len(road.runs(alice, LABEL))
    # The approved version runs again once turned on, and it needs no approval.
    status, out, err = ctl(alice, "enable", LABEL)
    check(status == 0, "enable: %d %s %s" % (status, out, err))
    road.wait_until(lambda: len(road.runs(alice, LABEL)) > ran, 30, "a run after enable")
    check(road.status_of(alice, LABEL).get("interval") == 10, "the approved schedule runs")

    # edit-schedule --off does the same.
    edit("30s")
    status, out, err = ctl(alice, "edit-schedule", LABEL, "--off")
    check(status == 0, "edit-schedule --off: %d %s %s" % (status, out, err))
    aside = set_aside(out)
    check('"interval": 30' in read(aside) or '"interval":30' in read(aside), "the edit is in " + aside)
    approved_and_off()


def speaks_linux(machine):
    bob = machine.add_user("b")
    for program in ("marnowd", "marnowctl"):
        status, out, err = run(bob, [program, "--version"])
        check(status == 0 and re.fullmatch(r"%s \d+\.\d+\.\d+\n" % program, out) and err == "",
              "%s --version: %d %r %r" % (program, status, out, err))
    status, out, err = run(bob, ["marnowd", "--help"])
    check(status == 0 and out.startswith("marnowd - ") and "--support-dir DIR" in out and
          "nohup marnowd >>~/marnowd.log 2>&1 &" in out, "marnowd --help: %d %r %r" % (status, out, err))
    status, out, err = ctl(bob, "help", "status")
    check(status == 0 and out.startswith("usage: marnowctl status <label>\n") and "Exit codes:\n" not in out,
          "help status: %r" % out)

    # No daemon yet: the message says how to start one.
    status, out, err = ctl(bob, "list")
    check(status == 69 and "Start it with 'marnowd'" in err and "nohup marnowd >>~/marnowd.log 2>&1 &" in err,
          "list without a daemon: %d %r" % (status, err))

    road.start_daemon(machine, bob, settings={"networkWaitEnabled": False})
    status, out, err = ctl(bob, "lsit")
    check(status == 64 and err.startswith("marnowctl: unknown verb 'lsit' (did you mean 'list'?)\n"), repr(err))
    status, out, err = ctl(bob, "status")
    check(status == 64 and err.startswith("marnowctl: status needs a label: marnowctl status <label>\n"), repr(err))

    # A new job file is not invisible before its approval.
    status, out, err = ctl(bob, "add", "--label", "com.example.new", "--program", "/bin/true", "--every", "1h")
    check(status == 0, "add: %s %s" % (out, err))

    def listed():
        status, out, err = ctl(bob, "list")
        return out if "1 job file waits for approval: marnowctl approve --list\n" in out else None
    out = road.wait_until(listed, 15, "list to count the new file")
    check(out.startswith("no jobs\n"), "the daemon runs no version of it:\n" + out)
    status, out, err = ctl(bob, "status", "com.example.new")
    check(status == 25 and err == "marnowctl: jobs/com.example.new.json waits for your approval: marnowctl approve "
          "com.example.new\n", "status of the new file: %d %r" % (status, err))
    check(ctl_json(bob, "approve", "--list")["unapproved"][0]["label"] == "com.example.new", "approve --list")


LEGS = {
    "edit-waits-for-approval": edit_waits_for_approval,
    "off-while-edit-waits": off_while_edit_waits,
    "speaks-linux": speaks_linux,
}


def main(argv):
    return road.run_legs(sys.argv[0], "owner-edit", LEGS, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
