#!/usr/bin/python3
"""Photo-like pictures for the benchmarks: what a phone's camera hands the programs, not what
their tests draw (those are flat fields and gradients, whose PNG is a quarter of a photograph's).

Each picture is made of what a photograph holds: a scene of 1/f noise in colour (a natural scene's
spectrum: large shapes of light and shade with detail at every scale), sharp-edged shapes over it
(objects and their edges, partly in shade), the lens's soft fall-off towards the corners, and the
sensor's grain at each pixel. The same SEED makes the same picture. Its 1440-pixel PNG is about
the size of a phone photograph's (Sharewell's entry of a 4032 x 3024 JPEG at the default grain:
2.5 MB; a photograph's 2.27 MB).

  jpeg   a JPEG as a phone writes it: baseline, 4:2:0, quality 92, an Exif block with the
         camera's model and the orientation (--orientation, --model)
  png    the same picture as a PNG (for heif-enc or a peer that takes one)

    bench/make-photos.py jpeg OUT.jpg [--size 4032x3024] [--seed N] [--grain N] [--orientation N]
                                      [--model TEXT] [--quality N]
    bench/make-photos.py png OUT.png [--size 4032x3024] [--seed N] [--grain N]

Run with Debian's python3 (python3-numpy, python3-pil: scripts/install-deps.sh). Exit status: 0
made; 1 a file could not be written; 2 bad arguments.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
import kvscript  # noqa: E402


def scene(width, height, seed, grain):
    """The picture as an RGB array of `height` x `width` x 3 bytes."""
    import numpy as np
    from PIL import Image, ImageDraw, ImageFilter

    rng = np.random.default_rng(seed)
    # 1/f noise: white noise shaped in frequency, one field for light and two for colour, made at a
    # quarter of the size (the spectrum's energy is in the low frequencies) and scaled up smoothly.
    w4, h4 = max(8, width // 4), max(8, height // 4)
    fy = np.fft.fftfreq(h4)[:, None]
    fx = np.fft.rfftfreq(w4)[None, :]
    falloff = 1.0 / np.maximum(np.hypot(fx, fy), 1.0 / max(w4, h4))

    def field(power):
        spectrum = (rng.standard_normal((h4, fx.shape[1])) + 1j * rng.standard_normal((h4, fx.shape[1]))) * falloff ** power
        f = np.fft.irfft2(spectrum, s=(h4, w4))
        f -= f.mean()
        return f / (f.std() + 1e-9)

    light, warm, green = field(1.2), field(1.4), field(1.4)

    def full(a, lo, hi):
        im = Image.fromarray(np.clip((a - lo) / (hi - lo) * 255, 0, 255).astype(np.uint8), "L")
        return np.asarray(im.resize((width, height), Image.BICUBIC), dtype=np.float32) / 255 * (hi - lo) + lo

    L = full(light, -3, 3)
    r = 118 + 38 * L + 22 * full(warm, -3, 3)
    g = 112 + 38 * L + 16 * full(green, -3, 3)
    b = 104 + 36 * L - 20 * full(warm, -3, 3)
    picture = np.stack([r, g, b], axis=2)

    # Sharp shapes: objects with hard edges, each a tone of its own with the scene's shading over
    # it, some in shade behind the others.
    shapes = Image.new("L", (width, height), 0)
    tones = [np.zeros(3, np.float32)]
    draw = ImageDraw.Draw(shapes)
    side = min(width, height)
    for k in range(1, 40):
        x, y = rng.uniform(0, width), rng.uniform(0, height)
        size = side * rng.uniform(0.03, 0.22)
        kind = rng.integers(0, 3)
        if kind == 0:
            draw.ellipse((x - size, y - size * rng.uniform(0.4, 1), x + size, y + size * rng.uniform(0.4, 1)), fill=k)
        elif kind == 1:
            draw.rectangle((x - size, y - size / 3, x + size, y + size / 3), fill=k)
        else:
            angles = np.sort(rng.uniform(0, 2 * np.pi, 5))
            draw.polygon([(x + size * np.cos(a), y + size * np.sin(a)) for a in angles], fill=k)
        tones.append(rng.normal(0, 45, 3).astype(np.float32))
    # Edges a lens draws: sharp, but not to the pixel.
    label = np.asarray(shapes)
    offset = np.asarray(tones, np.float32)[label]
    soft = Image.fromarray(np.clip(offset + 128, 0, 255).astype(np.uint8), "RGB").filter(ImageFilter.GaussianBlur(0.7))
    picture += np.asarray(soft, np.float32) - 128

    # The lens's fall-off towards the corners.
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    d = ((xx - width / 2) / (width / 2)) ** 2 + ((yy - height / 2) / (height / 2)) ** 2
    picture *= (1 - 0.18 * d)[:, :, None]

    # The sensor's grain: each pixel's own noise, mostly in light, some in colour.
    if grain > 0:
        mono = rng.normal(0, grain, (height, width, 1)).astype(np.float32)
        colour = rng.normal(0, grain / 2.5, (height, width, 3)).astype(np.float32)
        picture += mono + colour
    return np.clip(picture + 0.5, 0, 255).astype(np.uint8)


def exif_block(orientation, model):
    """An APP1 Exif segment: TIFF IFD0 with the orientation and the camera's model."""
    entries = []
    if orientation is not None:
        entries.append(struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0))
    extra = b""
    if model:
        text = model.encode() + b"\0"
        offset = 8 + 2 + 12 * (len(entries) + 1) + 4
        if len(text) <= 4:
            entries.append(struct.pack("<HHI", 0x0110, 2, len(text)) + text.ljust(4, b"\0"))
        else:
            entries.append(struct.pack("<HHII", 0x0110, 2, len(text), offset))
            extra = text
    tiff = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)) + b"".join(entries) + b"\0\0\0\0" + extra
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def size_of(text):
    try:
        w, h = (int(p) for p in text.lower().split("x"))
    except ValueError:
        raise kvscript.argparse.ArgumentTypeError("'%s' is not WIDTHxHEIGHT" % text)
    if not (16 <= w <= 16384 and 16 <= h <= 16384):
        raise kvscript.argparse.ArgumentTypeError("'%s': each side from 16 to 16384" % text)
    return w, h


