#!/usr/bin/env python3
"""The choice of part in Pushmend's hot-function list (scripts/lib/hot_functions.py) on small
callgrind profiles: a function goes to the image road's part when the image push reaches it only
through the road (its entry, the lambdas its functions hand to queues, the threads it starts) and
no plain push runs it; one the image push also reaches outside the road stays in the first part,
whether or not the plain pushes happened to run it (a debouncer's cancel that runs only when a
timer fires before the process ends); what a run reaches only through a timer firing, a block
handed to a queue to run after a delay or a background task's block is in neither part, so a run
whose timers fired gives the same parts; the invokers of the blocks a function hands a queue to run
after a delay (whose runs the profiles leave out) are found from the program's code and symbols.

    hot_functions_test.py SCRIPTS_DIR    prints "N passed, M failed"
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.abspath(sys.argv[1]), "lib"))
from hot_functions import delayed_block_invokers, read_profile, split  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

ENTRY = r"^_Z\d+attachImageAndComplete"
# The plain push: the start, the push's processing, an analytics flush whose debouncer did not
# have to cancel a timer this time.
PLAIN = [("(below main)", "main"), ("main", "_Z7processv"), ("_Z7processv", "_Z9analyticsv"),
         ("_Z9analyticsv", "_Z8debouncev"), ("_Z7processv", "_Z6appendv"), ("_Z7processv", "_Z14logAndCompletev"),
         ("main", "_Z5drainv")]
# The image push: the same road and the debouncer's cancel this time; the image road from its entry,
# a lambda of download() run by the queue's drain, a thread Engine's constructor starts (its own
# root), a C callback of a library on that thread, and what the road shares with the rest.
IMAGE = PLAIN + [("_Z8debouncev", "_Z6cancelv"), ("_Z6cancelv", "_ZN11TimerSourceD2Ev"),
                 ("_Z7processv", "_Z22attachImageAndCompletev"), ("_Z22attachImageAndCompletev", "_Z8downloadv"),
                 ("_Z8downloadv", "_Z6appendv"), ("_Z8downloadv", "_ZN6EngineC2Ev"),
                 ("_ZN6EngineC2Ev", "pthread_create"), ("pthread_create", "clone"), ("clone", "start_thread"),
                 ("start_thread", "_ZZN6EngineC4EvENKUlvE_clEv"), ("_ZZN6EngineC4EvENKUlvE_clEv", "_ZN6Engine3runEv"),
                 ("_ZN6Engine3runEv", "curl_perform"), ("curl_perform", "_Z6onBodyv"),
                 ("_Z5drainv", "_ZZ8downloadvENKUlvE_clEv"), ("_ZZ8downloadvENKUlvE_clEv", "_Z14logAndCompletev"),
                 ("_ZZ8downloadvENKUlvE_clEv", "_Z6decodev"), ("_Z5drainv", "_Z5otherv")]
ROAD = {"_Z22attachImageAndCompletev", "_Z8downloadv", "_ZN6EngineC2Ev", "pthread_create", "clone",
        "_ZZN6EngineC4EvENKUlvE_clEv", "_ZN6Engine3runEv", "curl_perform", "_Z6onBodyv", "_ZZ8downloadvENKUlvE_clEv",
        "_Z6decodev"}


def profile(folder, name, calls):
    """A callgrind profile of `calls` (caller, callee), names compressed as callgrind writes them."""
    numbers, lines = {}, ["events: Ir"]

    def ref(kind, name):
        if name in numbers:
            return f"{kind}=({numbers[name]})"
        numbers[name] = len(numbers) + 1
        return f"{kind}=({numbers[name]}) {name}"

    for caller, callee in calls:
        lines += [ref("fn", caller), "0 1", ref("cfn", callee), "calls=1 0", "0 1"]
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return read_profile(path)


with tempfile.TemporaryDirectory() as folder:
    plain, image = profile(folder, "plain.cg", PLAIN), profile(folder, "image.cg", IMAGE)
    check("read_profile", plain[0] == {n for call in PLAIN for n in call} and "_Z6cancelv" in image[1]["_Z8debouncev"],
          f"{sorted(plain[0])}")
    first, road = split([plain], image, ENTRY)
    check("the image road's part", road == ROAD, f"extra {sorted(road - ROAD)}, missing {sorted(ROAD - road)}")
    check("the first part", first == {n for call in IMAGE for n in call} - ROAD, f"{sorted(first)}")
    # The plain pushes ran the debouncer's cancel this time: the same two parts.
    again = profile(folder, "again.cg", PLAIN + [("_Z8debouncev", "_Z6cancelv"), ("_Z6cancelv", "_ZN11TimerSourceD2Ev")])
    check("the same parts whether a plain push's timer fired", split([plain, again], image, ENTRY) == (first, road),
          f"{split([plain, again], image, ENTRY)[1] ^ road}")
    # A plain push on a busy machine: its timer fired (the timer thread's fireDue ran a callback)
    # and a background task's wait ended; what only those reached is in neither part, what they
    # share with the push (append) stays.
    fire_due = "_ZN8platform8dispatch6detail12TimerService7fireDueEm"
    activity = "_ZZN8platform23performExpiringActivityEvENKUlvE_clEv"
    late = ["_Z10flushTimerv", "_Z9onlyTimerv", fire_due, activity, "_Z9beginWaitv", "_Z8wokenUpv"]
    busy = profile(folder, "busy.cg", PLAIN + [
        ("_ZN12TimerService10threadMainEv", fire_due), (fire_due, "_Z10flushTimerv"), ("_Z10flushTimerv", "_Z6appendv"),
        ("_Z10flushTimerv", "_Z9onlyTimerv"), ("_Z5drainv", activity), (activity, "_Z9beginWaitv"),
        ("_Z9beginWaitv", "_Z8wokenUpv")])
    parts = split([busy], image, ENTRY)
    check("what only a timer or a background task reached is in neither part",
          not set(late) & (parts[0] | parts[1]) and "_ZN12TimerService10threadMainEv" in parts[0], f"{sorted(parts[0])}")
    check("the same parts whether the timers fired", split([plain, busy], image, ENTRY) == (first | {"_ZN12TimerService10threadMainEv"}, road),
          f"{split([plain, busy], image, ENTRY)[0] ^ first}")
    # A plain push on a slower machine: a job waited behind busy pool threads, so the pool armed a
    # real-time check, which fired and started a thread (growLocked and startThread the push runs
    # anyway): what only the check and the growth reached is in neither part.
    submit = "_ZN8platform8dispatch12_GLOBAL__N_110ThreadPool9submitJobESt8functionIFvvEE"
    check_at = "_ZN8platform8dispatch6detail12TimerService15checkAtRealTimeEmSt8functionIFvvEE"
    starvation = "_ZN8platform8dispatch12_GLOBAL__N_110ThreadPool15starvationCheckEv"
    callback = "_ZZN8platform8dispatch12_GLOBAL__N_110ThreadPool3actENS1_4GrowEENKUlvE_clEv"
    grow, start = "_ZN8platform8dispatch12_GLOBAL__N_110ThreadPool10growLockedEv", "_ZN8platform8dispatch12_GLOBAL__N_110ThreadPool11startThreadEv"
    pool = [("_Z7processv", submit), (submit, grow), (submit, start)]
    slow = profile(folder, "slow.cg", PLAIN + pool + [
        (submit, check_at), (check_at, "_Z9armCheckv"), ("_ZN12TimerService10threadMainEv", callback),
        (callback, starvation), (starvation, grow), (starvation, start), (starvation, "_Z11onlyGrowthv")])
    fast = profile(folder, "fast.cg", PLAIN + pool)
    # The same, with the code made for the check's block: its std::function handler's manager run
    # by the push's thread as the check is armed (and copied, and dropped), its invoker by the timer
    # thread as it fires. Neither is in either part, so the list is the same on any machine.
    handler = ("_ZNSt17_Function_handlerIFvvEZN8platform8dispatch12_GLOBAL__N_110ThreadPool3actENS2_4GrowEEUlvE_E%s")
    manager = handler % "10_M_managerERSt9_Any_dataRKS6_St18_Manager_operation"
    invoker = handler % "9_M_invokeERKSt9_Any_data"
    wrapped = profile(folder, "wrapped.cg", PLAIN + pool + [
        (submit, check_at), (submit, manager), (check_at, manager), ("_ZN12TimerService10threadMainEv", invoker),
        (invoker, callback), (callback, starvation), (starvation, grow), (starvation, "_Z11onlyGrowthv")])
    parts = split([wrapped], image, ENTRY)
    check("the handler of the pool's check is in neither part, wherever it runs",
          not {manager, invoker, callback, starvation, "_Z11onlyGrowthv"} & (parts[0] | parts[1])
          and parts[0] - {"_ZN12TimerService10threadMainEv"} == split([fast], image, ENTRY)[0],
          f"{sorted(parts[0] ^ split([fast], image, ENTRY)[0])}")
    parts = split([slow], image, ENTRY)
    check("what only the pool's growth by time reached is in neither part",
          not {check_at, "_Z9armCheckv", callback, starvation, "_Z11onlyGrowthv"} & (parts[0] | parts[1])
          and {submit, grow, start} <= parts[0], f"{sorted(parts[0])}")
    check("the same parts on a slower machine", split([slow], image, ENTRY)[0] - {"_ZN12TimerService10threadMainEv"}
          == split([fast], image, ENTRY)[0], f"{split([slow], image, ENTRY)[0] ^ split([fast], image, ENTRY)[0]}")
    # A run on a loaded machine: the last reference to a queue went before the process ended, so
    # its destructors ran (and what it still held); on an idle one the process ended first. Neither
    # is in either part, what the run reaches anyway (append) stays.
    dispose = "_ZNSt15_Sp_counted_ptrIPN8platform8dispatch5QueueELN9__gnu_cxx12_Lock_policyE2EE10_M_disposeEv"
    queue_end, state_end = "_ZN8platform8dispatch5QueueD2Ev", "_ZN8platform8dispatch5Queue5StateD2Ev"
    ended = profile(folder, "ended.cg", PLAIN + [
        ("_Z7processv", "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_releaseEv"),
        ("_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_releaseEv", dispose), (dispose, queue_end),
        (queue_end, state_end), (state_end, "_Z10heldBlockv"), (state_end, "_Z6appendv")])
    parts = split([ended], image, ENTRY)
    check("a queue's end and what only it reached are in neither part",
          not {dispose, queue_end, state_end, "_Z10heldBlockv"} & (parts[0] | parts[1]) and "_Z6appendv" in parts[0]
          and parts[0] - {"_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_releaseEv"} == first - ROAD,
          f"{sorted(parts[0] ^ first)}")
    # A plain push whose function armed a delayed block (Queue::after): on a busy machine the timer
    # fired before the end and a pool thread ran the block; what only the block reached is in
    # neither part, and the parts are those of a run whose block never ran.
    after = "_ZN8platform8dispatch5Queue5afterEmSt8functionIFvvEE"
    block = "_ZZ5prunevENKUlvE_clEv"
    armed = [("_Z7processv", "_Z5prunev"), ("_Z5prunev", after), ("start_thread", "_Z8poolMainv")]
    delayed = profile(folder, "delayed.cg", PLAIN + armed + [
        ("_Z8poolMainv", block), (block, "_Z11onlyDelayedv"), (block, "_Z6appendv")])
    parts = split([delayed], image, ENTRY)
    check("what only a delayed block reached is in neither part",
          not {block, "_Z11onlyDelayedv"} & (parts[0] | parts[1]) and {"_Z5prunev", after, "_Z6appendv"} <= parts[0],
          f"{sorted(parts[0])}")
    check("the same parts whether a delayed block ran", parts == split([profile(folder, "undelayed.cg", PLAIN + armed)],
                                                                       image, ENTRY), f"{sorted(parts[0])}")
    # A function the road calls that a plain push runs elsewhere (here: only in the plain profile's
    # graph) is in the first part.
    shared = profile(folder, "shared.cg", PLAIN + [("_Z7processv", "_Z6decodev")])
    check("a function a plain push runs is never the road's", "_Z6decodev" in split([shared], image, ENTRY)[0])
    try:
        split([plain], plain, ENTRY)
        check("an image profile without the road's entry", False, "no error")
    except ValueError as error:
        check("an image profile without the road's entry", "did not run" in str(error), str(error))

# The blocks run after a delay: the void() lambdas of the functions whose code calls or jumps to
# Queue::after or afterDeadline (a compiler's copy of such a function counts as it), not a jump to
# a function's own cold part, another overload's lambdas, a block's own lambdas, other signatures,
# a handler's manager, a cold copy, nor the lambdas of a function that calls something else.
after = "_ZN8platform8dispatch5Queue5afterEmSt8functionIFvvEE"
deadline = "_ZN8platform8dispatch5Queue13afterDeadlineEmSt8functionIFvvEE"
code = [
    "0000000000001000 <_ZN3Foo5flushEv>:", "    1000:\tcall   1200 <%s>" % after,
    "0000000000001100 <_ZN3Foo4syncEv>:", "    1100:\tcall   1400 <_ZN3Foo5otherEv>",
    "    1108:\tjmp    1f00 <%s.cold>" % after,
    "0000000000001200 <%s>:" % after, "    1210:\tjmp    1300 <%s+0x40>" % deadline,
    "0000000000001500 <_ZN3Bar4tickEv.constprop.0>:", "    1500:\tjmp    1300 <%s>" % deadline]
handler = "_ZNSt17_Function_handlerIF%sZ%sEUl%sE_E9_M_invokeERKSt9_Any_data"
flush_block, tick_block = handler % ("vvE", "N3Foo5flushEv", "v"), handler % ("vvE", "N3Bar4tickEv", "v")
symbols = [flush_block, tick_block, flush_block + ".cold", handler % ("vvE", "N3Foo5flushEi", "v"),
           handler % ("vvE", "N3Foo4syncEv", "v"), handler % ("vmE", "N3Foo5flushEv", "m") + "Om",
           handler % ("vvE", "ZN3Foo5flushEvENKUlvE_clEv", "v"),
           "_ZNSt17_Function_handlerIFvvEZN3Foo5flushEvEUlvE_E10_M_managerERSt9_Any_dataRKS3_St18_Manager_operation",
           after, deadline]
found = delayed_block_invokers(code, symbols)
check("the invokers of the blocks run after a delay", sorted(found) == sorted([flush_block, tick_block]), f"{found}")
check("no invokers when nothing arms a delay", delayed_block_invokers(code[2:5], symbols) == [])

finish()
