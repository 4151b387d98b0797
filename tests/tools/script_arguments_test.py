#!/usr/bin/env python3
"""Every script under scripts/ and tools/ (and bench/'s option corners) from the outside, given what is no good where it reads a
file, writes one, runs a program or takes a number: a FIFO nobody writes, a folder, a file that is
not executable, a missing path, a file on the way to an output, an output in a folder that does
not exist (refused, never made), numbers out of range, a bad value before a good one of the same
option and after it, a JOBS that is no count, an option the program it hands its options to does
not take. Each answers at once (a hang is caught by a time limit far above what an answer takes)
with one line on standard error that names the bad value and ends with the pointer to the
script's --help, no traceback, exit 2 (mmapfiles.py: 1, a file it refuses), and before
any work: the commands a script works with (cmake, ctest, apt-get, sudo, cjpeg, valgrind, mount,
git) are stand-ins on PATH that note being run, and none may be; nothing appears in the working
folder or at the output path.

Every script must meet at least one case here or be named among those without such arguments, so
a new script is not left out. Then: the options run-pushmend.sh and run-image-push.sh hand on are
those of Pushmend's --help; the values run-pushmend.sh and run-glancewell.sh refuse before any
work are the values Pushmend and `glancewell render` refuse, and no others; every script run
directly is executable in git (mode 100755); pushmend-hot-functions.sh --check refuses a program
of a build tree that is not Release by saying so. "--name=value" is "--name value" to every script
(a switch given a value is refused), and the scripts hand it on in the form the program takes. The
scripts' rule for a word (an option, a number, "-" alone or an operand) is that of the table
argument_words.tsv, which the programs' rule is tested against too. A word after "--" is an
operand (full-disk.sh hands its folder on as an absolute path). A library under scripts/lib, run
on its own, says it is not run (exit 2).

    script_arguments_test.py SCRIPTS_DIR TOOLS_DIR PUSHMEND GLANCEWELL    prints "N passed, M failed"
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

SCRIPTS, TOOLS, PUSHMEND, GLANCEWELL = (os.path.abspath(a) for a in sys.argv[1:5])
# Only a hang: an answer takes well under a second, also on a loaded machine.
HANG_SECONDS = 60
# A usage error is one line a terminal shows whole (not, say, every value a number may take).
LONGEST_LINE = 200
# Sourced libraries and scripts that read, write, run and count nothing named by an argument.
WITHOUT_SUCH_ARGUMENTS = {"install-deps.sh", "lib/build.sh", "lib/usage.sh", "lib/scratch.sh", "lib/tsan.sh",
                          "lib/kvscript.py", "lib/library_graph.py", "lib/hot_functions.py"}
STAND_INS = ("cmake", "ctest", "apt-get", "sudo", "cjpeg", "valgrind", "mount", "git", "dpkg-query")

work = tempfile.mkdtemp(prefix="script-arguments-")
FIFO, FOLDER, PLAIN, MISSING, EXE = (os.path.join(work, n) for n in ("fifo", "folder", "plain", "missing", "exe"))
os.mkfifo(FIFO)
os.mkdir(FOLDER)
with open(PLAIN, "w") as f:
    f.write("a b c d\n")
with open(EXE, "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(EXE, 0o755)
stand_ins = os.path.join(work, "bin")
marks = os.path.join(work, "marks")
os.mkdir(stand_ins)
for name in STAND_INS:
    path = os.path.join(stand_ins, name)
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (name, marks))
    os.chmod(path, 0o755)
# An output each maker is given where it could write: it must not appear.
OUT = os.path.join(work, "out", "made")
os.mkdir(os.path.dirname(OUT))
UNDER_A_FILE = os.path.join(PLAIN, "made")
# An output in a folder that does not exist (a mistyped path): refused, and no folder made.
NO_FOLDER = os.path.join(work, "nonexistent", "dir")

BUILDING = [("scripts/build.sh", []), ("scripts/defaults-kill-loop.sh", []), ("scripts/full-disk.sh", []),
            ("scripts/fuzz.sh", ["json"]), ("scripts/fuzz-common.sh", ["5", "json_fuzz"]),
            ("scripts/hostile-images.sh", []), ("scripts/mutate-check.sh", []), ("scripts/run-glancewell.sh", []),
            ("scripts/run-image-push.sh", []), ("scripts/run-pushmend.sh", []), ("scripts/sharewell-budget.sh", []),
            ("scripts/stress-tests.sh", []), ("scripts/tsan.sh", ["perfmarkers"]), ("scripts/test.sh", [])]

# (script, arguments, environment, what the line must name)
CASES = []
for bad in (FIFO, FOLDER, MISSING):  # files read
    CASES += [("tools/mmapfiles.py", ["pages", bad], {}, bad),
              ("scripts/gen-emoji-alternation.py", [bad, OUT], {}, bad),
              ("scripts/gen-library-order.py", ["--links", bad, "--layer", "a", "--output", OUT], {}, bad),
              ("scripts/gen-library-order.py", ["--links", PLAIN, "--layer", "a", "--check", bad], {}, bad),
              ("scripts/gen-library-order.py", ["--links", PLAIN, "--layer", "a", "--write", bad], {}, bad)]
for bad in (FIFO, FOLDER, UNDER_A_FILE, os.path.join(NO_FOLDER, "made")):  # files written
    CASES += [("scripts/make-share-fixtures.py", ["jpeg", bad], {}, bad),
              ("scripts/make-share-fixtures.py", ["movie", bad, "--seconds", "1"], {}, bad),
              ("scripts/make-tessel-records.py", [bad], {}, bad),
              ("scripts/make-twitter-json.py", [bad], {}, bad),
              ("scripts/gen-emoji-alternation.py", [PLAIN, bad], {}, bad),
              ("scripts/gen-library-order.py", ["--links", PLAIN, "--layer", "a", "--output", bad], {}, bad),
              ("scripts/lib/gradient_jpegs.py", ["gradient", bad, "16"], {}, bad),
              ("scripts/lib/gradient_jpegs.py", ["lying", bad], {}, bad),
              ("scripts/lib/icc_profiles.py", ["p3", bad], {}, bad),
              ("scripts/lib/icc_profiles.py", ["hidden", bad], {}, bad),
              ("scripts/lib/still_images.py", ["screenshot", bad], {}, bad),
              ("scripts/lib/still_images.py", ["png", bad, "16", "16"], {}, bad),
              ("scripts/lib/format_images.py", ["bmp", bad, "16", "16"], {}, bad),
              ("scripts/lib/heif_files.py", ["grid", bad, "16", "16"], {}, bad),
              ("scripts/lib/heif_files.py", ["hostile", bad], {}, bad),
              ("scripts/lib/process_figures.py", [bad, EXE], {}, bad)]
for bad in (FIFO, PLAIN, UNDER_A_FILE, NO_FOLDER):  # folders written into
    CASES += [("scripts/make-webp-fixtures.py", [bad], {}, bad),
              ("scripts/make-thumbnail-crops.py", [bad], {}, bad),
              ("scripts/make-profile-photos.py", [bad], {}, bad),
              ("scripts/make-image-references.py", [bad], {}, bad),
              ("scripts/make-widget-assets.py", [bad], {}, bad)]
for bad in (FOLDER, PLAIN, FIFO, MISSING):  # programs run
    CASES += [("scripts/format-images-check.py", [bad], {}, bad)]
    CASES += [("scripts/sharewell-budget.sh", [bad], {}, bad),
              ("scripts/hostile-images.sh", [bad], {}, bad),
              ("scripts/hostile-images.sh", [EXE, bad], {}, bad),
              ("scripts/glancewell-budget.py", [bad], {}, bad),
              ("scripts/pushmend-hot-functions.sh", [bad], {}, bad),
              ("scripts/pushmend-hot-functions.sh", ["--check", bad], {}, bad),
              ("scripts/sharewell-kill-loop.py", ["--sharewell", bad], {}, bad),
              ("scripts/lib/process_figures.py", [OUT, bad], {}, bad),
              ("scripts/run-image-push.sh", [], {"PUSHMEND": bad}, bad)]
CASES += [
    # A program with no kvanalytics in its build folder; build folders and mount points that are none.
    ("scripts/hostile-images.sh", [EXE], {}, "kvanalytics"),
    ("scripts/full-disk.sh", ["--build", PLAIN], {}, PLAIN),
    ("scripts/memory-limit-sweep.py", [MISSING], {}, MISSING),
    ("scripts/memory-limit-sweep.py", ["--runs", "0", EXE], {}, "0"),
    ("scripts/memory-limit-sweep.py", ["--step=-5", EXE], {}, "-5"),
    ("scripts/full-disk.sh", ["--build", MISSING], {}, MISSING),
    ("scripts/full-disk.sh", ["--build", FOLDER, PLAIN], {}, PLAIN),
    # Numbers out of range.
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--size", "10"], {}, "10"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--size", "0x0"], {}, "0"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--size", "70000x10"], {}, "70000"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--orientation", "-1"], {}, "-1"),
    ("scripts/make-share-fixtures.py", ["movie", OUT, "--seconds", "-5"], {}, "-5"),
    ("scripts/make-share-fixtures.py", ["movie", OUT, "--seconds", "nan"], {}, "nan"),
    ("scripts/make-share-fixtures.py", ["movie", OUT, "--seconds", "1e12"], {}, "--seconds"),
    ("scripts/make-share-fixtures.py", ["movie", OUT, "--seconds", "1", "--timescale", "0"], {}, "0"),
    ("scripts/make-tessel-records.py", [OUT, "-5"], {}, "-5"),
    ("scripts/make-tessel-records.py", [OUT, "many"], {}, "many"),
    ("scripts/make-twitter-json.py", [OUT, "0"], {}, "0"),
    ("scripts/glancewell-budget.py", ["--runs", "0", EXE], {}, "0"),
    ("scripts/sharewell-kill-loop.py", ["--runs", "0"], {}, "0"),
    ("scripts/sharewell-kill-loop.py", ["--megabytes", "-1"], {}, "-1"),
    ("scripts/lib/gradient_jpegs.py", ["gradient", OUT, "0"], {}, "0"),
    ("scripts/lib/icc_profiles.py", ["matrices", OUT, "0"], {}, "0"),
    ("scripts/lib/icc_profiles.py", ["hidden", OUT, "10901"], {}, "10901"),
    ("scripts/tsan.sh", ["perfmarkers", "0"], {}, "0"),
    ("scripts/defaults-kill-loop.sh", ["0"], {}, "0"),
    ("scripts/stress-tests.sh", ["0"], {}, "0"),
    ("scripts/stress-tests.sh", [], {"STRESS_HOGS": "all"}, "STRESS_HOGS"),
    ("scripts/fuzz.sh", ["json", "0"], {}, "0"),
    ("scripts/fuzz-common.sh", ["--check", "0"], {}, "0"),
    ("scripts/fuzz-common.sh", ["--check"], {"FUZZ_CHECK_SECONDS": "0"}, "FUZZ_CHECK_SECONDS"),
    ("scripts/fuzz-common.sh", ["5", "json_fuzz", "no_such_fuzz"], {}, "no_such_fuzz"),
    # A negative number is a value, never an option: the script says what is wrong with it.
    ("scripts/defaults-kill-loop.sh", ["-5"], {}, "KILLS"),
    ("scripts/stress-tests.sh", ["-5"], {}, "ROUNDS"),
    ("scripts/stress-tests.sh", ["-1e3"], {}, "ROUNDS"),
    ("scripts/tsan.sh", ["perfmarkers", "-1"], {}, "REPEAT"),
    ("scripts/fuzz.sh", ["json", "-5"], {}, "SECONDS"),
    ("scripts/fuzz-common.sh", ["-5", "json_fuzz"], {}, "SECONDS"),
    ("scripts/fuzz-common.sh", ["--check", "-inf"], {}, "RUNS"),
    # "--" ends the options: the words after it are operands, however they begin.
    ("scripts/tsan.sh", ["--", "-x"], {}, "unknown set '-x'"),
    ("scripts/fuzz.sh", ["--", "json", "--5"], {}, "'--5'"),
    ("scripts/fuzz-common.sh", ["--", "5", "--x"], {}, "'--x'"),
    ("scripts/stress-tests.sh", ["-x"], {}, "unknown option '-x'"),
    ("scripts/machine-speed.sh", ["--bogus"], {}, "unknown option '--bogus'"),
    ("scripts/machine-speed.sh", ["--quiet=1"], {}, "option '--quiet' takes no value"),
    ("scripts/machine-speed.sh", ["5"], {}, "'5'"),
    ("scripts/hostile-images.sh", [], {"LYING_MS": "soon"}, "LYING_MS"),
    # Options the program they are handed to does not take; a value missing; an operand.
    ("scripts/run-pushmend.sh", ["--bogus"], {}, "--bogus"),
    ("scripts/run-pushmend.sh", ["--budget"], {}, "--budget"),
    ("scripts/run-pushmend.sh", ["samples/push.json"], {}, "samples/push.json"),
    ("scripts/run-image-push.sh", ["--bogus"], {}, "--bogus"),
    ("scripts/run-glancewell.sh", ["--out", "x"], {}, "--out"),
    # Values the program would refuse, refused before packages are installed or anything built.
    ("scripts/run-pushmend.sh", ["--budget", "abc"], {}, "abc"),
    ("scripts/run-pushmend.sh", ["--markers", "--grace=0"], {}, "--grace"),
    ("scripts/run-pushmend.sh", ["--markers=yes"], {}, "option '--markers' takes no value"),
    ("scripts/run-pushmend.sh", ["--budget="], {}, "--budget"),
    ("scripts/run-glancewell.sh", ["--appearance=dim"], {}, "dim"),
    ("scripts/run-image-push.sh", ["--identifier", ""], {}, "--identifier"),
    ("scripts/run-glancewell.sh", ["--scale", "7"], {}, "7"),
    ("scripts/run-glancewell.sh", ["--appearance", "dark", "--progress", "1.5"], {}, "1.5"),
    # An option word is never a free-text value.
    ("scripts/run-pushmend.sh", ["--identifier", "--bogus"], {}, "--identifier"),
    ("scripts/run-pushmend.sh", ["--container-root", "--bogus"], {}, "--container-root"),
    ("scripts/run-pushmend.sh", ["--identifier", "-x"], {}, "--identifier"),
    ("scripts/run-glancewell.sh", ["--container-root", "--bogus"], {}, "--container-root"),
    # "--help" where a value is due is no value; "--help" takes none; a bad value is refused
    # wherever it stands, before a good one too; the line points to the script's own --help.
    ("scripts/run-pushmend.sh", ["--budget", "--help"], {}, "--budget needs a value; see 'run-pushmend.sh --help'"),
    ("scripts/run-pushmend.sh", ["--help=1"], {}, "option '--help' takes no value"),
    ("scripts/run-pushmend.sh", ["--budget", "abc", "--budget", "5"], {}, "'abc'"),
    ("scripts/make-share-fixtures.py", ["--help=1"], {}, "option '--help' takes no value"),
    # The rule's corners: after "--" a word is an operand however it begins (build.sh has no
    # target so named, cmake would read it as an option); a switch given "="; an abbreviation; an
    # option word where a value stands (only "=" gives such a value); a bad value in one short line.
    ("scripts/build.sh", ["--", "--help"], {}, "'--help' is not a target"),
    ("scripts/build.sh", ["--", "-x"], {}, "'-x' is not a target"),
    ("scripts/build.sh", ["--release=1"], {}, "option '--release' takes no value"),
    ("scripts/build.sh", ["--rel"], {}, "unknown option '--rel'"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--noise", "300"], {}, "'300'"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--size", "-5x3"], {}, "unknown option '-5x3'"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--size=-5x3"], {}, "'-5'"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--siz", "5x3"], {}, "unknown option '--siz'"),
    ("scripts/make-share-fixtures.py", ["movie", OUT, "--sec", "1"], {}, "unknown option '--sec'"),
    ("scripts/make-share-fixtures.py", ["--", "--help"], {}, "'--help'"),
    ("scripts/make-share-fixtures.py", ["--", "jpeg", OUT, "--size", "2x2"], {}, "--size"),
    ("scripts/gen-emoji-alternation.py", ["-h=1"], {}, "unknown option '-h=1'"),
    ("tools/mmapfiles.py", ["pages", "--", "--help"], {}, "--help"),
    ("scripts/lib/icc_profiles.py", ["p3", "-x"], {}, "unknown option '-x'"),
    # An unknown first word of a helper with commands is named, not answered with the whole usage;
    # a word left over too.
    ("scripts/lib/icc_profiles.py", ["frob"], {}, "unknown command 'frob'"),
    ("scripts/lib/gradient_jpegs.py", ["frob", OUT], {}, "unknown command 'frob'"),
    ("scripts/lib/still_images.py", ["frob"], {}, "unknown command 'frob'"),
    ("scripts/lib/format_images.py", ["frob", OUT, "1", "1"], {}, "unknown command 'frob'"),
    ("scripts/sharewell-kill-loop.py", ["frob"], {}, "unexpected argument 'frob'"),
    ("scripts/lib/gradient_jpegs.py", ["lying", "--out"], {}, "unknown option '--out'"),
    ("bench/pushmend-startup.sh", ["--runs", "0"], {}, "whole number"),
    ("bench/pushmend-startup.sh", ["--shared-container=1"], {}, "option '--shared-container' takes no value"),
    ("bench/unzst-vs-zstd.sh", ["--runs=0"], {}, "whole number"),
    ("bench/sharewell-photos-memory.sh", ["--photos=0"], {}, "whole number"),
    ("bench/brindle-json-vs-rapidjson.sh", ["--runs", "-5"], {}, "whole number"),
    ("bench/sharewell-mixed-photos.sh", ["--cores", "abc"], {}, "'abc'"),
    ("bench/sharewell-mixed-photos.sh", ["--cores", "3-1"], {}, "'3-1'"),
    ("bench/sharewell-mixed-photos.sh", ["--fixtures", NO_FOLDER], {}, NO_FOLDER),
    ("bench/unzst-vs-zstd.sh", ["--cpu", "one"], {}, "'one'"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--orientation", "9"], {}, "'9'"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT, "--orientation", "0"], {}, "'0'"),
    ("scripts/full-disk.sh", ["--build", FOLDER, "--", NO_FOLDER], {}, os.path.dirname(NO_FOLDER)),
    # A program that is not there is named, with the pointer to --help.
    ("bench/pushmend-startup.sh", ["--build", MISSING], {}, "(build it first); see 'pushmend-startup.sh --help'"),
    ("bench/sharewell-mixed-photos.sh", ["--build", MISSING], {},
     "(build it first); see 'sharewell-mixed-photos.sh --help'"),
    ("bench/sharewell-photos-memory.sh", ["--build", MISSING], {},
     "(build it first); see 'sharewell-photos-memory.sh --help'"),
    ("bench/unzst-vs-zstd.sh", ["--build", MISSING], {}, "(build it first); see 'unzst-vs-zstd.sh --help'"),
    ("bench/brindle-json-vs-rapidjson.sh", ["--build", MISSING], {},
     "(build it first); see 'brindle-json-vs-rapidjson.sh --help'"),
]
# Every option that takes a value, given a bad one before a good one and after it: refused either
# way, the bad one named (none is dropped for the last good one). (script, words before, option,
# good value, bad value)
VALUE_ORDERS = [
    ("bench/pushmend-startup.sh", [], "--runs", "1", "x"),
    ("bench/sharewell-mixed-photos.sh", [], "--runs", "1", "0"),
    ("bench/sharewell-mixed-photos.sh", [], "--cores", "0-1", "abc"),
    ("bench/sharewell-mixed-photos.sh", [], "--fixtures", FOLDER, NO_FOLDER),
    ("bench/sharewell-photos-memory.sh", [], "--photos", "2", "many"),
    ("bench/unzst-vs-zstd.sh", [], "--runs", "1", "1.5"),
    ("bench/unzst-vs-zstd.sh", [], "--cpu", "0", "-1"),
    ("bench/brindle-json-vs-rapidjson.sh", [], "--runs", "3", "010"),
    ("scripts/run-pushmend.sh", [], "--budget", "5", "abc"),
    ("scripts/run-pushmend.sh", [], "--grace", "1", "0"),
    ("scripts/run-image-push.sh", [], "--budget", "5", "nan"),
    ("scripts/run-glancewell.sh", [], "--scale", "2", "7"),
    ("scripts/run-glancewell.sh", [], "--progress", "0.5", "1.5"),
    ("scripts/run-glancewell.sh", [], "--appearance", "dark", "dim"),
    ("scripts/glancewell-budget.py", [EXE], "--runs", "1", "0"),
    ("scripts/memory-limit-sweep.py", [EXE], "--runs", "1", "none"),
    ("scripts/memory-limit-sweep.py", [EXE], "--step", "1000", "-5"),
    ("scripts/sharewell-kill-loop.py", [], "--runs", "1", "0"),
    ("scripts/sharewell-kill-loop.py", [], "--megabytes", "1", "-1"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT], "--orientation", "6", "9"),
    ("scripts/make-share-fixtures.py", ["jpeg", OUT], "--size", "20x20", "20"),
    ("scripts/make-share-fixtures.py", ["movie", OUT], "--seconds", "1", "nan"),
    ("scripts/lib/heif_files.py", ["single", OUT, "16", "16"], "--quality", "50", "101"),
    ("scripts/lib/heif_files.py", ["single", OUT, "16", "16"], "--orientation", "1", "9"),
    ("scripts/mutate-check.sh", [], "--faults", "trns-opaque", "no-such-fault"),
]
for script, before, option, good, bad in VALUE_ORDERS:
    CASES += [(script, before + [option, bad, option, good], {}, bad),
              (script, before + [option, good, option, bad], {}, bad)]
CASES += [(script, args, {"JOBS": jobs}, "JOBS") for script, args in BUILDING for jobs in ("0", "many")]


def run(script, args, env_extra, cwd):
    folders = {"tools": TOOLS, "bench": os.path.join(os.path.dirname(SCRIPTS), "bench")}
    path = os.path.join(folders.get(script.split("/", 1)[0], SCRIPTS), script.split("/", 1)[1])
    command = [sys.executable, path] if path.endswith(".py") else ["bash", path]
    env = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"], JOBS="1",
               KV_CONTAINER_ROOT=os.path.join(cwd, "container"))
    env.update(env_extra)
    try:
        return subprocess.run(command + args, cwd=cwd, capture_output=True, text=True, timeout=HANG_SECONDS,
                              stdin=subprocess.DEVNULL, env=env)
    except subprocess.TimeoutExpired:
        return None


def sweep():
    covered = set()
    for script, args, env_extra, named in CASES:
        covered.add(script.split("/", 1)[1])
        what = " ".join([f"{k}={v}" for k, v in env_extra.items()] + [script] + [a.replace(work, "") for a in args])
        if os.path.exists(marks):
            os.remove(marks)
        with tempfile.TemporaryDirectory(dir=work) as cwd:
            result = run(script, args, env_extra, cwd)
            if result is None:
                check(what, False, f"still running after {HANG_SECONDS} s")
                continue
            lines = result.stderr.strip().splitlines()
            want = 1 if script == "tools/mmapfiles.py" else 2
            name = os.path.basename(script)
            check(what, result.returncode == want and len(lines) == 1 and named in lines[0]
                  and len(lines[0]) <= LONGEST_LINE and "Traceback" not in result.stderr
                  and (want == 1 or (f"; see '{name}" in lines[0] and lines[0].endswith(" --help'"))),
                  f"exit {result.returncode} (wanted {want}), stderr {[line[:300] for line in lines[:4]]!r}")
            ran = open(marks).read().split("\n")[:3] if os.path.exists(marks) else []
            made = [path for path in (OUT, os.path.dirname(NO_FOLDER)) if os.path.lexists(path)]
            check(what + " (no work)", not ran and not os.listdir(cwd) and not made,
                  f"ran {ran}, left {os.listdir(cwd)}, made: {made}")
            for path in made:
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    scripts = {os.path.relpath(os.path.join(d, f), SCRIPTS) for d, _, files in os.walk(SCRIPTS)
               for f in files if f.endswith((".sh", ".py"))}
    scripts |= {f for f in os.listdir(TOOLS) if f.endswith((".sh", ".py"))}
    for script in sorted(scripts - covered - WITHOUT_SUCH_ARGUMENTS):
        check(script, False, "no case here, and not named among the scripts without such arguments")


def option_words_refused_as_every_tool_refuses_them():
    """Every script and tool, given "--help=1" or an option nobody takes, answers as the programs
    do: one line, "option '--help' takes no value" or "unknown option '--frob'", ending "see 'NAME
    --help'", exit 2, and nothing run. (A library under scripts/lib says it is not run instead:
    libraries_say_they_are_not_run.)"""
    bench = os.path.join(os.path.dirname(SCRIPTS), "bench")
    scripts = sorted({"scripts/" + os.path.relpath(os.path.join(d, f), SCRIPTS) for d, _, files in os.walk(SCRIPTS)
                      for f in files if f.endswith((".sh", ".py"))}
                     | {"tools/" + f for f in os.listdir(TOOLS) if f.endswith((".sh", ".py"))}
                     | {"bench/" + f for f in os.listdir(bench) if f.endswith(".sh")})
    for script in scripts:
        name = os.path.basename(script)
        for word, said in (("--help=1", "option '--help' takes no value"), ("--frob", "unknown option '--frob'")):
            if os.path.exists(marks):
                os.remove(marks)
            with tempfile.TemporaryDirectory(dir=work) as cwd:
                result = run(script, [word], {}, cwd)
                left = os.listdir(cwd)
            lines = result.stderr.strip().splitlines() if result else []
            if len(lines) == 1 and lines[0].endswith("not run"):
                continue
            check(f"{script} {word}", result is not None and result.returncode == 2 and len(lines) == 1
                  and lines[0] == f"{name}: {said}; see '{name} --help'" and not os.path.exists(marks) and not left,
                  f"exit {result and result.returncode}, stderr {lines[:3]!r}, ran: {os.path.exists(marks)}, "
                  f"left {left}")


def pushmend_options():
    """The options run-pushmend.sh and run-image-push.sh accept are those of Pushmend's --help."""
    usage = subprocess.run([PUSHMEND, "--help"], capture_output=True, text=True, timeout=HANG_SECONDS).stdout
    head = usage.split("\n\n")[0].split("Delivers")[0]
    wanted = {name + ("=" if value else "") for name, value in re.findall(r"\[(--[a-z-]+)( <[^>]+>)?\]", head)}
    spec = subprocess.run(["bash", "-c", 'source "$1"; echo "$kv_pushmend_options"', "-",
                           os.path.join(SCRIPTS, "lib", "usage.sh")], capture_output=True, text=True).stdout
    spec = {option.split("=")[0] + ("=" if "=" in option else "") for option in spec.split()}
    check("kv_pushmend_options", wanted and spec == wanted, f"{sorted(spec)} vs {sorted(wanted)}")


