#!/usr/bin/env python3
"""Runs the MCP SDK client test (mcp.test.mjs) against this build's programs.

    run.py <programs folder> <client folder>

The client folder holds the test and its node_modules (installed by the
mcp.npm-ci test). Like the end-to-end scenarios, the test runs in a private
mount namespace with a temporary home (see tests/e2e/harness.py); status 77
means skipped, with the reason printed.
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402


def main(argv):
    harness.enter_namespace([os.path.abspath(sys.argv[0])] + argv)
    programs, client = argv
    node = shutil.which("node")
    if node is None:
        harness.skip("node is not installed (scripts/install-deps.sh installs it)")
    world = harness.World(programs)
    scratch = os.path.join(world.root, "scratch")
    os.mkdir(scratch, 0o700)
    env = dict(world.env,
               MARNOW_PROGRAMS=programs,
               MARNOW_HOME=world.home,
               MARNOW_SUPPORT=world.support,
               MARNOW_SCRATCH=scratch,
               MARNOW_RESTIC_PLIST=os.path.join(HERE, "..", "fixtures", "launchd-plists",
                                                "erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist"))
    try:
        done = subprocess.run([node, "--test", "--test-reporter=spec", "mcp.test.mjs"], cwd=client, env=env,
                              timeout=240)
    finally:
        for pid in world.job_pids():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        world.close()
    sys.exit(done.returncode)


if __name__ == "__main__":
    main(sys.argv[1:])
