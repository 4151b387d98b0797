#!/usr/bin/env python3
"""Kills Sharewell with SIGKILL at random moments while it saves a large text share, and checks
after every kill that the composition file is whole: the previous composition or the new one,
never a partial or missing file, and no more than one temporary file left behind.

    python3 scripts/sharewell-kill-loop.py [--runs N] [--megabytes M] [--sharewell PATH] [--seed S]

Defaults: 40 runs of a 20 MB text share, the Debug build's program. Each run alternates between
two shares (all "a" and all "b"), so a replaced file can be told from the previous one. Half of
the runs are killed at a moment drawn uniformly from zero to 1.2 times the time a whole run takes
(measured first): while reading, encoding, writing, renaming or after finishing. The other half
are killed while writing: once a temporary file appears or the composition file changes, after a
further 0 to 30 ms. After the last kill one more share runs to its end; no hidden file (a name
starting with ".", as every temporary file has) older than that run may remain anywhere in the
container. Exit 0 when every check held; 1 with the failing run's details otherwise.
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

COMPOSITION_DIR = "Shared/AppGroup/group.com.dravik.lumora/Library/Caches/SharewellComposition"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "build", "programs", "sharewell", "Lumora.app", "PlugIns",
                           "Sharewell.appex", "sharewell")
    parser = kvscript.parser(__doc__)
    parser.add_argument("--runs", type=kvscript.whole(1), default=40)
    parser.add_argument("--megabytes", type=kvscript.whole(1), default=20)
    parser.add_argument("--sharewell", default=default)
    parser.add_argument("--seed", type=kvscript.whole(0), default=None)
    args = parser.parse_args()
    try:
        kvscript.program(args.sharewell)
    except argparse.ArgumentTypeError as e:
        parser.error(f"{e} (build it first)")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "container")
        size = args.megabytes * 1_000_000
        texts = {"a": "a" * size, "b": "b" * size}
        manifests = {}
        for key, text in texts.items():
            manifests[key] = os.path.join(tmp, key + ".json")
            with open(manifests[key], "w", encoding="utf-8") as f:
                json.dump({"inputItems": [{"attachments": [{"public.plain-text": text}]}]}, f)
        directory = os.path.join(root, COMPOSITION_DIR)
        path = os.path.join(directory, "saved_composition")
        command = lambda key: [args.sharewell, "--container-root", root, "--manifest", manifests[key]]

        started = time.monotonic()
        subprocess.run(command("a"), check=True, stdout=subprocess.DEVNULL)
        whole = time.monotonic() - started
        current = "a"

        def composition():
            with open(path, "rb") as f:
                raw = f.read()
            doc = json.loads(raw)
            if doc == [{"text": texts["a"]}]:
                return "a"
            if doc == [{"text": texts["b"]}]:
                return "b"
            raise ValueError(f"unexpected composition of {len(raw)} bytes")

        os.makedirs(directory, exist_ok=True)
        outcomes = {"previous": 0, "new": 0}
        for run in range(args.runs):
            new = "b" if current == "a" else "a"
            before = os.stat(path)
            process = subprocess.Popen(command(new), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started = time.monotonic()
            if run % 2 == 0:
                time.sleep(rng.uniform(0, whole * 1.2))
            else:
                # The write has begun once a temporary file exists or the file itself changed.
                def writing():
                    if any(n.startswith(".saved_composition.tmp-") for n in os.listdir(directory)):
                        return True
                    try:
                        now = os.stat(path)
                    except FileNotFoundError:
                        return True
                    return (now.st_ino, now.st_size, now.st_mtime_ns) != (before.st_ino, before.st_size,
                                                                          before.st_mtime_ns)
                while process.poll() is None and not writing():
                    time.sleep(0.0005)
                time.sleep(rng.uniform(0, 0.03))
            delay = time.monotonic() - started
            process.send_signal(signal.SIGKILL)
            process.wait()
            try:
                found = composition()
            except (OSError, ValueError) as e:
                sys.exit(f"run {run} (seed {seed}, killed after {delay:.3f} s): the composition is not whole: {e}")
            if found not in (current, new):
                sys.exit(f"run {run}: composition {found!r}, expected {current!r} or {new!r}")
            leftovers = [n for n in os.listdir(directory) if n.startswith(".saved_composition.tmp-")]
            if len(leftovers) > 1:
                sys.exit(f"run {run}: {len(leftovers)} temporary files: a run did not clear a killed run's leftovers")
            outcomes["new" if found == new else "previous"] += 1
            current = found

        # The next share removes what the killed runs left: nothing hidden from before it stays.
        last = time.time()
        time.sleep(0.05)  # file times are coarser than the clock on some file systems
        subprocess.run(command("b" if current == "a" else "a"), check=True, stdout=subprocess.DEVNULL)
        stale = []
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if name.startswith(".") and os.lstat(path).st_mtime < last:
                    stale.append(os.path.relpath(path, root))
        if stale:
            sys.exit(f"after the next share, {len(stale)} hidden files of killed runs remain: {sorted(stale)[:5]}")

        print(f"sharewell-kill-loop: {args.runs} runs killed (seed {seed}, a whole run takes {whole:.2f} s): "
              f"{outcomes['previous']} left the previous composition, {outcomes['new']} the new one; "
              "every file was whole, and the next share left no hidden file of theirs")


if __name__ == "__main__":
    main()
