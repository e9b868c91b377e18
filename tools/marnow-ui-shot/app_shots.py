#!/usr/bin/env python3
"""Screenshots of the real app: the build's Marnow (in its bundle folder) run
in the X server of DISPLAY (ui-shots.sh starts one with xvfb-run), inside the
end-to-end harness's world (tests/e2e/harness.py: a private mount namespace,
a temporary home), and grabbed whole with `xwd -root -silent | convert xwd:-
png:-`.

    app_shots.py <programs folder> <output folder> [shot...]
    app_shots.py --list

  app-first-start  a fresh home: the main window under the onboarding sheet
  app-live         a set-up home (the ledger key and a signed ledger, the
                   scheduler registered, the set-up guide closed), a real
                   marnowd and three jobs: one running, one whose last run
                   failed, one switched off
  app-settings     the settings window, opened with Ctrl+, over the main
                   window, on a screen of 1440x900 (a shot with a screen of
                   its own runs in an X server of that size, started here)

Each picture is checked for the screen's size and for more than one colour.
Prints the pictures it wrote. Status 77 (with the reason) when the harness or
the display cannot be had here, 1 when a shot fails.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from harness import SKIP, Skip, World, enter_namespace, wait_until  # noqa: E402

SCREEN = (1600, 1000)


def home_entries(w):
    entries = []
    for folder, dirs, files in os.walk(w.home):
        entries += [os.path.join(folder, name) for name in dirs + files]
    return sorted(entries)


def first_start(w):
    """Nothing set up: no support folder at all (the harness's is removed),
    no registration, the guide never closed. Launching writes nothing in the
    home: checked once the app has been shot."""
    shutil.rmtree(os.path.join(w.home, "Library"))
    before = home_entries(w)

    def check():
        after = home_entries(w)
        if after != before:
            raise AssertionError("the app wrote into the home: %s" % sorted(set(after) - set(before)))
    return check


def live(w):
    w.write_job("com.example.queue-worker", ["/bin/sh", "-c", "exec sleep 3600"],
                {"keepAlive": {"mode": "always"}}, stdout="/dev/null", stderr="/dev/null")
    w.write_job("com.example.cleanup", ["/bin/sh", "-c", "echo disk full >&2; exit 1"],
                {"calendar": [{"hour": 4, "minute": 0}]}, stdout="/dev/null", stderr="/dev/null",
                limits={"throttleSeconds": 1})
    w.write_job("com.example.weekly-report", ["/bin/sh", "-c", "exit 0"], {"interval": 604800},
                enabled=False, stdout="/dev/null", stderr="/dev/null")
    for label in ("com.example.queue-worker", "com.example.cleanup", "com.example.weekly-report"):
        w.approve(label)
    w.start_daemon()
    code, parsed, out, err = w.ctl("kickstart", "com.example.cleanup")
    if code != 0:
        raise AssertionError("kickstart: %s %s" % (out, err))
    wait_until(lambda: len(w.runs("com.example.cleanup")) >= 1, 20, "the cleanup run")
    wait_until(lambda: w.status("com.example.queue-worker").get("pid"), 20, "the queue worker to run")
    # The scheduler registered (Service Management's registry) and the set-up
    # guide closed with "Done", as onboarding leaves them.
    with open(os.path.join(registry(w), "com.tandry.quillon.agent.plist.json"), "w") as f:
        f.write('{"status":1}\n')
    with open(os.path.join(w.support, "onboarding-dismissed.json"), "w") as f:
        f.write('{"dismissed":true}\n')
    return None


def set_up(w):
    """A home that is set up (the scheduler registered, the set-up guide
    closed) without a daemon."""
    with open(os.path.join(registry(w), "com.tandry.quillon.agent.plist.json"), "w") as f:
        f.write('{"status":1}\n')
    with open(os.path.join(w.support, "onboarding-dismissed.json"), "w") as f:
        f.write('{"dismissed":true}\n')
    return None


def press_keys(window, keysyms):
    """Gives the X window the input focus and presses the keys (X keysym
    names, held down in order, released in reverse) through the XTEST
    extension."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    try:
        x11.XSetInputFocus(display, window, 2, 0)  # RevertToParent, CurrentTime
        x11.XSync(display, 0)
        time.sleep(0.5)
        codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode())) for name in keysyms]
        for code in codes:
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def window_id(title):
    """The X window of the largest top-level window with this title (Qt
    keeps small helper windows of the same name), or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    found, largest = None, 1
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) > 1 and parts[0].startswith("0x") and line.split(None, 1)[1].startswith('"%s":' % title):
            size = re.search(r"(\d+)x(\d+)\+", line)
            area = int(size.group(1)) * int(size.group(2)) if size else 0
            if area > largest:
                found, largest = int(parts[0], 16), area
    return found


def open_settings(w):
    """Ctrl+, in the main window opens the settings window."""
    main = window_id("Marnow")
    if main is None:
        raise AssertionError("the main window is not on the screen")
    press_keys(main, ["Control_L", "comma"])
    wait_until(lambda: window_id("Settings") is not None, 20, "the settings window")


SHOTS = {"app-first-start": first_start, "app-live": live, "app-settings": set_up}
# What a shot does once the app's window is up.
ACTIONS = {"app-settings": open_settings}
# Shots on a screen of their own size (SCREEN otherwise).
SCREENS = {"app-settings": (1440, 900)}


def registry(w):
    path = os.path.join(w.root, "service-management")
    os.makedirs(path, 0o700, exist_ok=True)
    return path


def grab(path):
    """The whole screen as PNG; its width, height and number of colours."""
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True, timeout=30)
    subprocess.run(["convert", "xwd:-", "png:" + path], input=xwd.stdout, check=True, timeout=60)
    info = subprocess.run(["identify", "-format", "%w %h %k", path], capture_output=True, text=True,
                          check=True, timeout=60).stdout.split()
    return int(info[0]), int(info[1]), int(info[2])


def window_shown():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    return '"Marnow"' in tree


def screen_size():
    """The size of the X display's screen."""
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=10).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return int(fields["Width"]), int(fields["Height"])


