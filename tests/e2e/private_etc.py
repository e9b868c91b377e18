"""The accounts of a test's private machine, that the real machine's own
changes cannot dissolve, and the real home of the user running the suite,
that a test cannot write into.

useradd, userdel, passwd and the like replace /etc/passwd, /etc/group and
/etc/shadow by a rename, and a rename over a file that is a mount point in
another mount namespace dissolves that mount: a private copy of one file
bound over the real one vanishes the moment anything on the machine changes
an account, and the test then reads the machine's real files. The sound
form is a private copy of the whole folder: a tmpfs over /etc holding a
copy of all of it. Nothing outside renames /etc itself, so nothing outside
can take it away; the test edits its own files in place.

Used inside a private mount namespace only (unshare --mount --propagation
private), which the callers enter first.
"""

import os
import pwd
import shutil
import stat
import subprocess

# The targets made private in this process, so that a second call does not
# stack a second copy over the first (and lose its edits).
_private = set()


def private_etc(target="/etc", source="/etc"):
    """A tmpfs over `target` holding a copy of the whole of `source` (owners,
    modes and links kept; the files bound into `source`, such as a
    container's /etc/hosts, copied as the files they show). `target` may be
    `source` itself: the copy is read through a descriptor opened before the
    tmpfs hides it. An entry that goes while it is copied (a useradd's lock
    file, a passwd+ renamed away) is left out."""
    target = os.path.realpath(target)
    if target in _private:
        return
    fd = os.open(source, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        before = os.fstat(fd)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", target], check=True)
        _copy_folder("/proc/self/fd/%d" % fd, target, before)
    finally:
        os.close(fd)
    after = os.stat(target)
    if after.st_dev == before.st_dev or not os.path.isfile(os.path.join(target, "passwd")):
        raise AssertionError("no private copy of %s over %s" % (source, target))
    _private.add(target)


def _copy_folder(source, target, info):
    """Copies what `source` holds into the existing folder `target`, then
    gives `target` the owner and mode in `info`."""
    for entry in os.scandir(source):
        _copy_entry(entry.path, os.path.join(target, entry.name))
    os.chown(target, info.st_uid, info.st_gid)
    os.chmod(target, stat.S_IMODE(info.st_mode))


def _copy_entry(source, target):
    try:
        info = os.lstat(source)
        if stat.S_ISLNK(info.st_mode):
            os.symlink(os.readlink(source), target)
        elif stat.S_ISDIR(info.st_mode):
            os.mkdir(target, 0o700)
            _copy_folder(source, target, info)
            return
        elif stat.S_ISREG(info.st_mode):
            with open(source, "rb") as f, open(target, "xb") as out:
                shutil.copyfileobj(f, out)
            os.chmod(target, stat.S_IMODE(info.st_mode))
        else:
            return  # no sockets, pipes or devices live in /etc
        os.chown(target, info.st_uid, info.st_gid, follow_symlinks=False)
    except FileNotFoundError:
        # Gone since the folder was listed (its copy, half made, too).
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target, ignore_errors=True)
        elif os.path.lexists(target):
            os.unlink(target)


def replace_lines(path, change):
    """Rewrites a file of the private /etc in place (its owner and mode
    kept): `change` takes the list of its lines and gives the new one."""
    with open(path) as f:
        lines = f.read().splitlines()
    lines = change(lines)
    with open(path, "r+") as f:
        f.truncate(0)
        f.write("\n".join(lines) + "\n")


def seal_home(home, keep=()):
    """Makes `home` (the real home of the user running the suite) read-only
    in this mount namespace, but for the folders in `keep` that lie in it
    (the checkout, the build, the test's own folder), which stay writable.
    Whatever would fall back to the real home then fails at once, loudly
    (EROFS), instead of writing a ledger key, jobs or approvals into it."""
    home = os.path.realpath(home)
    if home == "/" or not os.path.isdir(home):
        return
    subprocess.run(["mount", "--rbind", home, home], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", home], check=True)
    for path in sorted({os.path.realpath(p) for p in keep if p}):
        if os.path.isdir(path) and (path + "/").startswith(home + "/") and path != home:
            subprocess.run(["mount", "--rbind", path, path], check=True)
            subprocess.run(["mount", "-o", "remount,bind,rw", path], check=True)


def check_home(uid, home):
    """The password database gives `uid` the home `home`: what every program
    the test runs reads its home from. Raises (never falls back) otherwise."""
    try:
        found = pwd.getpwuid(uid).pw_dir
    except KeyError:
        raise AssertionError("uid %d has no entry in the password database: its private /etc is gone" % uid)
    if found != home:
        raise AssertionError("the password database gives uid %d the home %s, not the test's %s: its private "
                             "/etc is gone; stopping before anything runs on the real home" % (uid, found, home))
