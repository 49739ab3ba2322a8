"""The run slots of placed programs: run/NNNN folders under the build root,
each holding one copy of a build's placements to start from, cleared of an
earlier session's copies before a session places its own."""

import os
import re
import shutil

PLACED_NAMES = ("qlistbench", "qlistbench.exe")
# run/0000 to run/9999: every copy's path of one length, room for the
# placements of many builds. Older versions' run/NNN are cleared too.
SLOTS = 10000


def clear_slots(run_root):
    """Removes what earlier placings left under run/ (a NNNN or NNN folder with
    its program) and returns the slot numbers free now; anything else, a user's file
    among them, stays, and a slot holding one is not used."""
    free = set(range(SLOTS))
    for name in os.listdir(run_root):
        folder = os.path.join(run_root, name)
        if not (re.fullmatch(r"[0-9]{3,4}", name) and os.path.isdir(folder)
                and not os.path.islink(folder)):
            continue
        for program in PLACED_NAMES:
            path = os.path.join(folder, program)
            if os.path.isfile(path) or os.path.islink(path):
                os.remove(path)
        try:
            os.rmdir(folder)
        except OSError:
            if len(name) == 4:
                free.discard(int(name))
    return sorted(free)


def place_programs(builds, build_root, rng=None):
    """Copies every build's placements to run/NNNN/qlistbench (.exe for Windows), one
    NNNN per placement drawn at random (`rng`, in order without): programs started
    from paths of one length time alike, where a longer path alone moved a copy
    of one program by 0.7 %, and each session's copies and folders are its own."""
    run_root = os.path.join(build_root, "run")
    os.makedirs(run_root, exist_ok=True)
    slots = sorted(clear_slots(run_root))
    if rng is not None:
        rng.shuffle(slots)
    # Written in a random order across the builds too: no build's copies
    # are always the first in the page cache (the A/A copy's the last).
    todo = [(build, placement) for build in builds for placement in build.placements]
    if rng is not None:
        rng.shuffle(todo)
    if len(todo) > len(slots):
        raise OSError(f"{run_root}: room for {len(slots)} programs, {len(todo)} to place")
    for (build, placement), slot in zip(todo, slots):
        name = "qlistbench.exe" if build.platform == "windows" else "qlistbench"
        folder = os.path.join(run_root, f"{slot:04d}")
        os.makedirs(folder)
        placement.setdefault("built", placement["program"])
        placement["program"] = os.path.join(folder, name)
        shutil.copy2(placement["built"], placement["program"])
