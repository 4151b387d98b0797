#!/usr/bin/env python3
"""Runs check_layering.py on small trees: a sound one passes; an upward include, an upward link,
a circle inside one layer, an include up platform's rooms, an include up the steps of
platform/images' files and a file of it no step places (a format's decoder without its row in the
formats' table among them) are each reported; a new row's decoder files are placed by the row alone.

Run by CTest: check_layering_test.py <path of check_layering.py>
"""

import os
import subprocess
import sys
import tempfile

LAYERS = ["platform", "low", "mid other", "top"]
SOUND = {
    "platform/base/m.h": "",
    "platform/cli/c.h": '#include "platform/base/m.h"\n',
    "platform/app/a.h": '#include "platform/cli/c.h"\n',
    "platform/images/image.h": '#include "platform/app/a.h"\n#include "platform/images/image_decoders.h"\n',
    "platform/images/image_decoders.cpp": '#include "platform/images/png_decoder.h"\n',
    "platform/images/png_decoder.h": '#include "platform/images/decoded_image.h"\n',
    "platform/images/decoded_image.h": "",
    "platform/formats/image_signature.h": ('inline constexpr ImageFormatRow kImageFormats[] = {\n'
                                           '    {ImageSignature::png, "PNG", "public.png", nullptr, true, signatures::png},\n'
                                           '    {ImageSignature::gif, "GIF", "com.compuserve.gif", nullptr, true, signatures::gif},\n'
                                           '};\n'),
    "low/a.h": "",
    "mid/b.cpp": '#include "low/a.h"\n#include "other/c.h"\n',
    "other/c.h": '#include "low/a.h"\n',
    "top/main.cpp": '#include "mid/b.h"\n',
}
CASES = [
    # (what is wrong, extra files, extra links, expected words)
    ("an upward include", {"low/up.cpp": '#include "mid/b.h"\n'}, "",
     "include: low/up.cpp: low uses mid, a higher layer"),
    ("an upward link", {}, "low\tlow\tmid\tmid\n", "link: library low links mid: low uses mid"),
    ("a circle in one layer", {"other/back.cpp": '  #  include "mid/b.h"\n'}, "",
     "include: circle between mid, other"),
    ("an include from a lower room into a higher one", {"platform/cli/up.h": '#include "platform/app/a.h"\n'}, "",
     "include: platform/cli/up.h: platform/cli uses platform/app, a higher room"),
    ("an include into a room above app", {"platform/files/f.h": '#include "platform/images/image.h"\n'}, "",
     "platform/files uses platform/images, a higher room"),
    ("a format file including the driver",
     {"platform/images/gif_coding.h": '#include "platform/images/decoded_image.h"\n#include "platform/images/image.h"\n'},
     "", "include: platform/images/gif_coding.h: a formats file includes platform/images/image.h, of the higher step driver"),
    ("a picture type including the decoders' table",
     {"platform/images/decode_bounds.h": '#include "platform/images/image_decoders.h"\n'}, "",
     "platform/images/decode_bounds.h: a types file includes platform/images/image_decoders.h"),
    ("a file no step places", {"platform/images/stray.cpp": ""}, "",
     "platform/images/stray.cpp: no step of platform/images's order places it"),
    ("a format's decoder without its row", {"platform/images/ppm_coding.cpp": '#include "platform/images/decoded_image.h"\n'},
     "", "platform/images/ppm_coding.cpp: no step of platform/images's order places it"),
]

# A format added: its row in the table places its decoder's files among the format decoders.
WITH_ROW = {
    "platform/formats/image_signature.h": SOUND["platform/formats/image_signature.h"].replace(
        "};", '    {ImageSignature::ppm, "PPM", "public.pbm", nullptr, false, signatures::ppm},\n};'),
    "platform/images/ppm_coding.cpp": '#include "platform/images/decoded_image.h"\n',
    "platform/images/image_decoders.cpp": '#include "platform/images/png_decoder.h"\n#include "platform/images/ppm_coding.h"\n',
}


def run(checker, files, links):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        graph = os.path.join(root, "graph.tsv")
        with open(graph, "w", encoding="utf-8") as f:
            f.write("mid\tmid\tlow\tlow\n" + links)
        command = [sys.executable, checker, "--root", root, "--links", graph]
        for layer in LAYERS:
            command += ["--layer", layer]
        return subprocess.run(command, capture_output=True, text=True)


def main():
    checker = sys.argv[1]
    failures = 0
    result = run(checker, SOUND, "")
    if result.returncode != 0:
        print(f"FAIL: a sound tree was refused: {result.stdout}")
        failures += 1
    result = run(checker, dict(SOUND, **WITH_ROW), "")
    if result.returncode != 0:
        print(f"FAIL: a format's decoder with its row was refused: {result.stdout}")
        failures += 1
    for name, files, links, expected in CASES:
        result = run(checker, dict(SOUND, **files), links)
        if result.returncode == 0 or expected not in result.stdout:
            print(f"FAIL: {name}: exit {result.returncode}, output {result.stdout!r}")
            failures += 1
    total = len(CASES) + 2
    print(f"{total - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
