"""Nothing the comparison starts outlives it, whatever ends it, and the signals
a user set aside stay so."""

import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from qlistcompare.building import lock
from qlistcompare.processes import signals
from tests.helpers import LINES, fake_program, printing, started_pids, still_running
from tests.test_cli import HANG, driver, run_argv, signalled_after, wait_for

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def disposed(**dispositions):
    """A preexec function giving the child these dispositions, by signal name."""
    def preexec():
        for name, handler in dispositions.items():
            signal.signal(signal.Signals[name], handler)
    return preexec


def hanging_at(pids, run):
    """A stand-in that notes its pid and, from the `run`th run on, hangs before
    its lines: the tool is then waiting on a run when it is hit."""
    return (f"echo $$ >> {pids}\n[ $(wc -l < {pids}) -ge {run} ] && exec sleep 300\n"
            + printing(LINES) + "exec sleep 300\n")


class TheToolsEnd(unittest.TestCase):
    def test_no_run_outlives_the_tool_whether_killed_or_quit(self):
        cases = {"SIGKILL": (signal.SIGKILL, -signal.SIGKILL),
                 "SIGQUIT": (signal.SIGQUIT, 128 + signal.SIGQUIT)}
        for name, (sig, status) in cases.items():
            with self.subTest(name):
                folder = tempfile.mkdtemp()
                pids = os.path.join(folder, "pids")
                programs = {key: fake_program(folder, key, hanging_at(pids, 5))
                            for key in ("a", "b")}
                # The driver starts with SIGQUIT at its default, as from a shell.
                process = driver(programs, run_argv(folder), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
                out, err = signalled_after(process, pids, 5, sig)
                self.assertEqual(process.returncode, status, err)
                self.assertNotIn("Traceback", err)
                if sig == signal.SIGQUIT:
                    self.assertIn("SIGQUIT", out + err)
                self.assertEqual(still_running(started_pids(pids)), [])


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        mask = next(line for line in f if line.startswith("SigIgn:")).split()[1]
    return int(mask, 16)


class UsersDispositions(unittest.TestCase):
    def test_a_run_under_nohup_survives_sighup_and_its_program_ignores_it(self):
        folder = tempfile.mkdtemp()
        pids, masks = os.path.join(folder, "pids"), os.path.join(folder, "masks")
        body = (f"echo $$ >> {pids}\ngrep SigIgn: /proc/$$/status >> {masks}\n"
                + printing(LINES) + "exec sleep 300\n")
        programs = {key: fake_program(folder, key, body) for key in ("a", "b")}
        process = driver(programs, run_argv(folder), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True,
                         preexec_fn=disposed(SIGHUP=signal.SIG_IGN))
        try:
            wait_for(lambda: len(started_pids(pids)) >= 4, "fourth run", process)
            process.send_signal(signal.SIGHUP)
            after = len(started_pids(pids)) + 4
            wait_for(lambda: len(started_pids(pids)) >= after, "runs after SIGHUP", process)
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=HANG)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        self.assertIn("SIGTERM", out)
        with open(masks) as f:
            for line in f:
                self.assertTrue(int(line.split()[1], 16) & 1 << (signal.SIGHUP - 1), line)
        self.assertEqual(still_running(started_pids(pids)), [])

    def test_only_signals_nobody_chose_a_disposition_for_are_taken_over_and_all_restored(self):
        def users(signum, frame):
            pass

        cases = {"default": (signal.SIG_DFL, True), "ignored": (signal.SIG_IGN, False),
                 "a user's handler": (users, False)}
        before = signal.getsignal(signal.SIGHUP)
        try:
            for name, (disposition, taken) in cases.items():
                with self.subTest(name):
                    signal.signal(signal.SIGHUP, disposition)
                    with signals.raised_as_exception():
                        inside = signal.getsignal(signal.SIGHUP)
                    self.assertEqual(inside is not disposition, taken, inside)
                    self.assertIs(signal.getsignal(signal.SIGHUP), disposition)
        finally:
            signal.signal(signal.SIGHUP, before)


def in_own_session(command, **options):
    return subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL,
                            **options)


def record(root, owner, group):
    """A build record as a comparison leaves it: owner and group identities."""
    with open(os.path.join(root, lock.BUILD_NAME), "w") as f:
        f.write(f"{owner}\n{group}\n")
    os.chmod(os.path.join(root, lock.BUILD_NAME), 0o644)


def started_later(process):
    """The identity of a process that had the same pid but started later."""
    return f"{process.pid} {lock.process_stat(process.pid)[3] + 1} {lock.boot_id()}"


class LeftBuilds(unittest.TestCase):
    def test_a_killed_comparisons_build_keeps_the_lock_until_the_next_holder_ends_it(self):
        folder = tempfile.mkdtemp()
        root, pids = os.path.join(folder, "root"), os.path.join(folder, "pids")
        # cmake's build in small: a leader whose child goes on when it is killed.
        build = f"echo $$ >> {pids}; sleep 300 & echo $! >> {pids}; wait"
        code = (f"import sys\nsys.path.insert(0, {BENCH!r})\n"
                "from qlistcompare.building import cmake, lock\n"
                f"with lock.held({root!r}), open({folder + '/log'!r}, 'w') as log:\n"
                f"    cmake.build_step(['sh', '-c', {build!r}], {root!r}, log)\n")
        tool = subprocess.Popen([sys.executable, "-c", code])
        try:
            wait_for(lambda: len(started_pids(pids)) >= 2, "build's child", tool)
            tool.kill()
            tool.wait()
            leader, child = started_pids(pids)
            self.assertEqual(still_running([leader], within=HANG), [])
            self.assertTrue(still_running([child], within=0))
            with open(os.path.join(root, lock.LOCK_NAME)) as f:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with lock.held(root, wait=False):
                self.assertEqual(still_running([child], within=HANG), [])
            self.assertEqual(lock.record_paths(root), [])
        finally:
            if tool.poll() is None:
                tool.kill()
            for pid in started_pids(pids):
                if still_running([pid], within=0):
                    os.kill(pid, signal.SIGKILL)

    def test_the_next_holder_ends_a_recorded_group_only_when_it_is_that_build(self):
        gone = in_own_session(["sleep", "300"])
        dead_owner = lock.identity(gone.pid)
        gone.kill()
        gone.wait()
        cases = {
            "its comparison gone": (lambda group: dead_owner, lambda g: lock.identity(g.pid),
                                    True),
            "its comparison alive": (lambda group: lock.identity(os.getppid()),
                                     lambda g: lock.identity(g.pid), False),
            # The pid reused by another process: its start time differs.
            "another process under its pid": (lambda group: dead_owner, started_later, False),
        }
        for name, (owner, group, ended) in cases.items():
            with self.subTest(name):
                root = tempfile.mkdtemp()
                # Holding the root's lock file, as a build that inherited the lock does.
                with open(os.path.join(root, lock.LOCK_NAME), "a") as lock_file:
                    process = in_own_session(["sleep", "300"], pass_fds=(lock_file.fileno(),))
                try:
                    record(root, owner(process), group(process))
                    with lock.held(root, wait=False):
                        # Still running at once, or gone before a hang guard.
                        running = still_running([process.pid], within=HANG if ended else 0)
                    self.assertEqual(running == [], ended)
                finally:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    unittest.main()
