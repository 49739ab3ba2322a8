"""QtCore built from a qtbase source, once per content: the cache of
built Qts, the source copied and patched, and the build script run."""

import contextlib
import fcntl
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import threading
import time

from ..processes.environment import build_environment
from ..processes.git import git_environment
from ..processes.paths import owned_alone
from ..processes.progress import clock
from ..processes.runner import run_to_end, start, stop
from .qtsource import HOST_SCRIPT, QtSourceError, cache_key, cache_root, inputs, shown_cache
from .sourcefiles import read_or_none, tree_hash


def private_cache(path):
    """The cache's folder, made if need be; QtSourceError unless it is this
    user's alone: what is built there is linked into programs run as them."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    if not owned_alone(path, stat.S_ISDIR, 0o022):
        raise QtSourceError(f"{shown_cache(path)} is not a folder of this user's that no one "
                            "else may write in; remove it")
    return path


def entry_of(key):
    return os.path.join(cache_root(), key)


def prefix_of(entry):
    return os.path.join(entry, "prefix")


def complete(entry, found):
    """Whether the cached entry holds an install built from `found`, all of it this user's."""
    stamp = os.path.join(entry, STAMP)
    if not (owned_alone(entry, stat.S_ISDIR, 0o022) and owned_alone(stamp, stat.S_ISREG, 0o022)):
        return False
    try:
        with open(stamp) as f:
            recorded = json.load(f)
    except (OSError, ValueError):
        return False
    config = os.path.join(prefix_of(entry), "lib", "cmake", "Qt6Core", "Qt6CoreConfig.cmake")
    return recorded.get("inputs") == found and os.path.isfile(config)


