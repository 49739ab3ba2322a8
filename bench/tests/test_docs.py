"""The figures the docs quote, against the saved sessions in docs/data that they
come from and against the comparison's own constants: a table or a number that
outlives the code or the file it was taken from fails here. Tables must appear
verbatim; prose is compared with its line breaks folded into spaces."""

import contextlib
import io
import json
import os
import re
import shlex
import tempfile
import unittest

from qlistcompare.building import placements
from qlistcompare.figures import samples, state, stats
from qlistcompare.files import results
from qlistcompare.measuring import session
from qlistcompare.model import defaults
from qlistcompare.texts import estimators, report, wrap
from tests import measured_sets

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "docs", "data")
DOCS = ["README.md"] + sorted(os.path.join("docs", name)
                              for name in os.listdir(os.path.join(ROOT, "docs"))
                              if name.endswith(".md"))
README, MEASURING = "README.md", os.path.join("docs", "measuring.md")
EXPLAINING = os.path.join("docs", "explaining.md")
QT_SOURCE = os.path.join("docs", "qt-source.md")


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def flat(text):
    return " ".join(text.split())


def saved(name):
    return results.load(os.path.join(DATA, name))


def labels_of(doc):
    return {key: build["label"] for key, build in doc["builds"].items()}


def percent(share):
    return f"{share * 100:.0f} %"


def listed(values):
    """0, 1 and 2: a list as the docs' prose writes it."""
    words = [str(v) for v in values]
    return ", ".join(words[:-1]) + " and " + words[-1]


def session_facts(doc):
    """What the prose says of a saved session, formatted as the docs write it."""
    settings, machine, state = doc["settings"], doc["machine"], doc["state"]
    rows = {(row["workload"], row["build"]): row for row in doc["summary"]}
    qt6 = doc["instructions"][doc["reference"]]["counts"]
    return {
        "machine": f"{machine['cpu_model']}, {machine['cores']} cores",
        "load": f"{machine['load_average'][0]:.1f}",
        "date": doc["date"][:10],
        "rounds": settings["rounds"],
        "layouts": settings["layouts"],
        "placements": len(doc["builds"][doc["reference"]].get("layout_pads") or [0]),
        "seconds": f"{settings['seconds']:.0f}",
        "stopped": settings["stopped_because"],
        # Sessions of the stopping rule checked their widths as they went.
        "last_check": (f"{settings['checks'][-1][1] * 100:.1f}" if settings.get("checks")
                       else None),
        "slow": percent(state["slow_share"]),
        "left_out": (f"{state['slow_blocks']} of {settings['blocks']} blocks were left out"
                     if state["slow_blocks"] else "no block was left out"),
        "qt5_add_clear": (f"{rows[('Add-Clear', 'qt5-x86_64')]['ratio']:.3f}"
                          if ("Add-Clear", "qt5-x86_64") in rows else None),
        "qt6_add_clear": f"{rows[('Add-Clear', doc['reference'])]['estimate'] * 1e6:.2f}",
        "qt6_instructions": f"{sum(c['Ir'] for c in qt6.values()):,}",
        "repetitions": doc["instructions"][doc["reference"]]["repetitions"],
        "schema": doc["schema_version"],
    }


# (doc, saved session, phrases of the doc's prose, filled from the session).
SESSION_PHRASES = [
    (README, "two-builds.json", [
        "one default session of {rounds} rounds; machine: {machine}, shared with other work",
    ]),
    (MEASURING, "two-builds.json", [
        "gave {qt5_add_clear} for Qt 5 on Add-Clear",
        "(Qt 6 x86-64 on Add-Clear: {qt6_add_clear} against",
        "with {slow} of the runs in the slow state",
        "{rounds} rounds of the two x86-64 builds took {seconds} s",
        "over {placements} placements of each build",
        "`run --json FILE` writes (schema version {schema})",
    ]),
    (MEASURING, "every-build.json", [
        "(machine: {machine}; load average {load} at the end; {date})",
        "then {rounds} rounds in {seconds} s, {stopped}",
        "The machine had {slow} of the runs in the slow state, and {left_out}",
        "±{last_check} % here",
        "where this one gives {qt5_add_clear}",
        "against {qt6_add_clear} µs)",
        "The Qt 6 x86-64 build counts {qt6_instructions} instructions for all three "
        "workloads × {repetitions} repetitions",
        "One repetition is the count / {repetitions}.",
    ]),
]

