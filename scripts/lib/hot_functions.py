"""The two parts of Pushmend's hot-function list (scripts/pushmend-hot-functions.sh), chosen from
callgrind profiles by what calls what, never by how long a run lasted.

What a run reaches only through its timers and background tasks (the timer thread's callbacks of
due timers, an expiring activity's blocks on a pool thread, and what those hand to other threads
and queues) is in neither part, whichever way the run went: whether a debouncer's timer fires or
an activity's wait ends before the process does depends on the machine's load, and a list made on
a busy machine would otherwise hold some forty functions more. A block handed to a queue to run
after a delay (Queue::after) is the timer's too: the blocks of a function that arms one are taken
as such, whichever thread runs them, and their runs are not even collected in the profiles
(delayed_block_invokers): such a block may run again what a push runs anyway, on other data (an
analytics flush retried after its failed upload finds more events, reads them from their folder
and uploads twice), and a call graph cannot tell those functions from the push's own. So is what
only the thread pool's
growth reaches: the real-time check it arms when a job waits behind busy threads, and what that
check runs when it fires (a thread started for a job that waited its grace), which a slower
machine meets and a faster one does not; and what only a dispatch queue's destruction reaches,
which comes before the process's end or not by the order its threads ran in.

A function goes to the image road's part when the image road calls it and nothing else does: in
the image push's call graph it is reached from the image road's entry (and from what the road
hands to other threads and queues: the lambdas and other local entities of its functions), and
from the roots of the run (the program's start, static initialisers, each thread's start) only
through the road; and no plain push runs it. Every other function of the profiles goes to the
first part.

    sys.path.insert(0, "scripts/lib")
    from hot_functions import delayed_block_invokers, read_profile, split
"""
import re
import subprocess

# Where a run's timers and background tasks begin (demangled names): the timer thread's function
# that runs the callbacks of due timers, the blocks an expiring activity (a background task) runs
# on a pool thread, and the thread pool's growth by time (the real-time check it arms for a job
# waiting behind busy threads, its callback and the starvation check it runs). What a run reaches
# only through them is left out of both parts. The blocks are matched wherever their names stand,
# so the code made for them is theirs too: the std::function handler that holds a block (its
# _M_invoke run when the timer fires, its _M_manager run when the check is armed, copied or
# dropped) names it inside its template arguments. Whether the pool arms its check at all depends
# on how busy the machine's processors are, so a list made on one machine and on another, idle or
# loaded, would otherwise differ by those handlers.
TIMERS_AND_BACKGROUND_TASKS = re.compile(
    r"^platform::dispatch::detail::TimerService::(fireDue|checkAtRealTime)\(|"
    r"platform::dispatch::\(anonymous namespace\)::ThreadPool::(starvationCheck\(|act\(.*\)::\{lambda)|"
    r"platform::(\(anonymous namespace\)::runNamed|performExpiringActivity|expireActivities)\(.*\)::\{lambda")
# A dispatch queue's end: whether the last reference to a queue (a URL session's delegate queue,
# dropped as its last task completes on another thread) goes before the process ends depends on
# the order the threads ran in, so an idle machine's run may never destroy it and a loaded one's
# does. Its destructors, and what only they reach, are in neither part.
QUEUE_ENDS = re.compile(r"^platform::dispatch::Queue::(State::~State|~Queue)\(|"
                        r"^std::_Sp_counted_ptr<platform::dispatch::Queue\*, ")
# A block handed to a queue to run after a delay runs when its timer fires, on a pool thread: the
# blocks (the lambdas and other local entities) of a function that arms such a timer are taken as
# the timer's, whatever queue runs them.
TIMER_ARMING = re.compile(r"^platform::dispatch::Queue::after(Deadline)?\(")


# A call or a jump to Queue::after or afterDeadline in a line of objdump's disassembly.
_ARMING_CALL = re.compile(r"\s(?:call|jmp)\s+[0-9a-f]+ <(_ZN8platform8dispatch5Queue(?:5after|13afterDeadline)E[^>+.]*)>$")
_FUNCTION_START = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
_CLONE_SUFFIX = re.compile(r"(\.(constprop|isra|part|cold|localalias|resolver|lto_priv|clone|llvm)(\.[0-9]+)?)+$")


