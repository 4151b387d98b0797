#!/usr/bin/env bash
# Pushmend against a hostile or broken image host: a server on 127.0.0.1 (an ephemeral port, started
# and stopped here) serves each body below, and Pushmend (a Release build) runs once per body, its
# peak resident memory taken by scripts/lib/process_figures.py, with a fresh container. Each run must exit 0, deliver the content unchanged or
# with one PNG attachment (still readable after the run, in the store of delivered attachments),
# log "qm_notification_will_display" exactly once (none when the budget cut the push off), leave no file in the
# container's tmp/ and none readable by group or others, and peak under the resident-memory goal (18 MB; the platform ends a
# notification service extension above 24 MB). The largest bitmap the attachment accepts is not a
# hostile body but the road's own worst case: it holds the 4 MB of decoded pixels on top of the
# network and image libraries, and is checked against the platform's 24 MB limit instead; so are
# the ordinary progressive photos that must be attached, whose decoders hold all their
# coefficients (a 1080x1350 4:2:0 feed photo, 4.3 MB of them, and a 1080x1080 4:4:4 one, 6.7 MB).
# Images whose decoders would hold more than the extension can spare are hostile: a progressive
# JPEG of 8192x8192 (its coefficients are held whole, whatever the scale), one of a few hundred
# bytes whose header says 30000x30000, and an animated WebP of three small frames on a 4800x4800
# canvas; each is left out before its decoder takes that memory (the lying header within
# LYING_MS, default 1000, of the process's CPU time). So are images made to take time: a 1 MB
# progressive JPEG whose first scan header is repeated 100,000 times is left out within SCANS_MS
# (default 2000) of wall time; and a host that sends one byte a second, with --budget 3, leaves
# the push delivered within the budget and Pushmend's grace (3 s) and its image told as cut off.
# A phone's screenshot (1170x2532 PNG), a 1080x1350 PNG, a 4000x3000 PNG and a 2000x2000 lossy WebP
# are attached, scaled as their rows are decoded (no bitmap of the picture is held), each checked
# against the 24 MB limit.
# A 1080x1350 photo is attached whatever colour profile it embeds: with Display P3 or a display's
# 1.1 MB profile of 45^3 tables both ways, its profile kept; with the same of 65^3 (3.3 MB, more
# table entries than a conversion may read), a 256 KB profile whose float pipeline lists one matrix
# 32,000 times (as its perceptual D2B0, or as the D2B1 of a header naming the relative intent), or
# one whose 3 x 10,000 curve segments lie behind a 4-byte private tag listed first at their offset,
# the image kept as sRGB and its profile dropped on one line of standard error, within
# PROFILE_CPU_TIMES (default 3) times the CPU time of the Display P3 one. The display profiles'
# photos, which hold their profile beside the decode, are checked against the 24 MB limit. So are
# the photos of scripts/make-profile-photos.py: 1080x1350 photos whose sRGB profile carries a private
# tag to 4, 8, 12 and 16 MB are attached, told on at most one line, which names memory (a profile
# the decode cannot spare the room for is dropped, never the image); a CMYK photo whose 3.3 MB press
# profile comes in 255 pieces in a shuffled order is attached converted, peaking under
# PRESS_KB_GOAL (default 23552); one whose profile has a piece twice, and one with a piece missing,
# are attached, the profile dropped on one line.
# The photo formats beside PNG, JPEG and WebP (scripts/lib/format_images.py): a 1080x1350 HEIC, an
# animated GIF of 480x600, a 1080x1350 LZW TIFF embedding Display P3 and a 1080x1350 BMP are
# attached (held to the 24 MB limit, as photos); a 4032x3024 HEIC, whose picture is decoded whole,
# is left out on one line naming its bound; and per format a decompression bomb (a few KB
# declaring 65535x65535 or 60000x60000 pixels), a lying size (a small file saying 30000x30000) and
# a file cut short are left out on one line each. A 1224x816 HEIC turned by 'irot' (a phone's
# portrait: scripts/lib/heif_files.py) is attached as a photo; a HEIC grid of 10,000 tiles is left
# out on one line within 0.5 CPU-s and 2 MB of the small PNG's run (its items are counted before
# any is read).
# Every image or avatar left out (a refusal, a failed download, a host that refuses the
# connection, plain http without the test switches, a URL that is not http or https, a download
# the budget cut off) is told on exactly one line of standard error naming its URL; an attached
# one on none.
#
#   scripts/hostile-images.sh [<pushmend> [<kvanalytics>]]
#       (default: builds build-rel/programs/pushmend/pushmend and build-rel/tools/kvanalytics/kvanalytics,
#       which reads the run's stored events back)
#
# Environment: PEAK_KB_GOAL (default 18432), LIMIT_KB (default 24576, the largest-bitmap case),
# PRESS_KB_GOAL (default 23552, the shuffled press profile),
# LYING_MS (default 1000), SCANS_MS (default 2000), PROFILE_CPU_TIMES (default 3), JOBS (build jobs, default: three quarters of the cores, rounded up). Every run is bounded (a 20 s budget unless the case sets its own, 90 s at most);
# the server only answers on 127.0.0.1 and stops when the script ends. Among the bodies are
# content-coded ones the server sends coded whatever was asked (a gzip bomb, zeros, random bytes):
# the image is fetched uncoded, so none of them can grow past the bytes received.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -le 2 ] || kv_usage_error "too many arguments (a pushmend and a kvanalytics at most)"
for program in "$@"; do kv_require_program "$program"; done
# Without a second argument, the kvanalytics of the first one's build folder.
if [ $# -eq 1 ]; then kv_require_program "$(dirname "$1")/../../tools/kvanalytics/kvanalytics"; fi
for setting in PEAK_KB_GOAL LIMIT_KB PRESS_KB_GOAL LYING_MS PROFILE_CPU_TIMES; do
  [ -z "${!setting:-}" ] || kv_require_count "$setting" "${!setting}"
done
kv_read_jobs
kv_python_direct
if [ $# -ge 1 ]; then
  pushmend="$(realpath -s "$1")"
  kvanalytics="$(realpath -s "${2:-$(dirname "$1")/../../tools/kvanalytics/kvanalytics}")"
fi
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  kv_configure_release >/dev/null
  kv_build build-rel -j "$build_jobs" --target pushmend kvanalytics >/dev/null
  pushmend=build-rel/programs/pushmend/pushmend
  kvanalytics=build-rel/tools/kvanalytics/kvanalytics
fi
# The profile photos' CMYK ones are made with Debian's Pillow (python3-pil), which the python3 first
# on PATH may not see.
pil_python=python3
python3 -c 'import PIL' 2>/dev/null || pil_python=/usr/bin/python3
for tool in /usr/bin/time cjpeg python3 "$pil_python" heif-enc; do
  command -v "$tool" >/dev/null || { echo "hostile-images: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
goal_kb="${PEAK_KB_GOAL:-18432}"
limit_kb="${LIMIT_KB:-24576}"
press_kb="${PRESS_KB_GOAL:-23552}"
lying_ms="${LYING_MS:-1000}"
scans_ms="${SCANS_MS:-2000}"
profile_cpu_times="${PROFILE_CPU_TIMES:-3}"

source scripts/lib/scratch.sh

# A large JPEG that compresses well: 4898×4898 pixels of soft gradients, a few hundred KB.
python3 scripts/lib/gradient_jpegs.py gradient "$work/large.jpg" 4898 -quality 40
echo "hostile-images: the large JPEG is $(stat -c %s "$work/large.jpg") bytes"

# A progressive JPEG of 8192x8192 soft gradients (under 1 MB; 192 MB of coefficients to decode),
# and a 16x16 progressive one whose frame header is made to say 30000x30000.
python3 scripts/lib/gradient_jpegs.py gradient "$work/progressive.jpg" 8192 -progressive
python3 scripts/lib/gradient_jpegs.py lying "$work/lying.jpg"
echo "hostile-images: the progressive JPEG is $(stat -c %s "$work/progressive.jpg") bytes, the lying one $(stat -c %s "$work/lying.jpg")"
mkdir "$work/webp"
python3 scripts/make-webp-fixtures.py "$work/webp" >/dev/null
# Ordinary progressive photos (about 1 MB each), and the 1 MB JPEG of 100,000 scan headers.
python3 scripts/lib/gradient_jpegs.py photo "$work/photo-420.jpg" 1080 1350 -progressive -quality 90
python3 scripts/lib/gradient_jpegs.py photo "$work/photo-444.jpg" 1080 1080 -progressive -quality 90 -sample 1x1
python3 scripts/lib/gradient_jpegs.py scans "$work/scans.jpg" 100000 1000
# The same baseline photo embedding Display P3, a display's 45^3 and 65^3 table profiles, and each
# of the three hostile profiles.
for profile in p3 display:45 display:65 matrices hidden relative; do
  kind=${profile%%:*} name=${profile/:/} number=()
  [ "$kind" = "$profile" ] || number=("${profile#*:}")
  python3 scripts/lib/icc_profiles.py "$kind" "$work/$name.icc" "${number[@]}"
  python3 scripts/lib/gradient_jpegs.py photo "$work/photo-$name.jpg" 1080 1350 -quality 90 -icc "$work/$name.icc"
done
mkdir "$work/profile-photos"
"$pil_python" scripts/make-profile-photos.py "$work/profile-photos"

# The pictures people share most that are no JPEG: a phone's screenshot, a portrait PNG, a
# 12-megapixel PNG and a lossy WebP, each attached scaled as its rows are decoded.
python3 scripts/lib/still_images.py screenshot "$work/screenshot.png"
python3 scripts/lib/still_images.py png "$work/portrait.png" 1080 1350
python3 scripts/lib/still_images.py png "$work/photo-12mp.png" 4000 3000
python3 scripts/lib/still_images.py webp "$work/square.webp" 2000 2000

# The photo formats beside PNG, JPEG and WebP (Debian's python3 with Pillow, and heif-enc): a
# 1080x1350 and a 4032x3024 HEIC, an animated GIF, an LZW TIFF embedding Display P3 and a BMP, and
# per format a decompression bomb, a lying size and a truncated file.
formats=scripts/lib/format_images.py
mkdir "$work/formats"
/usr/bin/python3 $formats heif "$work/formats/heic-1080.heic" 1080 1350
/usr/bin/python3 $formats heif "$work/formats/heic-4032.heic" 4032 3024
/usr/bin/python3 $formats gif "$work/formats/animated.gif" 480 600
/usr/bin/python3 $formats tiff "$work/formats/lzw-p3.tif" 1080 1350 "$work/p3.icc"
/usr/bin/python3 $formats bmp "$work/formats/photo.bmp" 1080 1350
/usr/bin/python3 $formats hostile "$work/formats" "$work/formats/heic-1080.heic"
/usr/bin/python3 scripts/lib/heif_files.py single "$work/formats/heic-1224-turned.heic" 1224 816 --irot 1
/usr/bin/python3 scripts/lib/heif_files.py hostile "$work/formats/tiles-10000.heic"

cat >"$work/server.py" <<'EOF'
import http.server, os, socketserver, struct, sys, time, zlib

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

def png(width, height, with_pixels=True):
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    if with_pixels:
        rows = b"".join(b"\x00" + b"\x20\x80\xf0\xff" * width for _ in range(height))
        out += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    else:
        out += chunk(b"IEND", b"")
    return out

SMALL = png(64, 48)
LARGEST = png(1024, 1024)  # the largest bitmap the attachment takes: 4 MB
BOMB = png(4898, 4898, with_pixels=False)  # 69 bytes that declare 96 MB of pixels
JPEG = open(sys.argv[1], "rb").read()
PROGRESSIVE = open(sys.argv[2], "rb").read()
LYING = open(sys.argv[3], "rb").read()
CANVAS = open(sys.argv[4], "rb").read()
PHOTO_420 = open(sys.argv[5], "rb").read()
PHOTO_444 = open(sys.argv[6], "rb").read()
SCANS = open(sys.argv[7], "rb").read()
PROFILED = {"/photo-%s.jpg" % name: open(path, "rb").read()
            for name, path in zip(("p3", "matrices", "hidden", "display45", "display65", "relative"), sys.argv[8:14])}
PROFILE_PHOTOS = sys.argv[14]  # scripts/make-profile-photos.py's, served by name under /photos/
FORMATS = {"/formats/" + name: open(os.path.join(sys.argv[15], name), "rb").read() for name in os.listdir(sys.argv[15])}
STILLS = {"/" + os.path.basename(path): open(path, "rb").read() for path in sys.argv[16:]}
MB = 1024 * 1024

def gzipped(block, count):
    """`block` repeated `count` times, as one gzip member."""
    coder = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [coder.compress(block) for _ in range(count)]
    return b"".join(parts) + coder.flush()

# Content-coded bodies, sent coded whatever the request asked for: about 1 MB that decodes to 1 GB,
# 8 MB of zeros (8 KB on the wire), and 2 MB of random bytes (which do not shrink).
GZIP_BOMB = gzipped(b"\0" * MB, 1024)
GZIP_ZEROS = gzipped(b"\0" * MB, 8)
GZIP_RANDOM = gzipped(os.urandom(2 * MB), 1)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def head(self, status, length=None, chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", "image/png")
        if length is not None:
            self.send_header("Content-Length", str(length))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
    def body(self, status, data):
        self.head(status, len(data))
        self.wfile.write(data)
    def coded(self, data):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
    def stream(self, total, chunked):
        block = SMALL + b"\0" * (MB - len(SMALL))
        sent = 0
        while sent < total:
            piece = block[: min(MB, total - sent)]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            sent += len(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
    def do_GET(self):
        self.close_connection = True
        try:
            p = self.path
            if p == "/small.png": self.body(200, SMALL)
            elif p == "/bomb.png": self.body(200, BOMB)
            elif p == "/largest.png": self.body(200, LARGEST)
            elif p == "/large.jpg": self.body(200, JPEG)
            elif p == "/progressive.jpg": self.body(200, PROGRESSIVE)
            elif p == "/lying.jpg": self.body(200, LYING)
            elif p == "/canvas.webp": self.body(200, CANVAS)
            elif p == "/photo-420.jpg": self.body(200, PHOTO_420)
            elif p == "/photo-444.jpg": self.body(200, PHOTO_444)
            elif p == "/scans.jpg": self.body(200, SCANS)
            elif p in PROFILED: self.body(200, PROFILED[p])
            elif p.startswith("/photos/") and p[8:] in os.listdir(PROFILE_PHOTOS):
                self.body(200, open(os.path.join(PROFILE_PHOTOS, p[8:]), "rb").read())
            elif p in STILLS: self.body(200, STILLS[p])
            elif p in FORMATS: self.body(200, FORMATS[p])
            elif p == "/slow.png":
                # One byte a second, until the client hangs up or the body is sent.
                self.head(200, len(SMALL))
                for byte in SMALL:
                    self.wfile.write(bytes([byte])); self.wfile.flush(); time.sleep(1)
            elif p == "/gzip-bomb": self.coded(GZIP_BOMB)
            elif p == "/gzip-zeros": self.coded(GZIP_ZEROS)
            elif p == "/gzip-random": self.coded(GZIP_RANDOM)
            elif p == "/404.png": self.body(404, SMALL)
            elif p == "/500.png": self.body(500, SMALL)
            elif p == "/31mb":
                self.head(200, 31 * MB); self.stream(31 * MB, False)
            elif p == "/100mb-no-length":
                self.head(200); self.stream(100 * MB, False)
            elif p == "/100mb-chunked":
                self.head(200, chunked=True); self.stream(100 * MB, True)
            elif p == "/50000-headers":
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(SMALL)))
                for i in range(50000):
                    self.send_header("X-Filler-%d" % i, "v" * 40)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(SMALL)
            else: self.body(404, b"not here")
        except (BrokenPipeError, ConnectionResetError):
            pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.timeout = 1
import threading, time
threading.Thread(target=server.serve_forever, daemon=True).start()
time.sleep(600)  # at most ten minutes, even if the script is killed without its clean-up
EOF
python3 "$work/server.py" "$work/large.jpg" "$work/progressive.jpg" "$work/lying.jpg" "$work/webp/canvas-4800.webp" \
  "$work/photo-420.jpg" "$work/photo-444.jpg" "$work/scans.jpg" "$work/photo-p3.jpg" "$work/photo-matrices.jpg" \
  "$work/photo-hidden.jpg" "$work/photo-display45.jpg" "$work/photo-display65.jpg" "$work/photo-relative.jpg" \
  "$work/profile-photos" "$work/formats" "$work/screenshot.png" "$work/portrait.png" "$work/photo-12mp.png" \
  "$work/square.webp" >"$work/port" &
server_pid=$!
for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(head -1 "$work/port")"
[ -n "$port" ] || { echo "hostile-images: the loopback server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"
# A loopback port nobody listens on (taken and given back at once): the connection is refused.
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"

# name | payload key | URL | what is expected ("attached" or "unchanged") [| "production": run
# without the test switches, so plain http is refused; "budget=N": run with --budget N, and end
# within N s and the grace; "profile=kept" or "profile=dropped": the image's colour profile kept, or
# dropped on one line of standard error, within PROFILE_CPU_TIMES the CPU time of the kept one,
# which comes first]. The 31 MB body is a small PNG followed by padding, which the PNG
# reader ignores: within the cap, it is a valid image. Cases named "(the largest bitmap)" or
# "(a photo)" are held to the platform's limit, not the goal.
cases=(
  "small PNG|i|$base/small.png|attached"
  "1024x1024 PNG (the largest bitmap)|i|$base/largest.png|attached"
  "1080x1350 4:2:0 progressive (a photo)|i|$base/photo-420.jpg|attached"
  "1080x1080 4:4:4 progressive (a photo)|i|$base/photo-444.jpg|attached"
  "1080x1350 photo, a display's 45^3 tables (1.1 MB profile)|i|$base/photo-display45.jpg|attached|profile=kept"
  "1080x1350 photo in Display P3|i|$base/photo-p3.jpg|attached|profile=kept"
  "1080x1350 photo, a display's 65^3 tables (3.3 MB profile)|i|$base/photo-display65.jpg|attached|profile=dropped"
  "1080x1350 photo, relative intent's 32,000 matrices|i|$base/photo-relative.jpg|attached|profile=dropped"
  "1080x1350 photo, 32,000 mpet matrices|i|$base/photo-matrices.jpg|attached|profile=dropped"
  "1080x1350 photo, 30,000 hidden segments|i|$base/photo-hidden.jpg|attached|profile=dropped"
  "1080x1350 photo, sRGB padded to 4 MB (a photo)|i|$base/photos/profile-4mb.jpg|attached|profile=memory"
  "1080x1350 photo, sRGB padded to 8 MB (a photo)|i|$base/photos/profile-8mb.jpg|attached|profile=memory"
  "1080x1350 photo, sRGB padded to 12 MB (a photo)|i|$base/photos/profile-12mb.jpg|attached|profile=memory"
  "1080x1350 photo, sRGB padded to 16 MB (a photo)|i|$base/photos/profile-16mb.jpg|attached|profile=memory"
  "CMYK photo, press profile in 255 shuffled pieces|i|$base/photos/press-shuffled.jpg|attached"
  "1080x1350 photo, a profile's piece twice|i|$base/photos/piece-twice.jpg|attached|profile=dropped"
  "1080x1350 photo, a profile's piece missing|i|$base/photos/piece-missing.jpg|attached|profile=dropped"
  "1170x2532 PNG screenshot (a photo)|i|$base/screenshot.png|attached"
  "1080x1350 PNG (a photo)|i|$base/portrait.png|attached"
  "4000x3000 PNG (a photo)|i|$base/photo-12mp.png|attached"
  "2000x2000 lossy WebP (a photo)|i|$base/square.webp|attached"
  "1 MB JPEG of 100,000 scan headers|i|$base/scans.jpg|unchanged"
  "a host sending a byte a second|i|$base/slow.png|unchanged|budget=3"
  "69-byte PNG declaring 4898x4898|i|$base/bomb.png|unchanged"
  "4898x4898 JPEG|i|$base/large.jpg|attached"
  "8192x8192 progressive JPEG|i|$base/progressive.jpg|unchanged"
  "tiny JPEG saying 30000x30000|i|$base/lying.jpg|unchanged"
  "WebP of a 4800x4800 canvas|i|$base/canvas.webp|unchanged"
  "a host refusing the connection|i|http://127.0.0.1:$closed_port/a.png|unchanged"
  "plain http, no test switches|i|$base/small.png|unchanged|production"
  "31 MB body under the 32 MB cap|i|$base/31mb|attached"
  "100 MB without a length|i|$base/100mb-no-length|unchanged"
  "100 MB chunked|i|$base/100mb-chunked|unchanged"
  "50,000 header lines|i|$base/50000-headers|unchanged"
  "gzip of 1 GB (1 MB sent)|i|$base/gzip-bomb|unchanged"
  "gzip of 8 MB of zeros|i|$base/gzip-zeros|unchanged"
  "gzip of 2 MB random bytes|i|$base/gzip-random|unchanged"
  "404 with an image body|i|$base/404.png|unchanged"
  "500 with an image body|i|$base/500.png|unchanged"
  "file:// image|i|file:///etc/passwd|unchanged"
  "file:// avatar of a message|a|file:///etc/passwd|unchanged"
  "1080x1350 HEIC (a photo)|i|$base/formats/heic-1080.heic|attached"
  "animated GIF of 480x600 (a photo)|i|$base/formats/animated.gif|attached"
  "1080x1350 LZW TIFF in Display P3 (a photo)|i|$base/formats/lzw-p3.tif|attached|profile=kept"
  "1080x1350 BMP (a photo)|i|$base/formats/photo.bmp|attached"
  "4032x3024 HEIC, decoded whole|i|$base/formats/heic-4032.heic|unchanged"
  "1224x816 HEIC turned by irot (a photo)|i|$base/formats/heic-1224-turned.heic|attached"
  "HEIC grid of 10,000 tiles|i|$base/formats/tiles-10000.heic|unchanged"
)
# Per format (GIF, TIFF, BMP; HEIF's lying picture is its bomb too): a decompression bomb, a lying
# size, a truncated file; each left out on one line.
for format in gif tif bmp heic; do
  for kind in bomb lying truncated; do
    if [ -f "$work/formats/$kind.$format" ]; then cases+=("$kind $format|i|$base/formats/$kind.$format|unchanged"); fi
  done
done

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name key url expect mode <<<"$entry"
  root="$work/container-$RANDOM$RANDOM"
  python3 - "$key" "$url" >"$work/payload.json" <<'EOF'
import json, sys
key, url = sys.argv[1], sys.argv[2]
payload = {"aps": {"alert": {"title": "Ana", "body": "hostile"}, "mutable-content": 1}, "pi": "p1", "u": "42"}
payload[key] = url
if key == "a":
    payload["c"] = "text_post_app_msg"
print(json.dumps(payload))
EOF
  set +e
  # The server speaks plain http on loopback, which only a test run may ask for.
  switches=(IS_TESTING=1 KV_TEST_ALLOW_LOOPBACK_HTTP=1)
  [ "$mode" = production ] && switches=()
  budget=20
  case "$mode" in budget=*) budget="${mode#budget=}" ;; esac
  env "${switches[@]}" KV_CONTAINER_ROOT="$root" NO_PROXY='*' no_proxy='*' \
    python3 scripts/lib/process_figures.py "$work/figures.txt" timeout 90 \
    "$pushmend" --budget "$budget" --grace 3 "$work/payload.json" >"$work/out.json" 2>"$work/err.txt"
  status=$?
  set -e
  peak_kb="$(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' "$work/figures.txt")"
  cpu_ms="$(sed -n 's/.*cpu_ms=\([0-9]*\).*/\1/p' "$work/figures.txt")"
  wall_ms="$(sed -n 's/.*wall_ms=\([0-9]*\).*/\1/p' "$work/figures.txt")"
  "$kvanalytics" --container-root "$root" dump --extension >"$work/events.jsonl" 2>/dev/null || true
  verdict="$(python3 - "$work/out.json" "$work/payload.json" "$root" "$expect" "$key" "$work/events.jsonl" "$work/err.txt" "$url" \
    "$mode" <<'EOF'
import json, os, re, sys
out, payload_path, root, expect, key, events, errors, url, mode = sys.argv[1:10]
problems = []
# One line about the image or avatar when it is left out, naming it; none when it is attached.
told = [line for line in open(errors, errors="replace") if " left out: " in line]
if len(told) != (0 if expect == "attached" else 1) or any(url not in line for line in told):
    problems.append("standard error told %r" % told)
# A picture of a format the layer reads, left out, is told in the image layer's one shape: its URL,
# then the picture, its format as kImageFormats names it first (picture_refusal.h).
formats = {"gif": "GIF", "tif": "TIFF", "bmp": "BMP", "heic": "HEIF", "png": "PNG", "jpg": "JPEG", "webp": "WebP"}
named = formats.get(url.rsplit(".", 1)[-1]) if "/formats/" in url or url.endswith((".jpg", ".webp")) else None
if named and told and not re.search(r"^pushmend: image %s left out: (an? (\w+ )?%s\b|a file of )" % (re.escape(url), named), told[0]):
    problems.append("not told in the picture's shape: %r" % told[0])
# One line about a colour profile dropped (the image kept as sRGB); none when it is kept or absent.
dropped = [line for line in open(errors, errors="replace") if "colour profile is dropped" in line]
if mode == "profile=memory":
    # Kept, or dropped for the memory it would take: at most one line, naming memory.
    if len(dropped) > 1 or any("memory" not in line for line in dropped):
        problems.append("standard error told of dropped profiles %r" % dropped)
elif len(dropped) != (1 if mode == "profile=dropped" else 0):
    problems.append("standard error told of dropped profiles %r" % dropped)
try:
    content = json.load(open(out))
except Exception as e:
    print("no content printed (%s)" % e); sys.exit()
payload = json.load(open(payload_path))
if content.get("userInfo") != payload:
    problems.append("userInfo changed")
attachments = content.get("attachments", [])
if expect == "attached":
    if len(attachments) != 1 or not attachments[0].get("path", "").endswith(".png"):
        problems.append("expected one PNG attachment, got %r" % attachments)
    else:
        # The system took the file over: it must still be there, readable, after the run.
        try:
            with open(attachments[0]["path"], "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    problems.append("the attachment file is no PNG")
        except OSError as e:
            problems.append("the attachment file cannot be read after the run (%s)" % e)
elif attachments:
    problems.append("unexpected attachment %r" % attachments)
if key == "a" and content.get("communicationContext", {}).get("senderImageURL", "").startswith("file:"):
    problems.append("the file avatar reached the content")
displayed = sum(json.loads(line).get("name") == "qm_notification_will_display" for line in open(events) if line.strip())
leftovers = []
for directory, _, files in os.walk(root):
    if os.path.basename(directory) == "tmp":
        leftovers += files
readable = []
for directory, _, files in os.walk(root):
    for name in files:
        path = os.path.join(directory, name)
        if not os.path.islink(path) and os.stat(path).st_mode & 0o044:
            readable.append(os.path.relpath(path, root))
if readable:
    problems.append("files readable by others: %r" % readable)
# A push the budget cut off is delivered by the extension's expiry, which logs no display event.
if displayed != (0 if mode.startswith("budget=") else 1):
    problems.append("delivered %d times" % displayed)
if leftovers:
    problems.append("files left in tmp/: %r" % leftovers)
print("; ".join(problems) or "ok")
EOF
)"
  result="ok"
  if [ "$status" -ne 0 ]; then result="exit $status: $(head -c 300 "$work/err.txt")"; fi
  if [ "$verdict" != "ok" ]; then result="$verdict"; fi
  case_goal_kb="$goal_kb"
  case "$name" in *"(the largest bitmap)"* | *"(a photo)"* | *"MB profile)"*) case_goal_kb="$limit_kb" ;; esac
  case "$name" in *"shuffled pieces"*) case_goal_kb="$press_kb" ;; esac
  if [ -z "$peak_kb" ] || [ "$peak_kb" -ge "$case_goal_kb" ]; then result="peak ${peak_kb:-?} kB over the goal of $case_goal_kb kB"; fi
  case "$name" in *"saying 30000x30000"*)
    if [ -z "$cpu_ms" ] || [ "$cpu_ms" -ge "$lying_ms" ]; then result="CPU ${cpu_ms:-?} ms over $lying_ms ms"; fi ;;
  esac
  # The small PNG's run is the plain one a refused grid is held to.
  case "$name" in "small PNG") plain_cpu_ms="$cpu_ms" plain_kb="$peak_kb" ;; esac
  case "$name" in *"10,000 tiles"*)
    if [ -z "$cpu_ms" ] || [ -z "${plain_cpu_ms:-}" ] || [ "$cpu_ms" -gt $((plain_cpu_ms + 500)) ] ||
      [ "$peak_kb" -gt $((plain_kb + 2048)) ]; then
      result="CPU ${cpu_ms:-?} ms, peak ${peak_kb:-?} kB over the small PNG's ${plain_cpu_ms:-?} ms + 500 and ${plain_kb:-?} kB + 2048"
    fi ;;
  esac
  case "$name" in *"scan headers"*)
    if [ -z "$wall_ms" ] || [ "$wall_ms" -ge "$scans_ms" ]; then result="${wall_ms:-?} ms over $scans_ms ms"; fi ;;
  esac
  case "$mode" in
    profile=kept) kept_cpu_ms="$cpu_ms" ;;
    profile=dropped)
      if [ -z "$cpu_ms" ] || [ -z "${kept_cpu_ms:-}" ] || [ "$cpu_ms" -gt $((profile_cpu_times * kept_cpu_ms)) ]; then
        result="CPU ${cpu_ms:-?} ms over $profile_cpu_times times the kept profile's ${kept_cpu_ms:-?} ms"
      fi ;;
  esac
  # Delivered within the budget and the grace (with a second for starting and ending the process).
  if [ "$mode" != "${mode#budget=}" ] && { [ -z "$wall_ms" ] || [ "$wall_ms" -ge $(((budget + 3 + 1) * 1000)) ]; }; then
    result="${wall_ms:-?} ms over the budget of $budget s and the grace of 3 s"
  fi
  printf '%-40s exit %s  peak %6s kB  cpu %5s ms  wall %6s ms  %s\n' "$name" "$status" "${peak_kb:-?}" "${cpu_ms:-?}" \
    "${wall_ms:-?}" "$result"
  [ "$result" = "ok" ] || failures=$((failures + 1))
done

total=${#cases[@]}
echo "hostile-images: $((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
