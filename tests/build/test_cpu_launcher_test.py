#!/usr/bin/env python3
"""cmake/test_cpu_launcher.sh, the launcher of every test entry: without KV_TEST_CPU_LOG the
command runs as it stands (its output and status); with it, one line "<CPU seconds>\tNAME" is
appended, counting the processes the command waited for, and the status stays the command's; a
launcher killed (as ctest kills a test at its time limit) takes its command with it.

    test_cpu_launcher_test.py LAUNCHER
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

LAUNCHER = sys.argv[1]
def run(args, log=None):
    env = dict(os.environ)
    env.pop("KV_TEST_CPU_LOG", None)
    if log:
        env["KV_TEST_CPU_LOG"] = log
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, env=env, timeout=300)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "cpu.tsv")
        script = os.path.join(scratch, "burn.py")
        with open(script, "w") as f:
            f.write("import resource, subprocess, sys\n"
                    "def burn():\n"
                    "    n = 0\n"
                    "    for i in range(3_000_000): n += i * i\n"
                    "burn()\n"
                    "if len(sys.argv) > 1: sys.exit(0)\n"
                    "subprocess.run([sys.executable, __file__, 'child'], check=True)\n"
                    "own = resource.getrusage(resource.RUSAGE_SELF)\n"
                    "kids = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                    "print(own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime)\n"
                    "sys.exit(3)\n")

        # Without the log: output and status as the command's, nothing written.
        result = run(["plain", "--", sys.executable, "-c", "import sys; print('out'); sys.exit(5)"])
        if (result.returncode, result.stdout, result.stderr) != (5, "out\n", ""):
            failures.append(f"unlogged run: {result.returncode} {result.stdout!r} {result.stderr!r}")
        if os.path.exists(log):
            failures.append("unlogged run wrote the log")

        # With the log, twice: a line each, the status kept, the grandchild's CPU counted.
        for name in ("first.whole", "second"):
            result = run([name, "--", sys.executable, script], log)
            if result.returncode != 3:
                failures.append(f"{name}: status {result.returncode}, stderr {result.stderr[-300:]!r}")
                continue
            measured = float(result.stdout.split()[-1])
            with open(log) as f:
                lines = f.read().splitlines()
            seconds, logged_name = lines[-1].split("\t")
            if logged_name != name or float(seconds) + 0.05 < measured:
                failures.append(f"{name}: logged {lines[-1]!r}, the command itself counted {measured:.2f} s")
        with open(log) as f:
            if len(f.read().splitlines()) != 2:
                failures.append("not one line a run")

        # Usage error: no "--".
        result = run(["name", "true"], log)
        if result.returncode != 2 or len(result.stderr.splitlines()) != 1:
            failures.append(f"missing --: status {result.returncode}, stderr {result.stderr!r}")

        # The launcher killed: its command goes with it.
        pid_file = os.path.join(scratch, "pid")
        env = dict(os.environ, KV_TEST_CPU_LOG=log)
        launcher = subprocess.Popen([LAUNCHER, "killed", "--", sys.executable, "-c",
                                     f"import os, time; open({pid_file!r}, 'w').write(str(os.getpid())); time.sleep(300)"],
                                    env=env)
        for _ in range(600):
            if os.path.exists(pid_file) and open(pid_file).read():
                break
            time.sleep(0.1)
        child = int(open(pid_file).read())
        launcher.send_signal(signal.SIGKILL)
        launcher.wait()
        for _ in range(600):
            try:
                with open(f"/proc/{child}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break  # ended, not yet reaped by whoever adopted it
            except FileNotFoundError:
                break
            time.sleep(0.1)
        else:
            os.kill(child, signal.SIGKILL)
            failures.append("the command lived on after its launcher was killed")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
