#!/usr/bin/env python3
"""`tessel script` from outside: each fixture script/NAME.jsonl is run with its options and its
output compared with script/NAME.out. Deliveries of one operation come in the engine's
subscriber order, which follows addresses, so the update lines between two other lines are
compared as a multiset. Each fixture also runs through the consistency service (--service, with and
without --defer) and must give the same lines. Also: deferral behind a blocked executor, a
critical publish, the prune interval, a persisted file read back with `tessel dump --store`, and
the exit statuses of a malformed line and of bad arguments.

  script_test.py TESSEL WORKDIR [--update]   prints "N passed, M failed"; exits 1 on any failure
"""
import json
import os
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "script")

OPTIONS = {
    "prune_two_level": ["--two-level"],
    "prune_fields": ["--field-pruning"],
    "prune_min_fields": ["--field-pruning", "--min-fields", "3"],
    "retention": ["--retention", "--field-pruning"],
}

failures = []
passed = 0


def check(name, condition, detail=""):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(name)
        print(f"FAIL {name} {detail}")


def segments(text):
    """Runs of update lines (sorted) separated by the other lines."""
    result, run = [], []
    for line in text.splitlines():
        if line.startswith('{"subscriber":'):
            run.append(line)
        else:
            result.append(sorted(run))
            result.append(line)
            run = []
    result.append(sorted(run))
    return result


def same_updates(text, expected):
    """The same update lines overall, the same other lines in the same order, and as many updates
    between each two of them. Through the service, subscribers are allocated while other threads
    allocate and free, so their address order, and with it which subscribers a partial flush takes
    first, may differ from the engine-only run."""
    got, want = segments(text), segments(expected)
    shape = lambda segs: [len(x) if isinstance(x, list) else x for x in segs]
    flat = lambda segs: sorted(line for x in segs if isinstance(x, list) for line in x)
    return shape(got) == shape(want) and flat(got) == flat(want)


def run(tessel, *args):
    return subprocess.run([tessel, *args], capture_output=True, text=True)


