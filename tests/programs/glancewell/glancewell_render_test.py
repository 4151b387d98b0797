#!/usr/bin/env python3
"""Glancewell's render command: every presentation drawn as a PNG (read back with zlib and struct),
its size by device profile, what a person sees in each state, the printed texts and widget URL,
the reported text boxes (every script has its glyphs, overlong texts stay in their places) and the
exit statuses. The temporary files of killed runs: glancewell_killed_runs_test.py.

    glancewell_render_test.py <path of glancewell> <samples folder>
"""
import atexit
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_reader import read_png  # noqa: E402

GLANCEWELL, SAMPLES = sys.argv[1], sys.argv[2]
PRESENTATIONS = ["lock-screen", "island-expanded", "island-compact-leading", "island-compact-trailing", "island-minimal"]
failures = []
# Every render writes into a folder of its own inside this one, removed at exit however the run ends.
WORK = tempfile.mkdtemp(prefix="glancewell-render-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def activity(post_type, status, background=0, opacity=1.0, text=None):
    state = {"status": status}
    if text is not None:
        state["customText"] = text
    return {"attributes": {"postType": post_type, "postId": "p", "creationDate": 786000000,
                           "gradientStyle": {"corvane": {}}, "backgroundStyle": background,
                           "backgroundOpacity": opacity},
            "contentState": state}


def render(document, *args, env=None):
    out = tempfile.mkdtemp(dir=WORK)
    done = subprocess.run([GLANCEWELL, "render", "-", "--out", out, *args], input=json.dumps(document),
                          capture_output=True, text=True, timeout=60, env=env)
    report = json.loads(done.stdout) if done.returncode == 0 else None
    images = {}
    if report:
        for view in report["views"]:
            images[view["presentation"]] = read_png(view["file"])
    return done.returncode, report, images, done.stderr, out


def pixels(image, box=None):
    """The pixels of `image` (in the box x0, y0, x1, y1 of pixels, when given)."""
    width, height, rows = image
    x0, y0, x1, y1 = box or (0, 0, width, height)
    return [rows[y][x] for y in range(max(0, y0), min(height, y1)) for x in range(max(0, x0), min(width, x1))]


def is_red(p):
    return p[3] > 200 and p[0] > 200 and p[1] < 110 and p[2] < 110


def is_green(p):
    return p[3] > 200 and p[1] > 150 and p[0] < 120 and p[2] < 140


def is_button_grey(p, light=True):
    want = (209, 209, 214) if light else (58, 58, 60)
    return p[3] == 255 and all(abs(a - b) <= 2 for a, b in zip(p, want))


# Every sample: five PNGs of the table's sizes, 8-bit, with content to look at.
for path in sorted(glob.glob(os.path.join(SAMPLES, "*.json"))):
    with open(path) as f:
        document = json.load(f)
    code, report, images, err, _ = render(document)
    name = os.path.basename(path)
    check(code == 0 and report is not None, f"{name}: exit {code} {err!r}")
    if not report:
        continue
    check([v["presentation"] for v in report["views"]] == PRESENTATIONS, f"{name}: presentations")
    for view in report["views"]:
        width, height, rows = images[view["presentation"]]
        pw, ph = view["points"]
        check([width, height] == view["pixels"], f"{name} {view['presentation']}: PNG {width}x{height} vs {view['pixels']}")
        check(abs(width - pw * 3) <= 1 and abs(height - ph * 3) <= 1, f"{name} {view['presentation']}: {width}x{height}")
        colours = {p for row in rows[::4] for p in row[::4]}
        check(len(colours) > 8, f"{name} {view['presentation']}: only {len(colours)} colours")
    sizes = {v["presentation"]: v["points"] for v in report["views"]}
    check(sizes["lock-screen"][0] == 360 and 84 <= sizes["lock-screen"][1] <= 160, f"{name}: lock screen {sizes}")
    check(sizes["island-expanded"][0] == 371 and 84 <= sizes["island-expanded"][1] <= 160, f"{name}: island {sizes}")
    check(sizes["island-compact-leading"] == [52.33, 36.67] and sizes["island-compact-trailing"] == [52.33, 36.67]
          and sizes["island-minimal"] == [36.67, 36.67], f"{name}: compact {sizes}")

# The larger device and another scale.
code, report, images, _, _ = render(activity(1, {"completed": {}}), "--device", "iphone-6.7", "--scale", "2")
sizes = {v["presentation"]: (v["points"], v["pixels"]) for v in report["views"]}
check(sizes["lock-screen"][0][0] == 392 and sizes["lock-screen"][1][0] == 784, f"6.7 lock screen {sizes}")
check(sizes["island-expanded"][0][0] == 408, f"6.7 island {sizes}")
check(sizes["island-compact-trailing"][1] == [125, 73] and sizes["island-minimal"][1] == [73, 73], f"6.7 compact {sizes}")

# States a person must see: green check and red cross on the trailing side, the ring while
# uploading (the corvane gradient's colours), the texts.
for status, test, what in [({"completed": {}}, is_green, "green"), ({"completedWithMediaId": {"_0": "5"}}, is_green, "green"),
                           ({"failed": {}}, is_red, "red")]:
    code, report, images, _, _ = render(activity(1, status))
    for presentation in ["lock-screen", "island-expanded", "island-compact-trailing", "island-minimal"]:
        found = sum(1 for p in pixels(images[presentation]) if test(p))
        check(found > 50, f"{status} {presentation}: {found} {what} pixels")
    check(not any(is_red(p) for p in pixels(images["island-compact-trailing"])) or what == "red", f"{status}: red")

code, report, images, _, _ = render(activity(0, {"uploading": {"progress": 0.42}}))
ring = [p for p in pixels(images["island-compact-trailing"]) if p[3] > 200 and max(p[:3]) - min(p[:3]) > 120]
check(len(ring) > 50, f"uploading: {len(ring)} ring pixels")
check(report["statusText"] == "Your video is uploading..." and report["buttonLabel"] == "Resume", f"uploading: {report}")

# Paused lmrFeedPost: on the lock screen the grey button and the red badge, no trailing icon; the
# island still shows the error icon.
code, report, images, _, _ = render(activity(3, {"pausedOnBackground": {}}))
lock = images["lock-screen"]
width, height, _ = lock
check(sum(1 for p in pixels(lock) if is_button_grey(p)) > 1000, "paused: grey button")
check(sum(1 for p in pixels(lock, (0, 0, 80 * 3, 70 * 3)) if is_red(p)) > 30, "paused: red badge by the thumbnail")
check(not any(is_red(p) for p in pixels(lock, (width - 80 * 3, 0, width, 70 * 3))), "paused: a trailing icon on the lock screen")
check(sum(1 for p in pixels(images["island-compact-trailing"]) if is_red(p)) > 50, "paused: island error icon")
check(sum(1 for p in pixels(images["island-expanded"], (images["island-expanded"][0] - 80 * 3, 0, 10 ** 6, 10 ** 6))
          if is_red(p)) > 50, "paused: expanded island error icon")
check(report["buttonLabel"].startswith("Open ") and report["statusText"].startswith("Reopen "), f"paused: {report}")
code, report, _, _, _ = render(activity(1, {"pausedOnBackground": {}}), "--presentation", "lock-screen")
check(report["buttonLabel"] == "Resume" and report["statusText"].startswith("Your story hasn't finished uploading on "),
      f"paused story: {report}")

# Custom text as sent, untranslated and not read as a template.
custom = "{KVTParam|post_type} 100% %@ ¡ya casi!"
code, report, _, _, _ = render(activity(4, {"failed": {}}, text=custom), "--presentation", "island-minimal")
check(report["statusText"] == custom, f"custom text: {report}")

# A custom text over the 16 KB bound (zero-width spaces, then a flag, a family joined by zero-width
# joiners and a decomposed "é") is cut between characters: the one the bound falls in is left out
# whole, in the status text and in every line drawn.
BOUND = 16 * 1024
tail = ["\U0001F1EB\U0001F1F7", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", "e\u0301"]
for inside, cut_in in [(0, 4), (1, 12), (2, 1)]:  # the bound falls `cut_in` bytes into tail[inside]
    before = BOUND - sum(len(t.encode()) for t in tail[:inside]) - cut_in
    filler = "a" * (before % 3) + "\u200B" * (before // 3)
    text = filler + "".join(tail) + " and more"
    code, report, _, _, _ = render(activity(4, {"uploading": {"progress": 0.5}}, text=text), "--presentation", "lock-screen")
    kept = filler + "".join(tail[:inside])
    check(code == 0 and report["statusText"] == kept + "\u2026",
          f"16 KB cut inside {tail[inside]!r}: {report and report['statusText'][-12:]!r}")
    drawn = [line for view in (report or {"views": []})["views"] for box in view["texts"] for line in box["lines"]
             if "\u200B" in line]
    check("".join(drawn) == kept + "\u2026", f"16 KB cut inside {tail[inside]!r}: lines {[d[-12:] for d in drawn]!r}")

# The platter: white in light, black in dark; 30 % opacity; the material otherwise.
for background, opacity, appearance, rgb, alpha in [(0, 1, "light", (255, 255, 255), 255), (0, 1, "dark", (0, 0, 0), 255),
                                                   (2, 0.3, "light", (255, 255, 255), 77), (2, 0.3, "dark", (0, 0, 0), 77),
                                                   (1, 0.3, "light", (255, 255, 255), 230), (1, 0.3, "dark", (28, 28, 28), 230)]:
    code, _, images, _, _ = render(activity(1, {"failed": {}}, background, opacity), "--presentation", "lock-screen",
                                   "--appearance", appearance)
    width, height, rows = images["lock-screen"]
    p = rows[height // 2][4 * 3]  # inside the platter, left of the content
    check(abs(p[3] - alpha) <= 3 and all(abs(a - b) <= 3 for a, b in zip(p[:3], rgb)),
          f"platter {background}/{opacity}/{appearance}: {p}")
    check(rows[0][0][3] == 0, f"platter {background}: the corner outside is not transparent")


# The minimal presentation shows the compact trailing view, each centred in its canvas.
def content_box(image):
    width, height, rows = image
    xs, ys = [], []
    for y in range(height):
        for x in range(width):
            p = rows[y][x]
            if p[3] > 0 and max(p[:3]) > 40:  # not the island's black
                xs.append(x)
                ys.append(y)
    return (min(xs) - width / 2, min(ys) - height / 2, max(xs) - width / 2, max(ys) - height / 2) if xs else None


for status in [{"failed": {}}, {"uploading": {"progress": 0.5}}, {"completed": {}}]:
    _, _, images, _, _ = render(activity(0, status))
    a, b = content_box(images["island-minimal"]), content_box(images["island-compact-trailing"])
    check(a is not None and b is not None and all(abs(x - y) <= 1 for x, y in zip(a, b)), f"minimal {status}: {a} {b}")

# Widget URL: shortVideos and lmrFeedPost with a media id only.
for post_type, status, url in [(0, {"completedWithMediaId": {"_0": "42"}}, "corvane://videos_home?media_id=42&source=upload_status_live_activity"),
                               (3, {"completedWithMediaId": {"_0": "42"}}, "lumora://media?id=42"),
                               (1, {"completedWithMediaId": {"_0": "42"}}, None), (0, {"completed": {}}, None),
                               (0, {"uploading": {"progress": 0.9}}, None), (3, {"pausedOnBackground": {}}, None)]:
    code, report, _, _, _ = render(activity(post_type, status), "--presentation", "island-minimal")
    check(code == 0 and report["widgetURL"] == url, f"widget URL {post_type} {status}: {report and report['widgetURL']}")

# No widget below 16.1: exit 3 and nothing written.
env = dict(os.environ, KV_OS_VERSION="16.0")
target = os.path.join(tempfile.mkdtemp(dir=WORK), "out")
done = subprocess.run([GLANCEWELL, "render", "-", "--out", target], input=json.dumps(activity(0, {"completed": {}})),
                      capture_output=True, text=True, timeout=60, env=env)
check(done.returncode == 3 and done.stdout == "" and not os.path.exists(target), f"16.0: {done.returncode} {done.stderr!r}")
env["KV_OS_VERSION"] = "16.1"
# An output folder that cannot be made (a file stands in its path): one line naming it and the reason.
blocker = os.path.join(tempfile.mkdtemp(dir=WORK), "file")
open(blocker, "w").close()
target = os.path.join(blocker, "out")
done = subprocess.run([GLANCEWELL, "render", "-", "--out", target], input=json.dumps(activity(0, {"completed": {}})),
                      capture_output=True, text=True, timeout=60, env=env)
check(done.returncode == 1 and done.stderr == f"glancewell: cannot create {target}: Not a directory\n",
      f"unmakeable --out: {done.returncode} {done.stderr!r}")
code, report, _, _, _ = render(activity(0, {"completed": {}}), "--presentation", "island-minimal", env=env)
check(code == 0, "16.1 renders")

# Every script has a font: no text of any presentation draws a character without a glyph; the
# right-to-left texts are right-aligned.
SCRIPTS = [("Chinese", "你的视频正在上传，请稍候。", "left"), ("Japanese", "動画をアップロードしています。", "left"),
           ("Arabic", "يتم الآن تحميل الفيديو الخاص بك.", "right"), ("Hebrew", "הסרטון שלך מועלה כעת.", "right"),
           ("Hindi", "आपका वीडियो अपलोड हो रहा है।", "left"), ("Thai", "กำลังอัปโหลดวิดีโอของคุณ", "left"),
           ("emoji", "🎉👍🏽👩‍💻🇯🇵", "left")]
# (One render at a time: ctest runs other tests beside this one.)
script_runs = [(name, text, alignment, activity(1, {"uploading": {"progress": 0.42}}, text=text))
               for name, text, alignment in SCRIPTS]
script_runs.append(("Hebrew paused", SCRIPTS[3][1], "right", activity(1, {"pausedOnBackground": {}}, text=SCRIPTS[3][1])))
for name, text, alignment, state in script_runs:
    code, report, _, err, _ = render(state)
    check(code == 0, f"{name}: exit {code} {err!r}")
    for view in report["views"] if report else []:
        for t in view["texts"]:
            check(t["missing"] == 0, f"{name} {view['presentation']}: {t['missing']} missing in {t['text']!r}")
        status_texts = [t for t in view["texts"] if t["text"] == text]
        check(all(t["alignment"] == alignment for t in status_texts),
              f"{name} {view['presentation']}: {[t['alignment'] for t in status_texts]}")


def inside(box, width, height):
    x, y, w, h = box
    return x >= -1e-6 and y >= -1e-6 and x + w <= width + 1e-6 and y + h <= height + 1e-6


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


# Overlong texts: cut with an ellipsis at the view's line limit; every text box inside its
# presentation and clear of the thumbnail and the trailing square (the ring's own percentage
# belongs to the square); on the lock screen and the expanded island at least 6 points from the
# top and bottom edges, so the last line's descenders stay inside the platter.
words = ("uploading " * 200)[:2000]
letters = "".join(chr(ord("a") + i % 26) for i in range(20000))
long_runs = [(text, status) for text in [words, letters]
             for status in [{"uploading": {"progress": 0.42}}, {"pausedOnBackground": {}}]]
for text, status in long_runs:
    code, report, _, err, _ = render(activity(1, status, text=text))
    check(code == 0, f"{len(text)} {status}: exit {code} {err!r}")
    if not report:
        continue
    for view in report["views"]:
        width, height = view["points"]
        boxes = view["boxes"]
        for t in view["texts"]:
            what = f"{len(text)} {status} {view['presentation']} {t['text'][:20]!r}"
            check(inside(t["box"], width, height), f"{what}: {t['box']} outside {width}x{height}")
            if view["presentation"] in ("lock-screen", "island-expanded") and t["in"] is None:
                x, y, w, h = t["box"]
                check(y >= 6 and y + h <= height - 6, f"{what}: {t['box']} within 6 points of a {width}x{height} edge")
            if t["in"] is None:
                check(not any(overlap(t["box"], b) for b in boxes.values()), f"{what}: {t['box']} covers {boxes}")
            if t["text"] == text:
                check(t["truncated"] and len(t["lines"]) >= 2, f"{what}: {len(t['lines'])} lines, truncated {t['truncated']}")
        if view["presentation"] == "island-expanded":
            # The regions stay at the island's top margin.
            check(all(b[1] <= 12 + 4 + 1e-6 for b in boxes.values()), f"{len(text)} {status}: island boxes {boxes}")

# A Korean status of several words breaks at its spaces: every line drawn is whole words.
korean_words = ["업로드가", "완료되면", "알려드릴게요.", "잠시만", "기다려", "주세요."]
korean = " ".join(korean_words)
for status in [{"uploading": {"progress": 0.42}}, {"completed": {}}]:
    code, report, _, err, _ = render(activity(1, status, text=korean), "--presentation", "lock-screen")
    check(code == 0, f"korean {status}: exit {code} {err!r}")
    drawn = [t for t in report["views"][0]["texts"] if t["text"] == korean] if report else []
    check(len(drawn) == 1 and len(drawn[0]["lines"]) >= 2 and not drawn[0]["truncated"], f"korean {status}: {drawn}")
    for line in drawn[0]["lines"] if drawn else []:
        check(all(p in korean_words for p in line.split(" ")), f"korean {status}: line {line!r} ends inside a word")

# --progress draws the activity as uploading; outside 0…1 or not a number it is a usage error.
code, report, images, _, _ = render(activity(1, {"completed": {}}), "--progress", "0.25", "--presentation", "lock-screen")
check(code == 0 and any(t["text"] == "25" and t["in"] == "trailing" for t in report["views"][0]["texts"]),
      f"--progress 0.25: {report and report['views'][0]['texts']}")
for value in ["-3", "1.5", "nan"]:
    done = subprocess.run([GLANCEWELL, "render", "-", "--progress", value], input=json.dumps(activity(0, {"completed": {}})),
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == 2 and done.stdout == "" and "--progress" in done.stderr, f"--progress {value!r}: {done.returncode}")

# Usage and payload errors.
for args, status in [(["--presentation", "banner"], 2), (["--device", "iphone-5"], 2), (["--scale", "4"], 2),
                     (["--appearance", "sepia"], 2), (["--out"], 2)]:
    done = subprocess.run([GLANCEWELL, "render", "-", *args], input=json.dumps(activity(0, {"completed": {}})),
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == status and done.stdout == "", f"{args}: {done.returncode}")
code, _, _, err, _ = render({"attributes": activity(0, {})["attributes"], "contentState": {"status": {}}})
check(code == 1 and err.startswith("glancewell: typeMismatch at contentState.status"), f"rejected payload: {code} {err!r}")

print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
