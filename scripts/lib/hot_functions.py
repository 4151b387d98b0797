"""The two parts of Pushmend's hot-function list (scripts/pushmend-hot-functions.sh), chosen from
callgrind profiles by what calls what, never by how long a run lasted.

A function goes to the image road's part when the image road calls it and nothing else does: in
the image push's call graph it is reached from the image road's entry (and from what the road
hands to other threads and queues: the lambdas and other local entities of its functions), and
from the roots of the run (the program's start, static initialisers, each thread's start) only
through the road; and no plain push runs it. Every other function of the profiles goes to the
first part. So a function a plain push runs only when a timer happens to fire before the process
ends (a debouncer's cancel, a timer source's destructor) is in the first part whichever way the
timer went: the image push reaches it outside the road.

    sys.path.insert(0, "scripts/lib")
    from hot_functions import read_profile, split
"""
import re
import subprocess


def read_profile(path):
    """The functions a callgrind profile saw run and its calls: (names, {caller: {callees}})."""
    names, calls, running = {}, {}, None
    seen = set()
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, number, name = m.groups()
        if name:
            names[number] = name
        seen.add(number)
        if kind == "fn":
            running = number
        elif running is not None:
            calls.setdefault(names[running], set()).add(number)
    return ({names[n] for n in seen if n in names},
            {caller: {names[n] for n in callees if n in names} for caller, callees in calls.items()})


def _reached(starts, calls, blocked=frozenset()):
    reached = {s for s in starts if s not in blocked}
    todo = list(reached)
    while todo:
        for callee in calls.get(todo.pop(), ()):
            if callee not in reached and callee not in blocked:
                reached.add(callee)
                todo.append(callee)
    return reached


def _demangled(names):
    """Each name as c++filt writes it (a name that is no C++ symbol as it is)."""
    names = sorted(names)
    text = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                          check=True).stdout
    return dict(zip(names, text.split("\n")))


def split(plain_profiles, image_profile, entry):
    """(first part, image road) from the plain pushes' profiles and the image push's, each a
    read_profile result; `entry` matches the name of the image road's entry function."""
    plain = set().union(*(functions for functions, _ in plain_profiles))
    functions, calls = image_profile
    # A thread's start is no call from the thread that made it: each thread is a root of its own.
    calls = {caller: callees - {"start_thread"} for caller, callees in calls.items()}
    called = set().union(*calls.values()) if calls else set()
    roots = functions - called
    entries = {f for f in functions if re.search(entry, f)}
    if not entries:
        raise ValueError("the image road's entry (%s) did not run" % entry)
    # A local entity (a lambda, a local class, and the std::function or thread code made for it)
    # names the function that holds it: "f(int)::{lambda()#1}".
    readable = _demangled(functions)
    while True:
        road = _reached(entries, calls)
        road_only = road - _reached(roots, calls, entries)
        marks = {readable[f] + "::" for f in road_only if f.startswith("_Z")}
        handed_on = {f for f in functions - entries if any(mark in readable[f] for mark in marks)}
        if not handed_on:
            break
        entries |= handed_on
    image = road_only - plain
    return (plain | functions) - image, image


if __name__ == "__main__":
    import kvscript
    kvscript.imported_only()
