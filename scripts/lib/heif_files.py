"""HEIF files as phones write them, assembled from pictures heif-enc (libheif-examples) codes: a
grid of tiles, 8-, 10- or 12-bit, with an Exif item (its camera model and orientation, after the
pictures' data), turned by 'irot' or mirrored by 'imir', with a thumbnail item; and HEIF files no
phone writes, for the decoder's bounds and refusals. heif-enc writes one picture, without Exif,
never turned: this codes each tile with it and writes the file's boxes around them. Run with
Debian's python3 (Pillow).

  grid      a picture of WIDTH x HEIGHT (format_images.py's photo) as a grid of TILE x TILE tiles
  single    the picture as one picture, in the same boxes
  shared    a grid of SIDE x SIDE whose tiles all name the bytes of one tile of noise
  hostile   a grid of 100 x 100 tiles of 64 x 64 (a few bytes of picture each, 10,000 items)
  turned    the picture coded by libheif's encoder itself (tools/heifencode's heif-encode: build it
            first with scripts/build.sh heif-encode), shown turned by --orientation N as libheif writes it: 'irot' and
            'imir', an odd-sized picture turned a quarter (5 to 8) as a grid of one tile whose
            'ispe' is the size shown; --bits 8|10, --alpha (an alpha picture of the same depth, a
            ramp from opaque on the left to clear on the right), --quality N (default 85),
            --encoder PROGRAM (default: build/tools/heifencode/heif-encode of the checkout)
  broken    a 120 x 90 grid of 64-pixel tiles with one FAULT: references (the grid's references
            one short of its rows x columns), missing (a reference to an item the file does not
            have), extents (a tile in 9,000 extents), past-end (a tile's extent past the file's
            end), method (a tile located by construction method 2), cut (the file cut short)

Options of grid and single: --bits 8|10|12, --model TEXT (an Exif item naming the camera),
--orientation N (the Exif item's orientation), --irot N (turns a quarter anticlockwise), --imir
AXIS (0: top to bottom, 1: left to right), --profile FILE (an ICC profile in a 'colr' box), --tile
N (64 to 4096, default 512: heif-enc codes a smaller picture as a larger one, cut to its size), --quality N (default 85), --grain N (a grain of up to N levels in blocks of 2 x 2
pixels, the same on R, G and B, over the photo's own: a photo's fine detail, which makes the file
larger; default 0), --thumbnail N (a thumbnail item of N pixels on its longer side, as heif-enc -t
writes one), --fillers N (N filler NAL units before each picture's own), --config-fillers N (an
array of N filler NAL units in the 'hvcC', at most 65535), --ispe-turned (the image's 'ispe' gives
its size turned a quarter, its picture and transformations as they are), --picture FILE (the picture
read from FILE, of WIDTH x HEIGHT, instead of format_images.py's photo). Of shared: --tile N
(default 512), --config-fillers N.

    /usr/bin/python3 scripts/lib/heif_files.py grid|single PATH WIDTH HEIGHT [options]
    /usr/bin/python3 scripts/lib/heif_files.py shared PATH SIDE [--tile N] [--config-fillers N]
    /usr/bin/python3 scripts/lib/heif_files.py hostile PATH
    /usr/bin/python3 scripts/lib/heif_files.py broken PATH FAULT
    /usr/bin/python3 scripts/lib/heif_files.py turned PATH WIDTH HEIGHT [--bits 8|10] [--alpha]
                                                  [--orientation N] [--quality N] [--encoder PROGRAM]
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

import kvscript


def _boxes(data, start, end):
    at = start
    while at + 8 <= end:
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if length == 1:
            length = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif length == 0:
            length = end - at
        yield kind, at + header, at + length
        at += length


def _child(data, start, end, kind):
    for k, body, stop in _boxes(data, start, end):
        if k == kind:
            return body, stop
    raise ValueError("no %s box" % kind.decode())


def read_picture(path):
    """The one picture of a file heif-enc wrote: its 'hvcC' body, its coded bytes and its 'colr'
    and 'pixi' boxes as written."""
    data = open(path, "rb").read()
    meta, meta_end = _child(data, 0, len(data), b"meta")
    meta += 4
    iprp, iprp_end = _child(data, meta, meta_end, b"iprp")
    ipco, ipco_end = _child(data, iprp, iprp_end, b"ipco")
    found = {"colr": [], "pixi": None, "hvcC": None}
    for kind, body, stop in _boxes(data, ipco, ipco_end):
        if kind == b"hvcC" and found["hvcC"] is None:
            found["hvcC"] = data[body:stop]
        elif kind == b"colr":
            found["colr"].append(data[body - 8:stop])
        elif kind == b"pixi":
            found["pixi"] = data[body - 8:stop]
    iloc, iloc_end = _child(data, meta, meta_end, b"iloc")
    version = data[iloc]
    sizes, more = data[iloc + 4], data[iloc + 5]
    offset_size, length_size, base_size = sizes >> 4, sizes & 15, more >> 4
    at = iloc + 6
    count = struct.unpack(">H", data[at:at + 2])[0]
    at += 2
    assert count >= 1

    def number(size):
        nonlocal at
        value = int.from_bytes(data[at:at + size], "big") if size else 0
        at += size
        return value

    number(2)  # the item
    if version >= 1:
        number(2)
    number(2)
    base = number(base_size)
    extents = number(2)
    coded = b""
    for _ in range(extents):
        offset = number(offset_size)
        length = number(length_size)
        coded += data[base + offset:base + offset + length]
    found["data"] = coded
    return found


def box(kind, body):
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_box(kind, version, flags, body):
    return box(kind, struct.pack(">I", version << 24 | flags) + body)


def exif_block(model=None, orientation=None):
    """A big-endian TIFF block whose IFD0 holds the camera model and orientation, after the Exif
    item's 4 bytes giving its header's offset (0)."""
    entries = []
    extra = b""
    count = (model is not None) + (orientation is not None)
    extra_at = 8 + 2 + count * 12 + 4
    if model is not None:
        text = model.encode() + b"\0"
        entries.append(struct.pack(">HHII", 0x0110, 2, len(text), extra_at + len(extra)))
        extra += text
    if orientation is not None:
        entries.append(struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0))
    tiff = b"MM\0*" + struct.pack(">I", 8) + struct.pack(">H", count) + b"".join(sorted(entries)) + b"\0\0\0\0" + extra
    return struct.pack(">I", 0) + tiff


FILLER = b"\x4c\x01\x80"  # a filler data NAL unit (type 38): its header and its trailing bits


def fillers(count, length_size=4):
    """`count` filler NAL units, each after its length in `length_size` bytes."""
    return (len(FILLER).to_bytes(length_size, "big") + FILLER) * count


def with_config_fillers(hvcc, count):
    """The 'hvcC' body `hvcc` with one more array, of `count` filler NAL units (at most 65535)."""
    arrays = hvcc[22]
    extra = struct.pack(">BH", 38, count) + (struct.pack(">H", len(FILLER)) + FILLER) * count
    return hvcc[:22] + bytes([arrays + 1]) + hvcc[23:] + extra


def write(path, width, height, tiles, picture, tile_width, tile_height, columns=1, model=None, orientation=None,
          irot=None, imir=None, profile=None, ispe_turned=False, thumbnail=None, fault=None, shared=False):
    """A HEIF file of `tiles` (coded pictures of `picture`'s configuration, by rows), a grid when
    there are more than one (or `columns` > 1); `thumbnail` a coded picture of its own (code()'s
    view, with its "width" and "height") given as the primary's thumbnail item; `ispe_turned` has
    the primary's 'ispe' give its size turned a quarter; `shared` has every tile's location name
    the first tile's bytes; `fault` one of FAULTS."""
    grid = len(tiles) > 1 or columns > 1
    rows = len(tiles) // columns
    first_tile = 2 if grid else 1
    ids = list(range(first_tile, first_tile + len(tiles)))
    primary = 1
    exif = exif_block(model, orientation) if model is not None or orientation is not None else None
    thumb_id = ids[-1] + 1 if thumbnail is not None else None
    exif_id = ids[-1] + 1 + (thumbnail is not None)
    items = ([(1, b"grid")] if grid else []) + [(i, b"hvc1") for i in ids]
    items += ([(thumb_id, b"hvc1")] if thumbnail is not None else []) + ([(exif_id, b"Exif")] if exif else [])
    idat = b""
    if grid:
        wide = width > 65535 or height > 65535
        idat = struct.pack(">BBBB", 0, 1 if wide else 0, rows - 1, columns - 1) + struct.pack(
            ">II" if wide else ">HH", width, height)
    pieces = [(i, t) for i, t in zip(ids, tiles)]
    if shared:
        pieces = pieces[:1]
    pieces += ([(thumb_id, thumbnail["data"])] if thumbnail is not None else []) + ([(exif_id, exif)] if exif else [])
    # Properties: 1 hvcC, 2 the tile's ispe, 3 the image's ispe, then colr, pixi, irot, imir, and
    # the thumbnail's hvcC and ispe.
    shown = (height, width) if ispe_turned else (width, height)
    properties = [box(b"hvcC", picture["hvcC"]),
                  full_box(b"ispe", 0, 0, struct.pack(">II", *(shown if not grid else (tile_width, tile_height))))]
    properties.append(full_box(b"ispe", 0, 0, struct.pack(">II", *shown)))
    described = []
    colr = [box(b"colr", b"prof" + profile)] if profile is not None else picture["colr"]
    for c in colr:
        properties.append(c)
        described.append(len(properties))
    pixi = None
    if picture["pixi"] is not None:
        properties.append(picture["pixi"])
        pixi = len(properties)
    transforms = []
    if irot is not None:
        properties.append(box(b"irot", bytes([irot & 3])))
        transforms.append(len(properties))
    if imir is not None:
        properties.append(box(b"imir", bytes([imir & 1])))
        transforms.append(len(properties))
    thumb_properties = []
    if thumbnail is not None:
        properties.append(box(b"hvcC", thumbnail["hvcC"]))
        properties.append(full_box(b"ispe", 0, 0, struct.pack(">II", thumbnail["width"], thumbnail["height"])))
        thumb_properties = [0x80 | (len(properties) - 1), len(properties)] + [0x80 | t for t in transforms]
    assert len(properties) < 128
    associations = []
    tile_properties = [0x81, 2] + ([pixi] if pixi else [])
    if grid:
        associations.append((1, [3] + described + ([pixi] if pixi else []) + [0x80 | t for t in transforms]))
        associations += [(i, tile_properties) for i in ids]
    else:
        associations.append((1, tile_properties + described + [0x80 | t for t in transforms]))
    if thumbnail is not None:
        associations.append((thumb_id, thumb_properties))
    ipma = struct.pack(">I", len(associations)) + b"".join(
        struct.pack(">HB", i, len(a)) + bytes(a) for i, a in associations)
    iprp = box(b"iprp", box(b"ipco", b"".join(properties)) + full_box(b"ipma", 0, 0, ipma))
    # A grid's tiles are hidden: they are no image of their own.
    infe = b"".join(full_box(b"infe", 2, 1 if grid and i in ids else 0, struct.pack(">HH4s", i, 0, t) + b"\0")
                    for i, t in items)
    iinf = full_box(b"iinf", 0, 0, struct.pack(">H", len(items)) + infe)
    references = []
    if grid:
        named = list(ids)
        if fault == "references":
            named = named[:-1]
        elif fault == "missing":
            named[-1] = 999
        references.append(box(b"dimg", struct.pack(">HH", 1, len(named)) + b"".join(struct.pack(">H", i) for i in named)))
    if thumbnail is not None:
        references.append(box(b"thmb", struct.pack(">HHH", thumb_id, 1, primary)))
    if exif:
        references.append(box(b"cdsc", struct.pack(">HHH", exif_id, 1, primary)))
    iref = full_box(b"iref", 0, 0, b"".join(references)) if references else b""
    hdlr = full_box(b"hdlr", 0, 0, b"\0\0\0\0pict" + b"\0" * 12 + b"\0")
    pitm = full_box(b"pitm", 0, 0, struct.pack(">H", primary))
    ftyp = box(b"ftyp", b"heic\0\0\0\0mif1heic")

    def meta(mdat_start, file_size=0):
        entries = []
        if grid:
            entries.append(struct.pack(">HHHHII", 1, 1, 0, 1, 0, len(idat)))
        at = mdat_start
        where = {}
        for i, piece in pieces:
            where[i] = (at, len(piece))
            at += len(piece)
        for i, _ in items:
            if i == 1 and grid:
                continue
            offset, length = where[i] if i in where else where[ids[0]]
            method, extents = 0, [(offset, length)]
            if i == ids[-1] and fault == "extents":
                extents = [(offset, 1)] * 9000
            elif i == ids[-1] and fault == "past-end":
                extents = [(file_size + 1000, length)]
            elif i == ids[-1] and fault == "method":
                method = 2
            entries.append(struct.pack(">HHHH", i, method, 0, len(extents)) +
                           b"".join(struct.pack(">II", o, n) for o, n in extents))
        iloc = full_box(b"iloc", 1, 0, bytes([0x44, 0x00]) + struct.pack(">H", len(entries)) + b"".join(entries))
        return full_box(b"meta", 0, 0, hdlr + pitm + iloc + iinf + iref + iprp + (box(b"idat", idat) if grid else b""))

    start = len(ftyp) + len(meta(0)) + 8
    body = b"".join(piece for _, piece in pieces)
    size = start + len(body)
    data = ftyp + meta(start, size) + box(b"mdat", body)
    if fault == "cut":
        data = data[:start + len(body) * 2 // 3]
    with open(path, "wb") as out:
        out.write(data)


def png16(path, image):
    """An RGB PNG of 16 bits a sample (Pillow writes RGB at 8 only): each 8-bit level widened."""
    width, height = image.size
    raw = image.convert("RGB").tobytes()
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for value in raw[y * width * 3:(y + 1) * width * 3]:
            rows += struct.pack(">H", value * 257)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def code(image, scratch, bits, quality, name="tile"):
    """`image` coded by heif-enc at `bits` bits a sample: read_picture's view of it."""
    source = os.path.join(scratch, name + ".png")
    coded = os.path.join(scratch, name + ".heic")
    if bits > 8:
        png16(source, image)
        command = ["heif-enc", "-b", str(bits), "-q", str(quality), "-o", coded, source]
    else:
        image.save(source)
        command = ["heif-enc", "-q", str(quality), "-o", coded, source]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return read_picture(coded)


def make(kind, path, width, height, bits=8, tile=512, quality=85, grain=0, fillers_in_data=0, config_fillers=0,
         thumbnail=None, source=None, **boxes):
    from PIL import Image
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import format_images
    format_images.Image = Image
    if source is not None:
        picture = Image.open(source).convert("RGB")
        if picture.size != (width, height):
            kvscript.usage_error("heif_files.py", "--picture %s is %d x %d, not %d x %d" % (source, *picture.size, width, height))
    else:
        picture = format_images.picture(width, height)
    if grain > 0:
        from PIL import ImageChops
        # In blocks of 2 x 2 pixels: detail a photo's camera resolves, not a pixel's noise.
        half = ((width + 1) // 2, (height + 1) // 2)
        noise = random.Random(width * 31 + height).randbytes(half[0] * half[1])
        detail = Image.frombytes("L", half, bytes(n % (grain + 1) for n in noise))
        detail = detail.resize((half[0] * 2, half[1] * 2), Image.NEAREST).crop((0, 0, width, height))
        picture = ImageChops.add(picture, Image.merge("RGB", (detail, detail, detail)))
    with tempfile.TemporaryDirectory() as scratch:
        small = None
        if thumbnail is not None:
            # As heif-enc -t makes it: the picture scaled to `thumbnail` pixels on its longer side.
            scale = thumbnail / max(width, height)
            size = (max(1, round(width * scale)), max(1, round(height * scale)))
            small = code(picture.resize(size, Image.LANCZOS), scratch, bits, quality, "thumbnail")
            small["width"], small["height"] = size

        def padded(coded):
            # Filler units before the picture's own, each after its length (hvcC's length size).
            return fillers(fillers_in_data, (coded["hvcC"][21] & 3) + 1) + coded["data"]

        def configured(coded):
            if config_fillers:
                coded["hvcC"] = with_config_fillers(coded["hvcC"], config_fillers)
            return coded

        if kind == "single":
            coded = configured(code(picture, scratch, bits, quality))
            write(path, width, height, [padded(coded)], coded, width, height, thumbnail=small, **boxes)
            return
        columns, rows = -(-width // tile), -(-height // tile)
        canvas = Image.new("RGB", (columns * tile, rows * tile))
        canvas.paste(picture, (0, 0))
        tiles = []
        configuration = None
        for r in range(rows):
            for c in range(columns):
                coded = code(canvas.crop((c * tile, r * tile, (c + 1) * tile, (r + 1) * tile)), scratch, bits, quality)
                if configuration is None:
                    configuration = configured(coded)
                tiles.append(padded(coded))
        write(path, width, height, tiles, configuration, tile, tile, columns, thumbnail=small, **boxes)


def hostile(path):
    from PIL import Image
    with tempfile.TemporaryDirectory() as scratch:
        coded = code(Image.new("RGB", (64, 64), (120, 140, 160)), scratch, 8, 50)
    write(path, 6400, 6400, [coded["data"]] * 10000, coded, 64, 64, 100)


def shared(path, side, tile, config_fillers=0):
    """A grid of `side` x `side` whose tiles of `tile` pixels all name the bytes of one noisy tile."""
    from PIL import Image
    noise = random.Random(side).randbytes(tile * tile * 3)
    with tempfile.TemporaryDirectory() as scratch:
        coded = code(Image.frombytes("RGB", (tile, tile), noise), scratch, 8, 85)
    if config_fillers:
        coded["hvcC"] = with_config_fillers(coded["hvcC"], config_fillers)
    count = -(-side // tile)
    write(path, side, side, [coded["data"]] * (count * count), coded, tile, tile, count, shared=True)


FAULTS = {
    "references": "the grid's references one short of its rows x columns",
    "missing": "a tile reference naming an item the file does not have",
    "extents": "a tile located by 9,000 extents",
    "past-end": "a tile's extent past the end of the file",
    "method": "a tile located by construction method 2 (an offset into another item)",
    "cut": "the file cut short, two thirds into its pictures' data",
}


def broken(path, fault):
    """A 120 x 90 grid of 64-pixel tiles with `fault` (FAULTS)."""
    make("grid", path, 120, 90, tile=64, fault=fault)


def _bits(text):
    if text not in ("8", "10", "12"):
        raise argparse.ArgumentTypeError("'%s' is not 8, 10 or 12" % text)
    return int(text)


def _encoder_bits(text):
    if text not in ("8", "10"):
        raise argparse.ArgumentTypeError("'%s' is not 8 or 10" % text)
    return int(text)


def turned(path, width, height, bits, alpha, orientation, quality, encoder):
    """format_images.py's photo of `width` x `height` coded by libheif's encoder (`encoder`:
    heif-encode), shown turned by `orientation`, at `bits` bits, with an alpha ramp when `alpha`."""
    from PIL import Image
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import format_images
    format_images.Image = Image
    picture = format_images.picture(width, height).convert("RGB")
    if alpha:
        ramp = Image.frombytes("L", (width, height),
                               bytes(255 - x * 255 // max(1, width - 1) for _ in range(height) for x in range(width)))
        picture.putalpha(ramp)
    samples = picture.tobytes()
    if bits > 8:
        samples = b"".join((v * 1023 // 255).to_bytes(2, "big") for v in samples)
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "samples.raw")
        with open(raw, "wb") as out:
            out.write(samples)
        command = [encoder, "--bits", str(bits), "--orientation", str(orientation), "--quality", str(quality)]
        command += ["--alpha"] if alpha else []
        subprocess.run(command + ["--", raw, str(width), str(height), path], check=True)


def main():
    name = "heif_files.py"
    parser = kvscript.parser(__doc__)
    parser.prog = name
    commands = parser.add_subparsers(dest="kind", required=True, metavar="COMMAND")
    for kind in ("grid", "single"):
        # Named as the script is, so that a usage error ends "see 'heif_files.py --help'".
        made = commands.add_parser(kind, prog=name)
        made.add_argument("path", type=kvscript.output_file)
        made.add_argument("width", type=kvscript.whole(1, 16383))
        made.add_argument("height", type=kvscript.whole(1, 16383))
        made.add_argument("--bits", type=_bits, default=8)
        made.add_argument("--model")
        made.add_argument("--orientation", type=kvscript.whole(1, 8))
        made.add_argument("--irot", type=kvscript.whole(0, 3))
        made.add_argument("--imir", type=kvscript.whole(0, 1))
        made.add_argument("--profile", type=kvscript.input_file)
        made.add_argument("--tile", type=kvscript.whole(64, 4096), default=512)
        made.add_argument("--quality", type=kvscript.whole(1, 100), default=85)
        made.add_argument("--grain", type=kvscript.whole(0, 128), default=0)
        made.add_argument("--fillers", type=kvscript.whole(0, 10000000), default=0)
        made.add_argument("--config-fillers", type=kvscript.whole(0, 65535), default=0)
        made.add_argument("--ispe-turned", action="store_true")
        made.add_argument("--thumbnail", type=kvscript.whole(16, 4096))
        made.add_argument("--picture", type=kvscript.input_file)
    made = commands.add_parser("shared", prog=name)
    made.add_argument("path", type=kvscript.output_file)
    made.add_argument("side", type=kvscript.whole(16, 16384))
    made.add_argument("--tile", type=kvscript.whole(64, 4096), default=512)
    made.add_argument("--config-fillers", type=kvscript.whole(0, 65535), default=0)
    made = commands.add_parser("hostile", prog=name)
    made.add_argument("path", type=kvscript.output_file)
    made = commands.add_parser("broken", prog=name)
    made.add_argument("path", type=kvscript.output_file)
    made.add_argument("fault", choices=sorted(FAULTS))
    made = commands.add_parser("turned", prog=name)
    made.add_argument("path", type=kvscript.output_file)
    made.add_argument("width", type=kvscript.whole(1, 16384))
    made.add_argument("height", type=kvscript.whole(1, 16384))
    made.add_argument("--bits", type=_encoder_bits, default=8)
    made.add_argument("--alpha", action="store_true")
    made.add_argument("--orientation", type=kvscript.whole(1, 8), default=1)
    made.add_argument("--quality", type=kvscript.whole(1, 100), default=85)
    made.add_argument("--encoder", type=kvscript.program)
    args = parser.parse_args()
    if args.kind == "turned":
        encoder = args.encoder or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "tools",
                                               "heifencode", "heif-encode")
        if not os.access(encoder, os.X_OK):
            kvscript.usage_error(name, "no heif-encode at %s (build it first: scripts/build.sh heif-encode)" % encoder)
        turned(args.path, args.width, args.height, args.bits, args.alpha, args.orientation, args.quality, encoder)
    elif args.kind == "hostile":
        hostile(args.path)
    elif args.kind == "shared":
        shared(args.path, args.side, args.tile, args.config_fillers)
    elif args.kind == "broken":
        broken(args.path, args.fault)
    else:
        options = {"bits": args.bits, "tile": args.tile, "quality": args.quality, "grain": args.grain,
                   "fillers_in_data": args.fillers, "config_fillers": args.config_fillers,
                   "thumbnail": args.thumbnail, "ispe_turned": args.ispe_turned, "source": args.picture}
        for option in ("model", "orientation", "irot", "imir"):
            if getattr(args, option) is not None:
                options[option] = getattr(args, option)
        if args.profile is not None:
            options["profile"] = open(args.profile, "rb").read()
        make(args.kind, args.path, args.width, args.height, **options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
