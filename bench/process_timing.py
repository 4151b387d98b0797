"""Whole-process timing for the benchmark scripts (bench/pushmend-startup.sh,
bench/brindle-json-vs-rapidjson.sh): spawn a program, reap it, and report its wall time, CPU
time and page faults, and the median of a list of such figures."""
import os
import statistics
import time


def timed_run(argv, stdout_fd, stderr_fd=None):
    """One whole run of argv with its standard output (and error, when given) on those
    descriptors: (wall ms from spawn to reaped, CPU ms of the child, exit code)."""
    wall, cpu, code, _ = measured_run(argv, stdout_fd, stderr_fd)
    return wall, cpu, code


def measured_run(argv, stdout_fd, stderr_fd=None):
    """timed_run's figures and the child's page faults (minor and major):
    (wall ms, CPU ms, exit code, page faults)."""
    actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1)]
    if stderr_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stderr_fd, 2))
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e6
    return (wall, (usage.ru_utime + usage.ru_stime) * 1000, os.waitstatus_to_exitcode(status),
            usage.ru_minflt + usage.ru_majflt)


def median(samples, i):
    """The median of field i over the samples."""
    return statistics.median(s[i] for s in samples)