# (script, the program's command before the options, option, values): some each program takes,
# some it refuses.
VALUES = [("scripts/run-pushmend.sh", [PUSHMEND], "--budget", ["abc", "0", "-1", "1e400", "inf", "", "2.5", ".5", "1e2"]),
          ("scripts/run-pushmend.sh", [PUSHMEND], "--grace", ["nan", "3", "0.25"]),
          ("scripts/run-pushmend.sh", [PUSHMEND], "--identifier", ["", "x", "--markers", "-1"]),
          ("scripts/run-pushmend.sh", [PUSHMEND], "--container-root", ["--budget", "root"]),
          ("scripts/run-glancewell.sh", [GLANCEWELL, "render"], "--scale", ["7", "0", "1.5", "2"]),
          ("scripts/run-glancewell.sh", [GLANCEWELL, "render"], "--presentation",
           ["x", "", "all", "lock-screen", "island-minimal", "island-compact-trailing"]),
          ("scripts/run-glancewell.sh", [GLANCEWELL, "render"], "--appearance", ["dim", "dark", "light"]),
          ("scripts/run-glancewell.sh", [GLANCEWELL, "render"], "--container-root", ["--scale", "root"]),
          ("scripts/run-glancewell.sh", [GLANCEWELL, "render"], "--device", ["iphone-5", "iphone-6.1", "iphone-6.7"]),
          ("scripts/run-glancewell.sh", [GLANCEWELL, "render"], "--progress", ["1.5", "-0.1", "nan", "0", "1", "0.25"])]


