"""Another process holding a lock file, as a user's other process would: for the tests of what a
program or tool does while a store's lock is held elsewhere."""
import subprocess
import sys


class LockHolder:
    """Another process holding the exclusive flock on `path` (a lock file, or a directory locked
    itself) for `seconds` (from when it has it)."""

    def __init__(self, path, seconds):
        self.path, self.seconds = path, seconds

    def __enter__(self):
        code = ("import fcntl, sys, time\n"
                "import os\n"
                "path = sys.argv[1]\n"
                "f = os.open(path, os.O_RDONLY) if os.path.isdir(path) else open(path, 'a')\n"
                "fcntl.flock(f, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "time.sleep(float(sys.argv[2]))\n")
        self.p = subprocess.Popen([sys.executable, "-c", code, self.path, str(self.seconds)], stdout=subprocess.PIPE,
                                  text=True)
        assert self.p.stdout.readline().strip() == "held"
        return self

    def __exit__(self, *exc):
        self.p.kill()
        self.p.wait()
        self.p.stdout.close()
