"""The tally of the table-driven script tests: `check(what, ok, detail)` counts a pass or keeps the
failure with its detail; `finish()` prints each failure, then the closing line "N passed, N failed",
and exits 1 when any failed, else 0."""
import sys

passes = 0
failures = []


def check(what, ok, detail=""):
    global passes
    if ok:
        passes += 1
    else:
        failures.append(f"{what}: {detail}")


def finish():
    for failure in failures:
        print("FAIL:", failure)
    print(f"{passes} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)
