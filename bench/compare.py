#!/usr/bin/env python3
"""Builds qlistbench for every configuration this machine can build, runs the
builds interleaved, and prints per workload the median, min and max of the
reported means with the ratio of medians to the Qt 6 x86-64 build. It also
writes a chart of the same figures with gnuplot.

    python3 bench/compare.py [--runs N] [--chart FILE.png|FILE.svg] ...
"""

import argparse
import os
import platform
import selectors
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKLOADS = ["Add-Clear", "Add-Sort1-Clear", "Add-Sort2-Clear"]
I386_TOOLCHAIN = os.path.join(ROOT, "cmake", "toolchains", "i686-linux-gnu.cmake")


class Configuration:
    def __init__(self, key, label, cmake_args, needs=None):
        self.key = key
        self.label = label
        self.cmake_args = cmake_args
        self.needs = needs  # a file without which it cannot be configured
        self.program = None
        self.means = {workload: [] for workload in WORKLOADS}


def configurations():
    return [
        Configuration("qt6-x86_64", "Qt 6 x86-64", ["-DQLISTBENCH_QT_MAJOR=6"]),
        Configuration("qt5-x86_64", "Qt 5 x86-64", ["-DQLISTBENCH_QT_MAJOR=5"]),
        Configuration(
            "qt6-i386",
            "Qt 6 i386",
            ["-DQLISTBENCH_QT_MAJOR=6", "-DCMAKE_TOOLCHAIN_FILE=" + I386_TOOLCHAIN],
            needs=I386_TOOLCHAIN,
        ),
    ]


def shown(path):
    """The path relative to the source tree when it lies inside it."""
    relative = os.path.relpath(path, ROOT)
    return path if relative.startswith("..") else relative


def say(message):
    print("compare: " + message, file=sys.stderr, flush=True)


def run_logged(command, log):
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    return subprocess.run(command, stdout=log, stderr=subprocess.STDOUT).returncode == 0


def first_error(path, lines=4):
    """The log's first error and what follows it, else its last lines."""
    with open(path, errors="replace") as f:
        text = f.readlines()
    start = next((i for i, line in enumerate(text) if "error" in line.lower()), None)
    return "".join(text[-lines:] if start is None else text[start:start + lines])


def build(config, build_root, jobs):
    """Returns True when the program was built; a failure is reported, not raised."""
    if config.needs and not os.path.exists(config.needs):
        say(f"skipping {config.label}: {shown(config.needs)} not found")
        return False
    build_dir = os.path.join(build_root, config.key)
    os.makedirs(build_dir, exist_ok=True)
    log_path = os.path.join(build_dir, "build.log")
    # Only the program is needed: no tests, and no micro suite, whose library may
    # exist for one architecture only.
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"]
    compile_ = ["cmake", "--build", build_dir, "--target", "qlistbench", "-j", str(jobs)]
    say(f"building {config.label} in {shown(build_dir)}")
    with open(log_path, "w") as log:
        if not run_logged(configure + config.cmake_args, log):
            step = "configure"
        elif not run_logged(compile_, log):
            step = "build"
        else:
            config.program = os.path.join(build_dir, "src", "qlistbench")
            return True
    say(f"skipping {config.label}: {step} failed (see {shown(log_path)}):\n"
        + first_error(log_path))
    return False


def read_lines(process, count, timeout):
    """Reads `count` lines of the process's output, or fewer if the deadline passes."""
    deadline = time.monotonic() + timeout
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    buffer = b""
    try:
        while buffer.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                break
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
    finally:
        selector.close()
    return buffer.decode(errors="replace").splitlines()[:count]


def parse(lines):
    """Maps each workload to its mean in seconds; raises ValueError on other output."""
    if len(lines) != len(WORKLOADS):
        raise ValueError(f"got {len(lines)} of {len(WORKLOADS)} lines: {lines!r}")
    means = {}
    for workload, line in zip(WORKLOADS, lines):
        label = f"QList {workload} Time: "
        if not line.startswith(label):
            raise ValueError(f"unexpected line {line!r}")
        means[workload] = float(line[len(label):].rstrip("\r"))
    return means


def run_once(program, timeout):
    # The program never exits by itself: after its third line it waits in the
    # event loop, so it is stopped once the lines are in.
    process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        lines = read_lines(process, len(WORKLOADS), timeout)
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
    if len(lines) < len(WORKLOADS):
        raise ValueError(f"got {len(lines)} of {len(WORKLOADS)} lines within {timeout:g} s: "
                         f"{lines!r}")
    return parse(lines)