def delayed_block_invokers(disassembly, symbols):
    """The functions whose runs a profile leaves out, each whole with all it calls (callgrind's
    --toggle-collect): the std::function invokers of the blocks (void() lambdas) of the functions
    that call Queue::after or afterDeadline, found in the program's code (`disassembly`, objdump -d
    lines) and among its symbols (`symbols`, mangled names). Such a block runs when its timer fires,
    on whatever thread drains its queue, and may run again code a push runs anyway (an analytics
    flush), where other data takes other branches; which functions a call graph links to the
    block's callees cannot tell that apart, so the block's run is not collected at all."""
    arming, function = set(), None
    for line in disassembly:
        line = line.rstrip("\n")
        start = _FUNCTION_START.match(line)
        if start:
            function = _CLONE_SUFFIX.sub("", start.group(1))
        elif function and _ARMING_CALL.search(line):
            arming.add(function)
    if not arming:
        return []
    candidates = sorted(s for s in symbols if s.startswith("_ZNSt17_Function_handlerIFvvE") and "E9_M_invoke" in s
                        and not _CLONE_SUFFIX.search(s))
    readable = _demangled(arming | set(candidates))
    marks = tuple("std::_Function_handler<void (), " + readable[f] + "::" for f in arming if f.startswith("_Z"))
    # A block's own lambdas are not among them: one the block ran in its course would turn the
    # collection on again (a toggle), and one it handed on is the timer's by what arms it (split).
    return [s for s in candidates if any(readable[s].startswith(mark) and
                                         "::" not in readable[s][len(mark):].split(">::_M_invoke(")[0] for mark in marks)]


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


def _only_through(functions, calls, entries, readable):
    """What the run reached only through `entries` (functions of it): what they call, and what
    the local entities of those functions call in turn (a lambda, a local class, and the
    std::function or thread code made for it name the function that holds them, "f(int)::{lambda()#1}":
    what a function hands to other threads and queues), unless the run's roots (the program's
    start, static initialisers, each thread's start) reach it some other way."""
    called = set().union(*calls.values()) if calls else set()
    roots = functions - called
    entries = set(entries)
    while True:
        through = _reached(entries, calls) - _reached(roots, calls, entries)
        marks = {readable[f] + "::" for f in through if f.startswith("_Z")}
        handed_on = {f for f in functions - entries if any(mark in readable[f] for mark in marks)}
        if not handed_on:
            return through
        entries |= handed_on


def split(plain_profiles, image_profile, entry):
    """(first part, image road) from the plain pushes' profiles and the image push's, each a
    read_profile result; `entry` matches the name of the image road's entry function."""
    kept = []
    for functions, calls in plain_profiles + [image_profile]:
        # A thread's start is no call from the thread that made it: each thread is a root of its own.
        calls = {caller: callees - {"start_thread"} for caller, callees in calls.items()}
        readable = _demangled(functions)
        late = {f for f in functions if TIMERS_AND_BACKGROUND_TASKS.search(readable[f]) or QUEUE_ENDS.search(readable[f])}
        arming = {caller for caller, callees in calls.items()
                  if any(TIMER_ARMING.search(readable.get(callee, "")) for callee in callees)}
        marks = {re.sub(r" \[clone [^]]*\]$", "", readable[f]) + "::" for f in arming if f.startswith("_Z")}
        late |= {f for f in functions if any(mark in readable[f] for mark in marks)}
        kept.append((functions - _only_through(functions, calls, late, readable), calls, readable))
    plain = set().union(*(functions for functions, _, _ in kept[:-1]))
    functions, calls, readable = kept[-1]
    entries = {f for f in functions if re.search(entry, f)}
    if not entries:
        raise ValueError("the image road's entry (%s) did not run" % entry)
    image = (_only_through(functions, calls, entries, readable) & functions) - plain
    return (plain | functions) - image, image


if __name__ == "__main__":
    import kvscript
    kvscript.imported_only()