SESSION_PHRASES.append((MEASURING, "compilers.json", [
    "link-time optimisation: 16 builds, made from an empty build folder (machine: {machine},",
    "The session took {seconds} s of timing for {rounds} rounds of 16 builds",
]))

# (doc, saved console output of a command, phrases filled from it).
LOG_PHRASES = [
    (MEASURING, "every-build.log", ["took {wall} in all", "then {timed},"]),
    (MEASURING, "every-build-2cpu.log", ["took {wall} in all", "(its {timed};"]),
]


def log_facts(name):
    """The wall time that the shell measured for the logged command, and the
    tool's own line on how long its rounds took."""
    text = read(os.path.join("docs", "data", name))
    wall = int(re.search(r"^wall time: (\d+) s$", text, re.MULTILINE).group(1))
    timed = re.search(r"^compare: (\d+ rounds in \d+ s):", text, re.MULTILINE).group(1)
    return {"wall": f"{wall // 60} min {wall % 60} s", "timed": timed}


PLAN = session.Plan()

# (doc, phrase, the code's value that fills it).
CONSTANTS = [
    (MEASURING, "The rounds are cut into {} blocks", defaults.BLOCKS),
    (MEASURING, "rounds are cut into {} blocks of whole cycles", defaults.BLOCKS),
    (MEASURING, "placements (8 by default) for each of the {} blocks", defaults.BLOCKS),
    (MEASURING, "`--placements` placements ({} by default)", PLAN.placements_per_block),
    (MEASURING, "A/A copy included ({} each by default",
     PLAN.placements_per_block * defaults.BLOCKS),
    (MEASURING, "when its figure lies within {:g} times the build's fastest block",
     samples.QUIET_STATE),
    (MEASURING, "is the {}th percentile of its block figures", state.QUIET_QUANTILE),
    (MEASURING, "where fewer than {} of its blocks hold runs of both builds",
     stats.MIN_QUIET_BLOCKS),
    (MEASURING, "when it is over {:g} times the fastest run of its build", samples.SLOW_FACTOR),
    (MEASURING, "(`--align`, {} bytes by default) below 4 KiB", defaults.ALIGN_BYTES),
    (MEASURING, "below {} KiB", placements.SPAN // 1024),
    (MEASURING, "the first {} rounds are warm-up", PLAN.warmup),
    (MEASURING, "for a fixed {} rounds", PLAN.rounds),
    (MEASURING, "`--rounds` rounds ({} by default", PLAN.rounds),
    (MEASURING, "`qlistbench` and 0 to {} more characters", PLAN.argv0_padding),
]


# The README's short table of compilers and flags: each compiler at the default
# flags, and GCC with each of the others.
README_BUILDS = ["qt6-x86_64", "qt6-x86_64-clang14", "qt6-x86_64-clang15",
                 "qt6-x86_64-clang16", "qt6-x86_64-gcc-O2", "qt6-x86_64-gcc-O3native",
                 "qt6-x86_64-gcc-lto"]


class DocTest(unittest.TestCase):
    longMessage = False

    def assertQuoted(self, quoted, text, where):
        self.assertIn(quoted, text, f"{where} does not hold:\n{quoted}")


class QuotedSets(DocTest):
    """Every figure the docs give of the saved sets is what its command prints."""

    def test_each_line_of_the_saved_sets_is_what_its_command_prints(self):
        text = flat(read(MEASURING))
        with tempfile.TemporaryDirectory() as folder:
            found = measured_sets.derive(folder)
        for what, line in found.items():
            if line is None:  # ../shared/tools is not beside the checkout
                continue
            with self.subTest(what=what):
                if what.startswith("diff "):
                    # Each set's own line: its figures would pass for another's.
                    line = f"- {what[len('diff '):]}: " + "; ".join(line.splitlines())
                for part in line.splitlines():
                    self.assertQuoted(flat(part), text, MEASURING)


class QuotedTables(DocTest):
    """Each table quoted from a saved session is the one the report makes of it."""

    CASES = [(README, "two-builds.json", "answer"),
             (README, "qt-growth.json", "answer and table"),
             (README, "qt-growth.json", "instructions"),
             (MEASURING, "every-build.json", "time"),
             (MEASURING, "every-build.json", "instructions"),
             (README, "compilers.json", "builds at default flags and GCC's others"),
             (MEASURING, "compilers.json", "builds")]

    def test_each_quoted_table_is_the_reports_own_from_its_file(self):
        for name, data, kind in self.CASES:
            with self.subTest(doc=name, data=data, table=kind):
                doc = saved(data)
                labels = labels_of(doc)
                if kind.startswith("answer"):
                    # The report's first lines: the answer, the table and its
                    # warnings (or the table alone).
                    lines = report.session_report(doc, labels, list(doc["builds"])).split("\n")
                    end = next(i for i, line in enumerate(lines) if line.startswith("Warnings")
                               or kind == "answer and table" and line.startswith("|")
                               and not lines[i + 1].startswith("|"))
                    # As a pipe prints it.
                    expected = wrap.wrapped("\n".join(lines[:end + 1]))
                elif kind == "time":
                    expected = report.time_table(doc["summary"], labels,
                                                 estimators.short(doc))
                elif kind.startswith("builds"):
                    expected = report.build_table(doc, labels, README_BUILDS
                                                  if kind != "builds" else None)
                else:
                    expected = report.instruction_table(doc["instructions"], list(doc["builds"]),
                                                        labels, doc["reference"])
                self.assertQuoted(expected, read(name), name)


class QuotedExplanations(DocTest):
    """What explain prints of the saved session the docs quote, as they quote it."""

    def test_each_quoted_explanation_is_the_commands_own(self):
        from qlistcompare.commands import explain
        from qlistcompare.model.workloads import NAMES

        cases = [(EXPLAINING, "explain.json", ("qt6-x86_64", "qt5-x86_64"), None),
                 (EXPLAINING, "explain.json", ("qt6-x86_64", "qt6-x86_64-clang14"), "Add-Clear"),
                 (QT_SOURCE, "qt-source.json", ("qt6-x86_64", "qt6src-x86_64"), "Add-Clear")]
        for name, data, keys, workload in cases:
            with self.subTest(builds=keys):
                before, after = explain.pairs(keys, (os.path.join(DATA, data),), None)[0]
                text = explain.pair_text(before, after, [workload] if workload else NAMES,
                                         verbose=False)
                self.assertQuoted(text, read(name), name)


class QuotedBisection(DocTest):
    def test_the_quoted_bisection_is_the_report_of_its_file(self):
        from qlistcompare.files import bisections
        from qlistcompare.texts import bisect_report

        doc = bisections.load(os.path.join(DATA, "bisect-qt.json"))
        self.assertQuoted(wrap.wrapped(bisect_report.report(doc)),
                          read(os.path.join("docs", "bisect.md")), "docs/bisect.md")


class QuotedFigures(DocTest):
    def test_prose_figures_match_their_saved_session(self):
        for name, data, phrases in SESSION_PHRASES:
            facts = session_facts(saved(data))
            text = flat(read(name))
            for phrase in phrases:
                with self.subTest(doc=name, data=data, phrase=phrase):
                    self.assertQuoted(phrase.format(**facts), text, name)

    def test_prose_figures_match_their_saved_console_output(self):
        for name, log, phrases in LOG_PHRASES:
            facts = log_facts(log)
            text = flat(read(name))
            for phrase in phrases:
                with self.subTest(doc=name, log=log, phrase=phrase):
                    self.assertQuoted(phrase.format(**facts), text, name)

    def test_calibration_figures_match_their_saved_files(self):
        text = flat(read(MEASURING))
        for name in ("calibration", "calibration-profiled"):
            with open(os.path.join(DATA, name + ".json")) as f:
                found = json.load(f)
            cells = [cell["z_rms"] for cell in found["z_rms"]]
            phrases = [
                f"took {log_facts(name + '.log')['wall']}",
                f"for its {found['sessions']} sessions",
                found["text"][0].upper() + found["text"][1:] + ".",
                f"Its cells' z RMS lay from {min(cells):.2f} to {max(cells):.2f}",
            ]
            with open(os.path.join(DATA, name + ".log")) as f:
                self.assertIn(found["text"][0].upper() + found["text"][1:], f.read())
            for phrase in phrases:
                with self.subTest(data=name, phrase=phrase):
                    self.assertQuoted(flat(phrase), text, MEASURING)

    def test_micro_suite_figures_match_its_saved_file(self):
        with open(os.path.join(DATA, "micro.json")) as f:
            found = json.load(f)
        median = {b["run_name"]: b["real_time"] for b in found["benchmarks"]
                  if b.get("aggregate_name") == "median" and b["time_unit"] == "ns"}
        read_ns, pair_ns = median["BM_CounterRead"], median["BM_TimerRestartElapsed"]
        context = found["context"]
        phrase = (f"{context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz), one run of "
                  f"the last command with `--benchmark_out=docs/data/micro.json "
                  f"--benchmark_out_format=json` gave a median of {read_ns:.1f} ns for a "
                  f"counter read and {pair_ns:.1f} ns for the timer's pair: "
                  f"{pair_ns / (2 * read_ns):.2f} times two reads")
        self.assertQuoted(phrase, flat(read(MEASURING)), MEASURING)

    def test_the_sample_output_is_the_saved_run(self):
        with open(os.path.join(DATA, "program-output.txt"), newline="") as f:
            lines = f.read()
        self.assertQuoted("```\n" + lines.replace("\r\n", "\n") + "```", read(README), README)

    def test_constants_in_prose_are_the_codes(self):
        for name, phrase, value in CONSTANTS:
            with self.subTest(doc=name, phrase=phrase):
                self.assertQuoted(phrase.format(value), flat(read(name)), name)


def readme_commands():
    """The comparison's command lines the README gives, continuations joined,
    comments dropped."""
    text = read(README).replace("\\\n", " ")
    found = []
    for line in text.splitlines():
        if line.startswith("/usr/bin/python3 bench/compare.py"):
            found.append(shlex.split(line.split("  #")[0])[2:])
    return found


class ReadmeCommands(unittest.TestCase):
    def test_every_readme_command_parses_and_names_files_that_exist(self):
        from qlistcompare import cli

        commands = readme_commands()
        self.assertGreater(len(commands), 8)
        for argv in commands:
            with self.subTest(argv=argv):
                if "--help" in argv:
                    continue
                # As the README runs them: from the checkout's top.
                with contextlib.redirect_stderr(io.StringIO()), contextlib.chdir(ROOT):
                    cli.arguments(argv)
                for word in argv:
                    if word.startswith("docs/") and not word.endswith((".png", ".svg")):
                        self.assertTrue(os.path.exists(os.path.join(ROOT, word)), word)


class DocFiles(unittest.TestCase):
    def test_every_local_link_and_image_exists(self):
        for name in DOCS:
            folder = os.path.dirname(os.path.join(ROOT, name))
            for target in re.findall(r"\]\(([^)\s#]+)[^)]*\)", read(name)):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(doc=name, link=target):
                    self.assertTrue(os.path.exists(os.path.join(folder, target)))

    def test_no_doc_or_saved_file_names_this_checkout(self):
        files = DOCS + [os.path.join("docs", "data", n) for n in os.listdir(DATA)
                        if not n.endswith(".xz")]
        for name in files:
            with self.subTest(file=name):
                self.assertNotIn(ROOT, read(name))


if __name__ == "__main__":
    unittest.main()
