#!/usr/bin/env python3
"""The docs read as a description of the system, not of the work on it:

- no words that only make sense to whoever wrote them ("this stop", "the round before", ...) in
  any page under DOCS_DIR;
- docs/architecture.md: no paragraph or bullet over 200 words, and at most 14,000 words in all
  (counted as `wc -w` counts them), so it stays a map a maintainer reads whole;
- docs/tools.md, a reference: no line over 400 characters and no paragraph or bullet over 200
  words;
- docs/performance.md: "Goals not met" holds one paragraph per row (or group of rows) that its
  table does not mark met ("yes"), each of at most about 150 words, and none for a met row; "What
  CI costs" is at most 1,200 words, its figures one cold run's, named by its commit and its
  machine's speed.

    docs_prose_test.py DOCS_DIR
"""
import os
import re
import sys

ARCHITECTURE_WORDS = 14000
CI_COST_WORDS = 1200
UNDATED = re.compile(r"this stop|round before|latest round|previous stop|this round|the latest", re.I)


def blocks(text):
    """Paragraphs and bullets, code blocks and tables left out."""
    out, current = [], []
    for line in text.split("\n"):
        starts = re.match(r"^([-*] |\d+\. )", line)
        if not line.strip() or line.startswith(("#", "    ", "|")) or starts:
            if current:
                out.append(" ".join(current))
            current = [line] if starts else []
            continue
        current.append(line)
    if current:
        out.append(" ".join(current))
    return out


def row_numbers(label):
    """'Row 1' -> ['1']; 'Row 1a' -> ['1a']; 'Rows 28–30' -> ['28', '29', '30']."""
    match = re.match(r"Rows? (\d+)([a-z]?)(?:[–-](\d+))?", label)
    if not match:
        return []
    if match.group(2):
        return [match.group(1) + match.group(2)]
    first, last = int(match.group(1)), int(match.group(3) or match.group(1))
    return [str(n) for n in range(first, last + 1)]


def main():
    docs = sys.argv[1]
    failures = []
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            with open(os.path.join(docs, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if UNDATED.search(line):
                        failures.append(f"{name}:{number}: undated reference: {line.strip()[:80]}")
    for name in ("architecture.md", "tools.md"):
        with open(os.path.join(docs, name), encoding="utf-8") as f:
            text = f.read()
        for block in blocks(text):
            if len(block.split()) > 200:
                failures.append(f"{name}: {len(block.split())} words: {block[:80]}")
        if name == "architecture.md" and len(text.split()) > ARCHITECTURE_WORDS:
            failures.append(f"{name}: {len(text.split())} words, over {ARCHITECTURE_WORDS:,}: cut repetition")
    with open(os.path.join(docs, "tools.md"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if len(line.rstrip("\n")) > 400:
                failures.append(f"tools.md:{number}: {len(line.rstrip())} characters: {line[:80]}")
    with open(os.path.join(docs, "performance.md"), encoding="utf-8") as f:
        text = f.read()
    unmet = set()
    for line in text.split("\n"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 7 and re.fullmatch(r"\d+[a-z]?", cells[0]):
            if not cells[6].startswith("yes"):
                unmet.add(cells[0])
    section = text.split("## Goals not met", 1)[1].split("\n## ", 1)[0] if "## Goals not met" in text else ""
    explained = set()
    for block in blocks(section):
        match = re.match(r"\*\*(Rows? [^,*]+)", block)
        if not match:
            continue
        rows = row_numbers(match.group(1))
        explained.update(rows)
        for row in rows:
            if row not in unmet:
                failures.append(f"performance.md: Goals not met explains row {row}, which its table marks met")
        if len(block.split()) > 160:
            failures.append(f"performance.md: {match.group(1)}: {len(block.split())} words")
    ci = text.split("## What CI costs", 1)[1].split("\n## ", 1)[0] if "## What CI costs" in text else ""
    if not ci or len(ci.split()) > CI_COST_WORDS:
        failures.append(f"performance.md: What CI costs: {len(ci.split())} words (at most {CI_COST_WORDS:,}): "
                        "the stage table, the scaling rule and why each stage stays; the history is the git log's")
    runs = re.findall(r"cold run, of commit ([0-9a-f]{7,40}) \([^)]*machine-speed\.sh` ([0-9.]+) CPU-s", ci)
    if len(runs) != 1:
        failures.append(f"performance.md: What CI costs names {len(runs)} cold runs by commit and machine speed (one wanted)")
    for row in sorted(unmet - explained):
        failures.append(f"performance.md: row {row} is not met and Goals not met does not say why")
    for failure in failures:
        print(failure)
    print(f"{len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