def values_refused_as_the_program_refuses_them():
    """A script that refused a value Pushmend takes would stand in the way; one that let through a
    value Pushmend refuses would install and build for nothing. "--name=value" is "--name value"
    (but for a value that is an option word, which only "=" can give)."""
    missing = os.path.join(work, "missing.json")
    for script, program, option, values in VALUES:
        for value in values:
            answer = None
            for words in ([option, value], [f"{option}={value}"]):
                if len(words) == 1 and value.startswith("--"):
                    continue
                with tempfile.TemporaryDirectory(dir=work) as cwd:
                    if os.path.exists(marks):
                        os.remove(marks)
                    refused = run(script, words, {"SKIP_DEPS": "1"}, cwd)
                    refused = refused is not None and refused.returncode == 2 and not os.path.exists(marks)
                    answer = answer or subprocess.run(
                        program + [option, value, missing], capture_output=True, text=True, cwd=cwd,
                        timeout=HANG_SECONDS, stdin=subprocess.DEVNULL,
                        env=dict(os.environ, KV_CONTAINER_ROOT=os.path.join(cwd, "container")))
                    program_refused = answer.returncode == 2 and option in answer.stderr
                    check(f"{script} {' '.join(words)!r}", refused == program_refused,
                          f"script refused: {refused}, {os.path.basename(program[0])} refused: {program_refused} "
                          f"({answer.stderr.strip()[:120]!r})")