def main():
    parser = kvscript.parser(__doc__)
    kinds = parser.add_subparsers(dest="kind", required=True, metavar="jpeg|png")
    for kind in ("jpeg", "png"):
        made = kinds.add_parser(kind)
        made.add_argument("path", type=kvscript.output_file)
        made.add_argument("--size", type=size_of, default=(4032, 3024), help="WIDTHxHEIGHT (default 4032x3024)")
        made.add_argument("--seed", type=kvscript.whole(0, 2**31), default=0)
        made.add_argument("--grain", type=kvscript.decimal(0, 64), default=4.0,
                          help="the sensor's grain, a standard deviation in levels (default 4)")
        if kind == "jpeg":
            made.add_argument("--orientation", type=kvscript.whole(1, 8), default=None)
            made.add_argument("--model", default=None, help="the camera's model in the Exif block")
            made.add_argument("--quality", type=kvscript.whole(1, 100), default=92)
    args = parser.parse_args()
    from PIL import Image
    image = Image.fromarray(scene(args.size[0], args.size[1], args.seed, args.grain), "RGB")
    if args.kind == "png":
        image.save(args.path, compress_level=1)
        return
    import io
    out = io.BytesIO()
    image.save(out, "JPEG", quality=args.quality, subsampling=2, optimize=False, progressive=False)
    encoded = out.getvalue()
    with open(args.path, "wb") as f:
        if args.orientation is not None or args.model:
            f.write(encoded[:2] + exif_block(args.orientation, args.model) + encoded[2:])
        else:
            f.write(encoded)


if __name__ == "__main__":
    main()