@contextlib.contextmanager
def locked(key):
    """Within: this key's build is this process's alone, and this thread's."""
    with _locks_lock:
        mine = _locks.setdefault(key, threading.Lock())
    with mine, open(os.path.join(cache_root(), key + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def ensure(qt, axes, jobs, progress):
    """The prefix of a QtCore built from `qt` for the build's axes: the cached
    one, else built now, `progress` told each stage; QtSourceError (one line,
    a failed build's with its first error lines) when it cannot be."""
    found = inputs(qt, axes)
    key = cache_key(found)
    private_cache(cache_root())
    entry = entry_of(key)
    if complete(entry, found):
        return prefix_of(entry), False
    with locked(key):
        if complete(entry, found):
            return prefix_of(entry), False
        started = time.monotonic()
        if os.path.lexists(entry):
            discard(entry)
        os.makedirs(entry, mode=0o700)
        try:
            source = os.path.join(entry, "src")
            progress("copying the source")
            copy_source(qt.source, source)
            for patch in qt.patches:
                progress(f"applying {os.path.basename(patch.path)}")
                apply_patch(patch, source)
            build_qtcore(source, entry, found["cmake_args"], jobs, progress)
        except BaseException:
            keep_log(entry, key)
            discard(entry)
            raise
        for name in ("src", "build"):
            shutil.rmtree(os.path.join(entry, name), ignore_errors=True)
        with open(os.path.join(entry, STAMP + ".new"), "w") as f:
            json.dump({"inputs": found, "qt": qt.record(),
                       "seconds": round(time.monotonic() - started)}, f, indent=1)
        os.replace(os.path.join(entry, STAMP + ".new"), os.path.join(entry, STAMP))
    return prefix_of(entry), True


def keep_log(entry, key):
    """A failed build's log, beside the cache's entries, for the message to name."""
    log = os.path.join(entry, "build.log")
    if os.path.isfile(log):
        shutil.copyfile(log, failed_log(key))


def failed_log(key):
    return os.path.join(cache_root(), key + ".failed.log")


def discard(path):
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    except OSError as error:
        raise QtSourceError(f"{shown_cache(path)} cannot be removed "
                            f"({error.strerror or error}); remove it") from None


def copy_source(source, target):
    """A copy of the source's tree to patch and build, the user's and Debian's
    left as they are: the files of its folder, or git's archive of its commit."""
    if source.rev is None:
        # cp keeps links and modes as they are, and is far quicker than Python's
        # copy; a checkout's .git is left behind, not copied.
        os.makedirs(target)
        names = [os.path.join(source.folder, n) for n in sorted(os.listdir(source.folder))
                 if n != ".git"]
        copied = run_to_end(["cp", "-a", "--", *names, target], stderr=subprocess.PIPE)
        if copied.returncode != 0:
            raise QtSourceError(f"{source.folder} could not be copied: "
                                f"{copied.stderr.decode(errors='replace').strip()}")
        if tree_hash(target) != source.tree:
            raise QtSourceError(f"{source.folder} changed while it was copied; run again")
        return
    os.makedirs(target)
    with tempfile.TemporaryFile() as archive:
        exported = run_to_end(["git", "-C", source.folder, "archive", "--format=tar",
                               source.commit], stdout=archive, stderr=subprocess.PIPE,
                              env=git_environment())
        if exported.returncode != 0:
            raise QtSourceError(f"git archive {source.commit} failed: "
                                f"{exported.stderr.decode(errors='replace').strip()}")
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            # git's own archive of the user's commit; the filter, where this
            # Python has it, keeps every member inside the target all the same.
            if hasattr(tarfile, "tar_filter"):
                tar.extractall(target, filter="tar")
            else:
                tar.extractall(target)


REJECTED = re.compile(r"Hunk #\d+ FAILED at \d+|can't find file to patch|"
                      r"Only garbage was found|malformed patch|"
                      r"Reversed \(or previously applied\) patch detected")


def patch_command(folder):
    """patch reading the patch from its standard input: the bytes read once."""
    return ["patch", "-p1", "--batch", "--forward", "--no-backup-if-mismatch",
            "--reject-file=-", "-d", folder]


def dry_run(patch, folder):
    """Whether the patch applies to `folder` as it is, changing nothing:
    QtSourceError naming its first rejected hunk and file where not."""
    try:
        checked = run_to_end(patch_command(folder) + ["--dry-run"], input=patch.data,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except FileNotFoundError:
        raise QtSourceError("patch not found (Debian: apt-get install patch)") from None
    if checked.returncode != 0:
        raise QtSourceError(f"patch {os.path.basename(patch.path)} does not apply: "
                            + rejected_hunk(checked.stdout.decode(errors="replace")))


def apply_patch(patch, source):
    """Applies one patch to the copy, all of it or nothing: QtSourceError naming
    its first rejected hunk and file."""
    dry_run(patch, source)
    applied = run_to_end(patch_command(source), input=patch.data, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    if applied.returncode != 0:
        raise QtSourceError(f"patch {os.path.basename(patch.path)} does not apply: "
                            + rejected_hunk(applied.stdout.decode(errors="replace")))


def rejected_hunk(output):
    """The patch's words for its first failure, with the file it was patching."""
    lines = output.splitlines()
    file = None
    for line in lines:
        match = re.match(r"(?:checking|patching) file (.*)", line)
        if match:
            file = match.group(1)
        found = REJECTED.search(line)
        if found:
            return f"{found.group(0)}" + (f" of {file}" if file else "")
    return (lines or ["no output"])[-1].strip()


STAGE = re.compile(r"build-qt-host: stage (\w+)")


NINJA = re.compile(r"\[(\d+)/(\d+)\]")


def build_qtcore(source, entry, cmake_args, jobs, progress, script=HOST_SCRIPT):
    """Runs the build script, its output to the entry's log; each stage and
    every tenth of the compile told to `progress`."""
    log_path = os.path.join(entry, "build.log")
    env = dict(build_environment(), QLISTBENCH_QT_JOBS=str(jobs), NINJA_STATUS="[%f/%t] ")
    command = ["bash", script, source, os.path.join(entry, "build"), prefix_of(entry),
               *cmake_args]
    stage, told, began, compiling = "start", -1, time.monotonic(), None
    with open(log_path, "w", encoding="utf-8", errors="surrogateescape") as log:
        log.write("$ " + " ".join(command) + "\n")
        process = start(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            for raw in process.stdout:
                line = raw.decode(errors="replace")
                log.write(line)
                found = STAGE.match(line)
                if found:
                    stage = found.group(1)
                    compiling = time.monotonic() if stage == "compile" else compiling
                    progress(stage)
                    continue
                count = NINJA.match(line)
                if count and stage == "compile":
                    done, total = int(count.group(1)), int(count.group(2))
                    tenth = done * 10 // max(total, 1)
                    if tenth > told:
                        told = tenth
                        progress(compile_line(done, total, time.monotonic() - began,
                                              time.monotonic() - compiling))
            status = process.wait()
        finally:
            stop(process)
            process.stdout.close()
    if status != 0:
        raise QtSourceError(f"QtCore's {stage} failed (log: {shown_cache(log_path)}, kept as "
                            f"{shown_cache(failed_log(os.path.basename(entry)))}): "
                            + first_error(log_path))


def compile_line(done, total, elapsed, compiling):
    """A step of QtCore's compile with the time so far and, at the pace of the
    compile so far, the time it has left (once a tenth of it tells a pace)."""
    line = f"compile {done}/{total}, {clock(elapsed)} so far"
    if 10 * done >= total and done < total:
        line += f", about {clock(compiling * (total - done) / done)} left"
    return line


def first_error(path, lines=3):
    """The log's first error line and those after it, on one line."""
    with open(path, errors="replace") as f:
        text = [line.strip() for line in f if line.strip()]
    start_at = next((i for pattern in (r"\berror:|CMake Error|^ERROR", r"^FAILED:")
                     for i, line in enumerate(text) if re.search(pattern, line)),
                    max(0, len(text) - lines))
    return " | ".join(text[start_at:start_at + lines])


def cached():
    """[(folder, its record, bytes)] of the QtCores in the cache."""
    root = cache_root()
    found = []
    try:
        names = sorted(os.listdir(root))
    except OSError:
        return found
    for name in names:
        entry = os.path.join(root, name)
        stamp = read_or_none(os.path.join(entry, STAMP))
        if stamp is None or not os.path.isdir(entry):
            continue
        try:
            record = json.loads(stamp)
        except ValueError:
            continue
        size = sum(os.lstat(os.path.join(w, f)).st_size
                   for w, _, files in os.walk(entry) for f in files)
        found.append((entry, record, size))
    return found


STAMP = "qlistbench-qt-build.json"


_locks = {}


_locks_lock = threading.Lock()