def equals_form_accepted_and_handed_on():
    """"--name=value" passes the scripts' check (they go on to install or build: the stand-ins
    run), and reaches the program in the split form it takes."""
    for script, words in (("scripts/run-pushmend.sh", ["--budget=5"]), ("scripts/run-image-push.sh", ["--budget=5"]),
                          ("scripts/run-glancewell.sh", ["--appearance=dark"]),
                          ("scripts/run-glancewell.sh", ["--progress=0.5", "--container-root=-x"])):
        if os.path.exists(marks):
            os.remove(marks)
        with tempfile.TemporaryDirectory(dir=work) as cwd:
            result = run(script, words, {}, cwd)
        check(f"{script} {' '.join(words)} accepted", result is not None and result.returncode != 2
              and os.path.exists(marks) and " --help'" not in result.stderr,
              f"exit {result and result.returncode}, ran: {os.path.exists(marks)}, {result and result.stderr[-200:]!r}")
    record = os.path.join(work, "handed-on")
    recorder = os.path.join(work, "recorder")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\nfor a in "$@"; do echo "$a"; done > "{record}"\n')
    os.chmod(recorder, 0o755)
    with tempfile.TemporaryDirectory(dir=work) as cwd:
        run("scripts/run-image-push.sh", ["--budget=5", "--markers", "--identifier=-x", "--grace", "2"],
            {"PUSHMEND": recorder}, cwd)
    handed = open(record).read().split("\n")[:-2] if os.path.exists(record) else None
    want = ["--budget", "5", "--markers", "--identifier=-x", "--grace", "2"]  # "-x" only after "="
    check("run-image-push.sh hands on --budget=5", handed == want, f"Pushmend was given {handed} (wanted {want})")


