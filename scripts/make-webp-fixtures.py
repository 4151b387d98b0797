#!/usr/bin/env python3
"""Writes the WebP files the tests, the benchmark and the fuzz corpus use, with libwebp (frames)
and libwebpmux (animation containers) through ctypes.

    make-webp-fixtures.py OUTPUT_DIR

  animated.webp     frames 32x24, 20x20 and 64x48 (each at 0,0) on a 64x48 canvas, 100, 120 and
                    80 ms, loop count 3, lossless, opaque
  three-100ms.webp  three 16x16 frames of 100 ms each, loop count 0
  still.webp        one 40x30 lossless opaque picture (no container chunks)
  still-alpha.webp  one 8x8 lossless picture: left half red at alpha 128, right half clear
  photo-1080.webp   one 1080x1080 lossy picture (benchmark)
  anim-30.webp      30 lossy frames of 480x480, 33 ms each (benchmark)
  side-4096.webp    one 4096x4096 lossless solid picture (the largest side the wrapper takes)
  canvas-4800.webp  three 64x64 lossless frames on a 4800x4800 canvas: a few hundred bytes whose
                    canvas alone is 88 MB of RGBA (hostile-images.sh)
"""
import ctypes
import ctypes.util
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import kvscript  # noqa: E402

WEBP_MUX_ABI_VERSION = 0x0108
WEBP_CHUNK_ANMF = 3


def load(name, soname):
    try:
        return ctypes.CDLL(soname)
    except OSError:
        found = ctypes.util.find_library(name)
        if not found:
            sys.exit("make-webp-fixtures: %s is missing (Debian package libwebp-dev)" % soname)
        return ctypes.CDLL(found)


webp = load("webp", "libwebp.so.7")
mux = load("webpmux", "libwebpmux.so.3")


class WebPData(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class WebPMuxFrameInfo(ctypes.Structure):
    _fields_ = [("bitstream", WebPData), ("x_offset", ctypes.c_int), ("y_offset", ctypes.c_int),
                ("duration", ctypes.c_int), ("id", ctypes.c_int), ("dispose_method", ctypes.c_int),
                ("blend_method", ctypes.c_int), ("pad", ctypes.c_uint32 * 1)]


class WebPMuxAnimParams(ctypes.Structure):
    _fields_ = [("bgcolor", ctypes.c_uint32), ("loop_count", ctypes.c_int)]


webp.WebPEncodeLosslessRGBA.restype = ctypes.c_size_t
webp.WebPEncodeLosslessRGBA.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_void_p)]
webp.WebPEncodeRGBA.restype = ctypes.c_size_t
webp.WebPEncodeRGBA.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                                ctypes.POINTER(ctypes.c_void_p)]
webp.WebPFree.argtypes = [ctypes.c_void_p]
mux.WebPNewInternal.restype = ctypes.c_void_p
mux.WebPNewInternal.argtypes = [ctypes.c_int]
mux.WebPMuxPushFrame.argtypes = [ctypes.c_void_p, ctypes.POINTER(WebPMuxFrameInfo), ctypes.c_int]
mux.WebPMuxSetAnimationParams.argtypes = [ctypes.c_void_p, ctypes.POINTER(WebPMuxAnimParams)]
mux.WebPMuxSetCanvasSize.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
mux.WebPMuxAssemble.argtypes = [ctypes.c_void_p, ctypes.POINTER(WebPData)]
mux.WebPMuxDelete.argtypes = [ctypes.c_void_p]


def encode(width, height, rgba, quality=None):
    out = ctypes.c_void_p()
    if quality is None:
        size = webp.WebPEncodeLosslessRGBA(bytes(rgba), width, height, width * 4, ctypes.byref(out))
    else:
        size = webp.WebPEncodeRGBA(bytes(rgba), width, height, width * 4, quality, ctypes.byref(out))
    if size == 0:
        sys.exit("make-webp-fixtures: encoding failed")
    data = ctypes.string_at(out, size)
    webp.WebPFree(out)
    return data


def solid(width, height, r, g, b, a=255):
    return bytes((r, g, b, a)) * (width * height)


def pattern(width, height, seed):
    """A smooth picture with some detail, so lossy coding has work to do."""
    rows = []
    for y in range(height):
        rows.append(bytes(v for x in range(width) for v in (
            (x * 255 // width + seed * 7) & 255, (y * 255 // height + seed * 3) & 255, ((x ^ y) + seed) & 255, 255)))
    return b"".join(rows)


def animation(canvas, frames, loop_count):
    """frames: (bitstream, duration ms) at offset 0,0."""
    handle = mux.WebPNewInternal(WEBP_MUX_ABI_VERSION)
    keep = []
    for bitstream, duration in frames:
        buffer = ctypes.create_string_buffer(bitstream, len(bitstream))
        keep.append(buffer)
        info = WebPMuxFrameInfo(WebPData(ctypes.cast(buffer, ctypes.c_void_p), len(bitstream)), 0, 0, duration,
                                WEBP_CHUNK_ANMF, 0, 0)
        if mux.WebPMuxPushFrame(handle, ctypes.byref(info), 1) != 1:
            sys.exit("make-webp-fixtures: a frame was refused")
    params = WebPMuxAnimParams(0xFFFFFFFF, loop_count)
    if mux.WebPMuxSetAnimationParams(handle, ctypes.byref(params)) != 1 or \
            mux.WebPMuxSetCanvasSize(handle, canvas[0], canvas[1]) != 1:
        sys.exit("make-webp-fixtures: animation parameters refused")
    out = WebPData()
    if mux.WebPMuxAssemble(handle, ctypes.byref(out)) != 1:
        sys.exit("make-webp-fixtures: assembling failed")
    data = ctypes.string_at(out.bytes, out.size)
    webp.WebPFree(out.bytes)
    mux.WebPMuxDelete(handle)
    return data


def write(directory, name, data):
    path = os.path.join(directory, name)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    parser = kvscript.parser(__doc__)
    parser.add_argument("out", metavar="OUTPUT_DIR", type=kvscript.output_folder,
                        help="the folder to write into (one that exists)")
    out = parser.parse_args().out
    write(out, "animated.webp", animation((64, 48), [
        (encode(32, 24, solid(32, 24, 255, 0, 0)), 100),
        (encode(20, 20, solid(20, 20, 0, 255, 0)), 120),
        (encode(64, 48, solid(64, 48, 0, 0, 255)), 80)], 3))
    write(out, "three-100ms.webp", animation((16, 16), [
        (encode(16, 16, solid(16, 16, 40 * i, 0, 0)), 100) for i in range(3)], 0))
    write(out, "still.webp", encode(40, 30, solid(40, 30, 0, 128, 255)))
    half = (bytes((255, 0, 0, 128)) * 4 + bytes(16)) * 8
    write(out, "still-alpha.webp", encode(8, 8, half))
    write(out, "photo-1080.webp", encode(1080, 1080, pattern(1080, 1080, 0), 80))
    write(out, "side-4096.webp", encode(4096, 4096, solid(4096, 4096, 9, 9, 9)))
    write(out, "anim-30.webp", animation((480, 480), [
        (encode(480, 480, pattern(480, 480, i), 80), 33) for i in range(30)], 0))
    write(out, "canvas-4800.webp", animation((4800, 4800), [
        (encode(64, 64, solid(64, 64, 80 * i, 0, 0)), 100) for i in range(3)], 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