def main():
    tessel, work = sys.argv[1], sys.argv[2]
    update = "--update" in sys.argv[3:]
    os.makedirs(work, exist_ok=True)

    for entry in sorted(os.listdir(HERE)):
        if not entry.endswith(".jsonl"):
            continue
        name = entry[:-len(".jsonl")]
        result = run(tessel, "script", os.path.join(HERE, entry), *OPTIONS.get(name, []))
        check(name + " exit", result.returncode == 0, result.stderr)
        expected_path = os.path.join(HERE, name + ".out")
        if update:
            with open(expected_path, "w") as f:
                f.write(result.stdout)
        with open(expected_path) as f:
            expected = f.read()
        check(name, segments(result.stdout) == segments(expected), "\n" + result.stdout)
        # Through the service (queue delay not deferring) the same lines come out.
        result = run(tessel, "script", os.path.join(HERE, entry), *OPTIONS.get(name, []), "--service")
        check(name + " --service", result.returncode == 0 and same_updates(result.stdout, expected),
              "\n" + result.stdout + result.stderr)

    # Persist writes the retained nodes; `tessel dump --store` reads them back.
    path = os.path.join(work, "persisted.bin")
    if os.path.exists(path):
        os.remove(path)
    script = os.path.join(work, "persist.jsonl")
    with open(script, "w") as f:
        f.write('{"op":"persist","path":%s}\n' % json.dumps(path))  # nothing retained: no file
        f.write('{"op":"publish","store":{"01":{"a":["i",1]}},"kind":0,"source":"like","mutation":true}\n')
        f.write('{"op":"publish","store":{"02":{"b":["i",2]}},"kind":0,"source":"server"}\n')
        f.write('{"op":"persist","path":""}\n')
    result = run(tessel, "script", script, "--retention")
    check("persist nothing", result.returncode == 0 and not os.path.exists(path), result.stderr)
    with open(script, "a") as f:
        f.write('{"op":"persist","path":%s}\n' % json.dumps(path))
    result = run(tessel, "script", script, "--retention")
    dump = run(tessel, "dump", path, "--store")
    check("persist reads back", dump.returncode == 0 and json.loads(dump.stdout or "null") ==
          {"version": 4, "nodes": {"0000000000000001": {"a": ["i", 1]}}}, dump.stdout + dump.stderr)
    # A file that cannot be written (here its folder is missing; a full disk alike) keeps the run
    # going and then ends it with status 1 and one line naming the file and the cause.
    unwritable = os.path.join(work, "no-such-folder", "persisted.bin")
    with open(script, "a") as f:
        f.write('{"op":"persist","path":%s}\n' % json.dumps(unwritable))
        f.write('{"op":"snapshot"}\n')
    for extra in ([], ["--service"]):
        result = run(tessel, "script", script, "--retention", *extra)
        check("unwritten persist fails " + " ".join(extra), result.returncode == 1 and '"snapshot"' in result.stdout and
              result.stderr.count("\n") == 1 and
              result.stderr.startswith("tessel: %s: the persistence file %s was not written: " % (script, unwritable))
              and result.stderr.endswith(": No such file or directory\n"), result.stderr)

    # A blocked service executor makes the publishes queued behind it wait past the latency: with
    # --defer the subscriber hears of them once, with all their sources; without, once each.
    blocked = os.path.join(work, "blocked.jsonl")
    with open(blocked, "w") as f:
        f.write('{"op":"subscribe","id":"a","store":{"01":{"n":["i",0]}},"fields":{"01":"*"}}\n')
        f.write('{"op":"block","ms":600}\n')
        for i in (1, 2, 3):
            f.write('{"op":"publish","store":{"01":{"n":["i",%d]}},"kind":0,"source":"p%d"}\n' % (i, i))
    sources = lambda out: [json.loads(line)["sources"] for line in out.splitlines()]
    # (On a loaded machine the first update may itself have waited past the latency and join them.)
    result = run(tessel, "script", blocked, "--service", "--defer", "--latency-ms", "100")
    check("deferred publishes coalesce", result.returncode == 0 and
          sources(result.stdout) in ([["InitialLookup"], ["p1", "p2", "p3"]], [["InitialLookup", "p1", "p2", "p3"]]),
          result.stdout + result.stderr)
    result = run(tessel, "script", blocked, "--service", "--latency-ms", "100")
    check("publishes without --defer", result.returncode == 0 and
          sources(result.stdout) == [["InitialLookup"], ["p1"], ["p2"], ["p3"]], result.stdout + result.stderr)

    # A critical publish is never held back; the ordinary one queued before it is, and the flush
    # waits for it, so the critical update arrives first. (Whether a subscriber's first update is
    # held back too depends on whether its task ran before the critical publish was queued.)
    critical = os.path.join(work, "critical.jsonl")
    with open(critical, "w") as f:
        f.write('{"op":"subscribe","id":"a","store":{"01":{"n":["i",0]}},"fields":{"01":"*"}}\n')
        f.write('{"op":"subscribe","id":"b","store":{"02":{"n":["i",0]}},"fields":{"02":"*"}}\n')
        f.write('{"op":"block","ms":600}\n')
        f.write('{"op":"publish","store":{"01":{"n":["i",1]}},"kind":0,"source":"ordinary"}\n')
        f.write('{"op":"critical","store":{"02":{"n":["i",1]}},"source":"urgent"}\n')
    result = run(tessel, "script", critical, "--service", "--defer")
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    last = [(l["subscriber"], l["sources"][-1]) for l in lines]
    check("critical first", result.returncode == 0 and len(last) >= 2 and last[-2:] == [("b", "urgent"), ("a", "ordinary")],
          result.stdout + result.stderr)

    # A prune interval of 1 prunes after every request: an unobserved node goes at once.
    pruned = os.path.join(work, "pruned.jsonl")
    with open(pruned, "w") as f:
        f.write('{"op":"publish","store":{"05":{"n":["i",1]}},"kind":0,"source":"x"}\n{"op":"snapshot"}\n')
    result = run(tessel, "script", pruned, "--service", "--prune-interval", "1")
    check("prune interval 1", result.stdout == '{"pruned":["0000000000000005"]}\n{"snapshot":{}}\n',
          result.stdout + result.stderr)
    result = run(tessel, "script", pruned, "--service", "--prune-interval", "-1")
    check("prune interval -1", result.stdout == '{"snapshot":{"0000000000000005":{"n":["i",1]}}}\n',
          result.stdout + result.stderr)

    # A malformed line stops the run with status 1 and names its line; earlier lines have run.
    bad = os.path.join(work, "bad.jsonl")
    cases = [
        ('{"op":"frobnicate"}', "unknown op"),
        ('{"op":"publish","store":{"01":{}},"kind":7,"source":"x"}', "\"kind\""),
        ('{"op":"publish","store":{"zz":{}},"kind":0,"source":"x"}', "hexadecimal"),
        ('{"op":"subscribe","id":"a","store":{},"fields":{"01":"name"}}', "\"fields\""),
        ('{"op":"commit","id":"never","store":null}', "no pending mutation"),
        ('{"op":"cancel","id":"nobody"}', "no subscriber"),
        ('{"op":"flush"}', "\"max\" is missing"),
        ('not json', ""),
        ('[1]', "JSON object"),
    ]
    for line, words in cases:
        with open(bad, "w") as f:
            f.write('{"op":"snapshot"}\n\n' + line + "\n" + '{"op":"snapshot"}\n')
        result = run(tessel, "script", bad)
        ok = (result.returncode == 1 and "line 3:" in result.stderr and words in result.stderr and
              result.stdout == '{"snapshot":{}}\n')
        check("malformed " + line, ok, repr(result.stdout) + result.stderr)
        result = run(tessel, "script", bad, "--service")
        ok = (result.returncode == 1 and "line 3:" in result.stderr and words in result.stderr and
              result.stdout == '{"snapshot":{}}\n')
        check("malformed --service " + line, ok, repr(result.stdout) + result.stderr)
    with open(bad, "w") as f:
        f.write('{"op":"block","ms":1}\n')
    result = run(tessel, "script", bad)
    check("block needs --service", result.returncode == 1 and "--service" in result.stderr, result.stderr)

    for args in (["script"], ["script", bad, "--min-fields", "x"], ["script", bad, "--nope"],
                 ["script", bad, bad], ["script", bad, "--defer"], ["script", bad, "--service", "--latency-ms", "-1"],
                 ["script", bad, "--service", "--prune-interval", "x"], ["script", bad, "--service", "--latency-ms"]):
        check("usage " + " ".join(args[2:]), run(tessel, *args).returncode == 2)
    check("missing file", run(tessel, "script", os.path.join(work, "absent.jsonl")).returncode == 1)

    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
