"""The chart drawn: gnuplot run on the chart's data and script in a private
folder, and the image written whole or not at all."""

import os
import shutil
import subprocess
import tempfile

from .files import outputs
from .processes.runner import run_to_end
from .texts.chart import DATA, GNUPLOT_MISSING, IMAGE, SCRIPT, data, script


def complete_image(path):
    """Whether the file is a whole PNG or SVG, as a cut-short write is not."""
    with open(path, "rb") as f:
        content = f.read()
    if path.lower().endswith(".svg"):
        return content.rstrip().endswith(b"</svg>")
    return content.startswith(b"\x89PNG\r\n\x1a\n") and content[-12:-4] == b"\x00\x00\x00\x00IEND"


def draw(rows, order, labels, chart_title, image, folder, bases=None):
    """Runs gnuplot in `folder` on files of its own; returns None or why it failed."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return GNUPLOT_MISSING
    with open(os.path.join(folder, DATA), "w") as f:
        f.write(data(rows, order))
    with open(os.path.join(folder, SCRIPT), "w") as f:
        f.write(script(order, labels, chart_title, image, bases, rows))
    result = run_to_end([gnuplot, SCRIPT], cwd=folder, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        return "gnuplot failed:\n" + result.stderr
    if not complete_image(os.path.join(folder, image)):
        return "gnuplot wrote an incomplete file (is the disk full?)"
    return None


def write(rows, order, labels, chart_title, chart_path, work_dir, bases=None):
    """Writes the chart whole or not at all, drawing it in a private folder
    under `work_dir`; returns None, or why it could not."""
    image = IMAGE[os.path.splitext(chart_path)[1].lower()]
    try:
        folder = tempfile.mkdtemp(prefix=".chart-", dir=work_dir)
    except OSError as error:
        return f"{work_dir}: {error.strerror or error}"
    try:
        problem = draw(rows, order, labels, chart_title, image, folder, bases)
        if problem:
            return problem
        with open(os.path.join(folder, image), "rb") as f:
            outputs.write_atomically(chart_path, f.read())
    except (OSError, outputs.OutputError) as error:
        return str(error)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return None