def summary(values):
    return statistics.median(values), min(values), max(values)


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def print_table(configs, reference, runs):
    print(f"Means of one repetition in microseconds over {runs} run(s) per build "
          f"({machine()}, {time.strftime('%Y-%m-%d')}).")
    print("Ratio: median over the median of " + reference.label + ".")
    print()
    header = ["Workload", "Build", "Median µs", "Min µs", "Max µs", "Ratio"]
    rows = []
    for workload in WORKLOADS:
        base = statistics.median(reference.means[workload])
        for config in configs:
            median, low, high = summary(config.means[workload])
            ratio = f"{median / base:.2f}" if base > 0 else "-"
            rows.append([workload, config.label, f"{median * 1e6:.1f}", f"{low * 1e6:.1f}",
                         f"{high * 1e6:.1f}", ratio])
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    right = [False, False, True, True, True, True]

    def line(cells):
        padded = [c.rjust(w) if r else c.ljust(w) for c, w, r in zip(cells, widths, right)]
        return "| " + " | ".join(padded) + " |"

    print(line(header))
    print("|" + "|".join(("-" * (w + 1) + ":") if r else ("-" * (w + 2))
                         for w, r in zip(widths, right)) + "|")
    for row in rows:
        print(line(row))
    sys.stdout.flush()


def write_data(configs, path):
    """One row per workload: for each build its median, min and max in µs."""
    with open(path, "w") as f:
        for workload in WORKLOADS:
            cells = [f'"{workload}"']
            for config in configs:
                cells += [f"{value * 1e6:.3f}" for value in summary(config.means[workload])]
            f.write(" ".join(cells) + "\n")


def gnuplot_script(configs, data_path, chart_path, runs):
    if chart_path.endswith(".svg"):
        terminal = 'set terminal svg size 900,520 dynamic enhanced font "sans,13" background "white"'
    else:
        terminal = 'set terminal pngcairo size 900,520 enhanced font "sans,11" background "white"'
    plots = []
    for i, config in enumerate(configs):
        column = 2 + 3 * i
        xtic = ":xtic(1)" if i == 0 else ""
        plots.append(f'"{data_path}" using {column}:{column + 1}:{column + 2}{xtic} '
                     f'title "{config.label}"')
    return "\n".join([
        terminal,
        f'set output "{chart_path}"',
        f'set title "QList<int>: mean time of one repetition (median of {runs} runs, '
        'whiskers min to max)" noenhanced',
        'set ylabel "microseconds"',
        f"set xrange [-0.5:{len(WORKLOADS) - 0.5}]",
        "set yrange [0:*]",
        "set grid ytics",
        "set key top left",
        "set style data histograms",
        "set style histogram errorbars gap 2 lw 1.5",
        "set style fill solid 0.8 border -1",
        "set boxwidth 0.9",
        "set errorbars 1.5",
        "plot " + ", \\\n     ".join(plots),
        "",
    ])


def write_chart(configs, build_root, chart_path, runs):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        say("gnuplot not found (Debian: apt-get install gnuplot-nox); no chart written")
        return False
    data_path = os.path.join(build_root, "compare.dat")
    write_data(configs, data_path)
    script_path = os.path.join(build_root, "compare.gp")
    with open(script_path, "w") as f:
        f.write(gnuplot_script(configs, data_path, chart_path, runs))
    os.makedirs(os.path.dirname(chart_path) or ".", exist_ok=True)
    result = subprocess.run([gnuplot, script_path], capture_output=True, text=True)
    if result.returncode != 0:
        say("gnuplot failed:\n" + result.stderr)
        return False
    say(f"chart written to {shown(chart_path)}")
    return True


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", "-n", type=int, default=15,
                        help="runs of each build, interleaved (default 15)")
    parser.add_argument("--build-root", default=os.path.join(ROOT, "build", "compare"),
                        help="folder for the builds and the chart's data (default build/compare)")
    parser.add_argument("--chart", action="append",
                        help="chart file, .png or .svg; may be given more than once "
                        "(default build/compare/compare.png)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds to wait for one run's three lines (default 60)")
    parser.add_argument("--jobs", "-j", type=int, default=min(8, os.cpu_count() or 2),
                        help="parallel build jobs (default min(8, cores))")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    args.build_root = os.path.abspath(args.build_root)
    args.chart = [os.path.abspath(c) for c in
                  (args.chart or [os.path.join(args.build_root, "compare.png")])]
    return args


def main():
    args = arguments()
    configs = [c for c in configurations() if build(c, args.build_root, args.jobs)]
    reference = next((c for c in configs if c.key == "qt6-x86_64"), None)
    if reference is None:
        say("the Qt 6 x86-64 build, which the ratios are taken against, failed")
        return 1

    say(f"running {', '.join(c.label for c in configs)} interleaved, {args.runs} run(s) each")
    for run in range(args.runs):
        for config in list(configs):
            try:
                means = run_once(config.program, args.timeout)
            except (OSError, ValueError) as error:
                if config is reference:
                    say(f"{config.label} run {run + 1} failed: {error}")
                    return 1
                say(f"dropping {config.label}: run {run + 1} failed: {error}")
                configs.remove(config)
                continue
            for workload, mean in means.items():
                config.means[workload].append(mean)

    print_table(configs, reference, args.runs)
    charts_ok = [write_chart(configs, args.build_root, chart, args.runs) for chart in args.chart]
    return 0 if all(charts_ok) else 1


if __name__ == "__main__":
    sys.exit(main())