def shoot_app(w, picture, action=None, screen=SCREEN):
    """Runs the app until its window has been drawn (and `action` has run
    on it) and the screen stays the same, then grabs the screen."""
    w.app_in_place()
    env = dict(w.env, MARNOW_SERVICE_REGISTRY=registry(w), QT_QUICK_BACKEND="software", QT_SCALE_FACTOR="1",
               QT_ENABLE_HIGHDPI_SCALING="0", XDG_RUNTIME_DIR=os.path.join(w.root, "runtime"),
               XDG_CACHE_HOME=os.path.join(w.root, "cache"))
    os.makedirs(env["XDG_RUNTIME_DIR"], 0o700, exist_ok=True)
    log = open(os.path.join(w.root, "app.log"), "w")
    app = subprocess.Popen([w.program("Marnow")], env=env, stdout=log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL)
    try:
        wait_until(lambda: app.poll() is not None or window_shown(), 30, "the app's window")
        if app.poll() is not None:
            raise AssertionError("Marnow exited with %d" % app.returncode)
        if action is not None:
            time.sleep(2)
            action(w)
        # Drawn and settled: at least three seconds, then two equal pictures.
        time.sleep(3)
        previous = None
        deadline = time.monotonic() + 20
        while True:
            size = grab(picture)
            with open(picture, "rb") as f:
                current = f.read()
            if current == previous or time.monotonic() > deadline:
                break
            previous = current
            time.sleep(0.5)
        if app.poll() is not None:
            raise AssertionError("Marnow exited with %d while it was shot" % app.returncode)
    finally:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        log.close()
    width, height, colours = size
    if (width, height) != screen:
        raise AssertionError("the picture is %dx%d, not %dx%d" % (width, height, screen[0], screen[1]))
    if colours < 2:
        raise AssertionError("the picture is all one colour")
    print("%s (%dx%d, %d colours)" % (picture, width, height, colours), flush=True)


def shoot(programs, out, name):
    """One shot in this process's own namespace, with a world of its own."""
    enter_namespace([os.path.abspath(sys.argv[0]), programs, out, name])
    world = World(programs)
    try:
        after = SHOTS[name](world)
        shoot_app(world, os.path.join(out, name + ".png"), ACTIONS.get(name), SCREENS.get(name, SCREEN))
        if after is not None:
            after()
    except Skip as reason:
        print("SKIP: %s" % reason, flush=True)
        world.close()
        return SKIP
    except BaseException as error:
        for daemon in world.daemons:
            print("---- %s ----\n%s" % (daemon.log_path, daemon.output()))
        print("---- app ----\n%s" % world.read(os.path.join(world.root, "app.log")))
        print("%s: %s" % (name, error), flush=True)
        world.close()
        return 1
    world.close()
    return 0


def main(argv):
    if argv == ["--list"]:
        print("\n".join(SHOTS))
        return 0
    if len(argv) < 2:
        print("usage: app_shots.py <programs folder> <output folder> [shot...] | --list", file=sys.stderr)
        return 64
    programs, out, names = argv[0], argv[1], argv[2:] or list(SHOTS)
    if not os.environ.get("DISPLAY"):
        print("SKIP: no X display (ui-shots.sh runs this under xvfb-run)")
        return SKIP
    for tool in ("xwd", "convert", "identify", "xwininfo"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            print("SKIP: %s is not installed (scripts/install-deps.sh installs it)" % tool)
            return SKIP
    if not os.access(os.path.join(programs, "Marnow"), os.X_OK):
        print("SKIP: the app Marnow is not built in %s" % programs)
        return SKIP
    os.makedirs(out, exist_ok=True)
    if len(names) == 1 and SCREENS.get(names[0], SCREEN) != screen_size():
        # An X server of the shot's own screen size.
        if subprocess.run(["sh", "-c", "command -v xvfb-run"], capture_output=True).returncode != 0:
            print("SKIP: xvfb-run is not installed (scripts/install-deps.sh installs it)")
            return SKIP
        width, height = SCREENS.get(names[0], SCREEN)
        return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 %dx%dx24 -nolisten tcp -noreset" % (width, height),
                               sys.executable, os.path.abspath(sys.argv[0]), programs, out, names[0]]).returncode
    if len(names) == 1:
        return shoot(programs, out, names[0])
    # The harness isolates one world per process: one process per shot.
    statuses = [subprocess.run([sys.executable, os.path.abspath(sys.argv[0]), programs, out, name]).returncode
                for name in names]
    if any(status not in (0, SKIP) for status in statuses):
        return 1
    return SKIP if SKIP in statuses else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