def words_as_the_shared_table_says():
    """kv_is_option_word and kv_is_number_word (usage.sh), is_option_word and is_number_word
    (kvscript.py): each word of argument_words.tsv is what the table says."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "argument_words.tsv")
    rows = [line.rstrip("\n").rsplit("\t", 1) for line in open(table, encoding="utf-8") if not line.startswith("#")]
    body = (f'source "{os.path.join(SCRIPTS, "lib", "usage.sh")}"\n'
            'for w in "$@"; do kv_is_option_word "$w" && o=1 || o=0; kv_is_number_word "$w" && n=1 || n=0; echo "$o$n"; done')
    answers = subprocess.run(["bash", "-c", body, "-"] + [word for word, _ in rows], capture_output=True, text=True,
                             timeout=HANG_SECONDS).stdout.split()
    sys.path.insert(0, os.path.join(SCRIPTS, "lib"))
    import kvscript
    check("argument_words.tsv read whole", len(rows) > 40 and len(answers) == len(rows),
          f"{len(rows)} rows, {len(answers)} answers from bash")
    for (word, kind), answer in zip(rows, answers):
        want = f"{int(kind == 'option')}{int(kind == 'number')}"
        check(f"usage.sh: '{word}' is {kind}", answer == want, f"option, number: {answer} (wanted {want})")
        python = f"{int(kvscript.is_option_word(word))}{int(kvscript.is_number_word(word))}"
        check(f"kvscript.py: '{word}' is {kind}", python == want, f"option, number: {python} (wanted {want})")


def fuzz_list_builds_nothing():
    """--list answers from the sources, before any fuzz build exists (the stand-in cmake would
    refuse to configure one)."""
    if os.path.exists(marks):
        os.remove(marks)
    with tempfile.TemporaryDirectory(dir=work) as cwd:
        result = run("scripts/fuzz-common.sh", ["--list"], {}, cwd)
    names = result.stdout.split() if result else []
    check("fuzz-common.sh --list", result is not None and result.returncode == 0 and not os.path.exists(marks)
          and {"json_fuzz", "keyed_archive_fuzz", "webp_fuzz"} <= set(names) and len(names) == len(set(names)),
          f"exit {result and result.returncode}, {names[:5]}, ran: {os.path.exists(marks)}")


def help_stops_at_the_end_of_options():
    """--help after "--" is an operand, as in the programs: fuzz.sh takes it for a set's name and
    refuses it (exit 2, one line), before --help it prints the usage."""
    with tempfile.TemporaryDirectory(dir=work) as cwd:
        operand = run("scripts/fuzz.sh", ["--", "--help"], {}, cwd)
        asked = run("scripts/fuzz.sh", ["--help", "--"], {}, cwd)
    check("fuzz.sh -- --help", operand is not None and operand.returncode == 2 and operand.stdout == ""
          and operand.stderr.count("\n") == 1 and "'--help'" in operand.stderr,
          operand and (operand.returncode, operand.stdout[:80], operand.stderr))
    check("fuzz.sh --help --", asked is not None and asked.returncode == 0 and "fuzz" in asked.stdout.lower(),
          asked and (asked.returncode, asked.stderr))


def libraries_say_they_are_not_run():
    """A file under scripts/lib is a helper the scripts run, whose --help prints its usage, or a
    library they source or import, which run on its own (with no argument, --help or another
    word) says so on one line, exit 2, and does nothing."""
    lib = os.path.join(SCRIPTS, "lib")
    for name in sorted(f for f in os.listdir(lib) if f.endswith((".sh", ".py"))):
        with tempfile.TemporaryDirectory(dir=work) as cwd:
            answers = [(args, run("scripts/lib/" + name, args, {}, cwd)) for args in ([], ["--help"], ["--bogus"])]
            left = os.listdir(cwd)
        helped = answers[1][1]
        if helped is not None and helped.returncode == 0 and helped.stdout.strip():
            # A helper: its arguments are the sweep's; a usage error ends as the tools' do.
            bogus = answers[2][1]
            lines = bogus.stderr.strip().splitlines() if bogus else []
            check(f"lib/{name} --bogus ends \"see '{name} --help'\"",
                  bogus is not None and bogus.returncode == 2 and len(lines) == 1
                  and lines[0].endswith(f"; see '{name} --help'"), f"stderr {lines[:3]!r}")
            continue
        for args, result in answers:
            lines = result.stderr.strip().splitlines() if result else []
            check(f"lib/{name} {' '.join(args)}".rstrip() + " says it is a library",
                  result is not None and result.returncode == 2 and not result.stdout and len(lines) == 1
                  and "not run" in lines[0] and not left,
                  f"exit {result and result.returncode}, stdout {result and result.stdout[:80]!r}, "
                  f"stderr {lines[:3]!r}, left {left}")


def full_disk_hands_on_its_folder():
    """full-disk.sh's DIR after "--" is a folder however it begins: mountpoint (as mkdir and mount
    after it) is given its absolute path, never a word it would read as its own option."""
    as_root = os.path.join(work, "as-root")
    seen = os.path.join(work, "mountpoint-words")
    os.mkdir(as_root)
    for name, body in (("id", "echo 0"), ("mountpoint", f'for a in "$@"; do echo "$a"; done > "{seen}"; exit 1')):
        with open(os.path.join(as_root, name), "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(os.path.join(as_root, name), 0o755)
    for folder in ("--help", "-x"):
        with tempfile.TemporaryDirectory(dir=work) as cwd:
            result = run("scripts/full-disk.sh", ["--build", FOLDER, "--", folder],
                         {"PATH": os.pathsep.join((as_root, stand_ins, os.environ["PATH"]))}, cwd)
            want = ["-q", os.path.join(os.path.realpath(cwd), folder)]
        given = open(seen).read().splitlines() if os.path.exists(seen) else None
        lines = result.stderr.strip().splitlines() if result else []
        check(f"full-disk.sh -- {folder}", given == want and result.returncode == 2 and len(lines) == 1
              and not result.stdout, f"mountpoint was given {given} (wanted {want}), exit "
              f"{result and result.returncode}, stderr {lines[:3]!r}, stdout {result and result.stdout[:80]!r}")


def run_directly_is_executable():
    """What README and the docs tell to run as scripts/NAME must run so from a fresh clone: the mode
    git records, not the one of this checkout."""
    for folder in (SCRIPTS, TOOLS):
        listed = subprocess.run(["git", "-C", folder, "ls-files", "-s", "."], capture_output=True, text=True)
        if listed.returncode != 0:
            return  # not a git checkout (a source archive): nothing recorded to check
        for line in listed.stdout.splitlines():
            mode, _, _, path = line.split(None, 3)
            if "/" not in path and path.endswith((".sh", ".py")):  # lib/ is sourced, imported or run by python3
                check(f"{os.path.basename(folder)}/{path} mode", mode == "100755", f"git records {mode}")


def hot_functions_refuse_a_debug_build():
    for cache in ("CMAKE_BUILD_TYPE:STRING=Debug\n", "CMAKE_BUILD_TYPE:STRING=\n"):
        with tempfile.TemporaryDirectory(dir=work) as tree:
            with open(os.path.join(tree, "CMakeCache.txt"), "w") as f:
                f.write(cache)
            os.makedirs(os.path.join(tree, "programs"))
            program = os.path.join(tree, "programs", "pushmend")
            shutil.copy(EXE, program)
            result = subprocess.run(["bash", os.path.join(SCRIPTS, "pushmend-hot-functions.sh"), "--check", program],
                                    capture_output=True, text=True, timeout=HANG_SECONDS)
            lines = result.stderr.strip().splitlines()
            check(f"pushmend-hot-functions.sh --check, {cache.strip()}",
                  result.returncode == 2 and len(lines) == 1 and "not a Release build" in lines[0],
                  f"exit {result.returncode}, stderr {lines[:3]!r}")


def python_direct_skips_a_shim():
    """kv_python_direct: Debian's python3, where it is installed, comes first on PATH whatever
    python3 came first, and a shim in front of another interpreter never runs. Without it: behind a
    python3 that is a script (as pyenv's shim is), the interpreter it picks comes first on PATH, so
    the shim runs once, not before every python3 that follows; a python3 that is the interpreter
    itself is left as it is and never run."""
    debian = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else None
    with tempfile.TemporaryDirectory(dir=work) as folder:
        count = os.path.join(folder, "shim-runs")
        shim = os.path.join(folder, "python3")
        with open(shim, "w") as f:
            f.write(f'#!/bin/sh\necho run >> "{count}"\nexec "{sys.executable}" "$@"\n')
        os.chmod(shim, 0o755)
        real = os.path.join(folder, "real")
        os.mkdir(real)
        os.symlink(sys.executable, os.path.join(real, "python3"))
        body = (f'source "{os.path.join(SCRIPTS, "lib", "usage.sh")}"; kv_python_direct; '
                'for i in 1 2 3; do python3 -c "import sys; print(sys.executable)"; done')
        for first, runs in ((folder, 0 if debian else 1), (real, 0)):
            if os.path.exists(count):
                os.remove(count)
            result = subprocess.run(["bash", "-c", body], capture_output=True, text=True, timeout=HANG_SECONDS,
                                    env=dict(os.environ, PATH=first + os.pathsep + os.environ["PATH"]))
            ran = len(open(count).read().split()) if os.path.exists(count) else 0
            printed = set(result.stdout.split())
            check(f"kv_python_direct with {'the interpreter' if first == real else 'a shim'} first on PATH",
                  result.returncode == 0 and ran == runs and len(printed) == 1 and
                  (debian is None or printed == {debian}),
                  f"exit {result.returncode}, the shim ran {ran} times (wanted {runs}), interpreters {printed}")


def builds_ask_for_huge_pages():
    """kv_build runs cmake --build with glibc's huge-page tunable added to those already set, and
    with ccache in depend mode (no preprocessor run before a compile it has not seen)."""
    with tempfile.TemporaryDirectory(dir=work) as folder:
        fake = os.path.join(folder, "cmake")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\necho "$GLIBC_TUNABLES|$CCACHE_DEPEND|$*"\n')
        os.chmod(fake, 0o755)
        body = f'source "{os.path.join(SCRIPTS, "lib", "build.sh")}"; kv_build build -j 2'
        for before, want in ((None, "glibc.malloc.hugetlb=1|true|--build build -j 2"),
                             ("glibc.malloc.arena_max=2",
                              "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1|true|--build build -j 2")):
            env = {k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "CCACHE_DEPEND")}
            env["PATH"] = folder + os.pathsep + os.environ["PATH"]
            if before:
                env["GLIBC_TUNABLES"] = before
            result = subprocess.run(["bash", "-c", body], capture_output=True, text=True, timeout=HANG_SECONDS, env=env)
            check(f"kv_build with GLIBC_TUNABLES={before}", result.stdout.strip() == want,
                  f"exit {result.returncode}, cmake saw {result.stdout.strip()!r} (wanted {want!r})")


def tests_run_half_the_jobs():
    """kv_read_jobs: the work side by side and a build's compiles take JOBS, the tests half as many,
    at least two and never more than JOBS; without JOBS, the work takes the cores this process may
    use and a build's compiles three quarters of them, rounded up."""
    body = f'source "{os.path.join(SCRIPTS, "lib", "usage.sh")}"; kv_read_jobs; echo "$jobs $build_jobs $test_jobs"'
    for given, want in (("8", "8 8 4"), ("5", "5 5 2"), ("3", "3 3 2"), ("2", "2 2 2"), ("1", "1 1 1")):
        result = subprocess.run(["bash", "-c", body], capture_output=True, text=True, timeout=HANG_SECONDS,
                                env=dict(os.environ, JOBS=given))
        check(f"kv_read_jobs with JOBS={given}", result.stdout.strip() == want,
              f"exit {result.returncode}, printed {result.stdout.strip()!r} (wanted {want!r})")
    without = {k: v for k, v in os.environ.items() if k != "JOBS"}
    usable = sorted(os.sched_getaffinity(0))
    for cores, want in ((8, "8 6 4"), (7, "7 6 3"), (5, "5 4 2"), (3, "3 3 2"), (2, "2 2 2"), (1, "1 1 1")):
        if cores > len(usable):
            continue
        result = subprocess.run(["taskset", "-c", ",".join(map(str, usable[:cores])), "bash", "-c", body],
                                capture_output=True, text=True, timeout=HANG_SECONDS, env=without)
        check(f"kv_read_jobs on {cores} cores", result.stdout.strip() == want,
              f"exit {result.returncode}, printed {result.stdout.strip()!r} (wanted {want!r})")


try:
    sweep()
    option_words_refused_as_every_tool_refuses_them()
    pushmend_options()
    values_refused_as_the_program_refuses_them()
    equals_form_accepted_and_handed_on()
    words_as_the_shared_table_says()
    run_directly_is_executable()
    help_stops_at_the_end_of_options()
    libraries_say_they_are_not_run()
    full_disk_hands_on_its_folder()
    fuzz_list_builds_nothing()
    hot_functions_refuse_a_debug_build()
    python_direct_skips_a_shim()
    builds_ask_for_huge_pages()
    tests_run_half_the_jobs()
finally:
    shutil.rmtree(work, ignore_errors=True)
finish()
