"""Whole-process figures for the benchmark and budget scripts: spawn a program, reap it with
wait4, and report its wall time, CPU time, page faults and peak resident memory (the kernel's
high-water mark of the program, "Maximum resident set size" of GNU time). The one place these
are measured.

From Python (bench/pushmend-startup.sh, bench/brindle-json-vs-rapidjson.sh,
bench/unzst-vs-zstd.sh, scripts/glancewell-budget.py):

    sys.path.insert(0, "<repo>/scripts/lib")
    from process_figures import measured_run

From a shell script (scripts/hostile-images.sh, bench/sharewell-photos-memory.sh), as a prefix
of the command, the way `/usr/bin/time -o FILE` is used; the program keeps standard input, output
and error, and the exit status is the program's own (128 + N when signal N ended it):

    python3 scripts/lib/process_figures.py FIGURES_FILE PROGRAM [ARG...]

FIGURES_FILE then holds one line "peak_kb=N wall_ms=N cpu_ms=N faults=N".
"""
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

import kvscript


@dataclass
class Figures:
    wall_ms: float
    cpu_ms: float
    exit_code: int
    faults: int
    peak_kb: int  # None for a timing run

    def line(self):
        return (f"peak_kb={self.peak_kb} wall_ms={self.wall_ms:.2f} cpu_ms={self.cpu_ms:.2f} "
                f"faults={self.faults}")


# GNU time's figures: peak resident kB, user and system seconds, minor and major page faults.
_TIME = "/usr/bin/time"
_TIME_FORMAT = "%M %U %S %R %F"


def measured_run(argv, stdout_fd=None, stderr_fd=None, stdin_fd=None, timeout_s=None, peak=True):
    """One whole run of argv, its standard streams on those descriptors (inherited where None):
    wall ms from spawn to reaped, CPU ms of the child, exit code (negative: the signal), page
    faults (minor and major) and peak resident kB. With timeout_s, a child still running then is
    killed.

    The peak is taken by GNU time, started in between: a child spawned straight from Python
    starts its high-water mark at Python's own size (the kernel carries the spawning image's peak
    over the exec), which would hide any figure below some 10 MB. Timing runs (peak=False) spawn
    the program itself, without time's start in the wall figure; their peak_kb is None."""
    actions = [(os.POSIX_SPAWN_DUP2, fd, target)
               for fd, target in ((stdin_fd, 0), (stdout_fd, 1), (stderr_fd, 2)) if fd is not None]
    report = None
    if peak:
        report = tempfile.NamedTemporaryFile("r", prefix="figures-", suffix=".txt")
        argv = [_TIME, "-q", "-f", _TIME_FORMAT, "-o", report.name] + list(argv)
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    timer = None
    if timeout_s is not None:
        timer = threading.Timer(timeout_s, _kill_tree, (pid,))
        timer.start()
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e6
    if timer is not None:
        timer.cancel()
    code = os.waitstatus_to_exitcode(status)
    if report is None:
        return Figures(wall, (usage.ru_utime + usage.ru_stime) * 1000, code,
                       usage.ru_minflt + usage.ru_majflt, None)
    with report:
        fields = (report.read().strip().splitlines() or [""])[-1].split()
    if len(fields) != 5:
        # time itself was ended before it could report: no figures of the program.
        return Figures(wall, (usage.ru_utime + usage.ru_stime) * 1000, code, usage.ru_minflt + usage.ru_majflt, None)
    peak_kb, user, system, minor, major = int(fields[0]), float(fields[1]), float(fields[2]), int(fields[3]), int(fields[4])
    # time reports a child ended by signal N as status 128 + N.
    if code > 128:
        code = 128 - code
    return Figures(wall, (user + system) * 1000, code, minor + major, peak_kb)


def _kill_tree(pid):
    """Ends a run that outlived its time-out: the program (time's child), so that time still
    reports; time itself when it has no child (yet), or for a timing run."""
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        children = []
    for target in [int(child) for child in children] or [pid]:
        try:
            os.kill(target, signal.SIGKILL)
        except OSError:
            pass


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    name = "process_figures.py"
    if len(argv) < 3 or kvscript.is_option_word(argv[1]):
        kvscript.walked_usage_error(name, argv, None, "usage: process_figures.py FIGURES_FILE PROGRAM [ARG...]")
    kvscript.check(name, kvscript.output_file, argv[1])
    if "/" in argv[2]:
        kvscript.check(name, kvscript.program, argv[2])
    elif shutil.which(argv[2]) is None:
        kvscript.usage_error(name, "no program named %s" % argv[2])
    try:
        figures = measured_run(argv[2:])
    except OSError as e:
        sys.stderr.write(f"process_figures.py: cannot start {argv[2]}: {e.strerror}\n")
        return 127
    with open(argv[1], "w") as out:
        out.write(figures.line() + "\n")
    return figures.exit_code if figures.exit_code >= 0 else 128 - figures.exit_code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
