#!/usr/bin/python3
"""Checks a metrics exposition with the Prometheus client's own parser.

usage: check_exposition.py [--openmetrics] EXPECTED_JSON EXPOSITION_FILE

With --openmetrics the exposition is read with the client's OpenMetrics parser, which checks the
format itself (metadata before samples, counter samples named "_total", the closing "# EOF");
otherwise with its text-format parser, after the lint below.

EXPECTED_JSON lists every metric the node may expose ({name, type, labels, help}); "-" skips the
comparison with it (format and lint checks only). The script
fails (exit 1, one finding per line on stdout) on a parse error, a lint finding (missing or
repeated HELP/TYPE, a sample outside its family, a counter name without "_total" or a gauge name
with it, a repeated series) or a family whose type, help or label names differ from EXPECTED_JSON.
On success it prints every parsed sample as one line: name TAB labels as JSON TAB value.
"""

import json
import re
import sys

from prometheus_client.openmetrics.parser import (
    text_string_to_metric_families as openmetrics_families,
)
from prometheus_client.parser import text_string_to_metric_families as text_families

SAMPLE_RE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})?\s+(\S+)$")


def lint(text):
    findings = []
    helped, typed = set(), {}
    current = None
    for n, line in enumerate(text.split("\n"), 1):
        if line == "":
            continue
        if line.startswith("# HELP "):
            name = line[7:].split(" ", 1)[0]
            if name in helped:
                findings.append(f"line {n}: second HELP for {name}")
            helped.add(name)
            current = name
            continue
        if line.startswith("# TYPE "):
            parts = line[7:].split(" ")
            if len(parts) != 2:
                findings.append(f"line {n}: malformed TYPE line")
                continue
            name, kind = parts
            if name in typed:
                findings.append(f"line {n}: second TYPE for {name}")
            if name != current:
                findings.append(f"line {n}: TYPE for {name} without HELP before it")
            typed[name] = kind
            if kind == "counter" and not name.endswith("_total"):
                findings.append(f"{name}: counter names should have \"_total\" suffix")
            if kind != "counter" and name.endswith("_total"):
                findings.append(f"{name}: non-counter metrics should not have \"_total\" suffix")
            continue
        if line.startswith("#"):
            findings.append(f"line {n}: unexpected comment")
            continue
        m = SAMPLE_RE.match(line)
        if not m:
            findings.append(f"line {n}: not a sample line: {line!r}")
            continue
        if m.group(1) != current or current not in typed:
            findings.append(f"line {n}: sample {m.group(1)} outside its family")
    for name in helped:
        if name not in typed:
            findings.append(f"{name}: HELP without TYPE")
    if text and not text.endswith("\n"):
        findings.append("exposition does not end with a newline")
    return findings


def main():
    args = sys.argv[1:]
    openmetrics = args[0] == "--openmetrics"
    if openmetrics:
        args = args[1:]
    expected = None
    if args[0] != "-":
        expected = {m["name"]: m for m in json.load(open(args[0], encoding="utf-8"))}
    text = open(args[1], encoding="utf-8").read()
    findings = [] if openmetrics else lint(text)
    samples = []
    try:
        parse = openmetrics_families if openmetrics else text_families
        families = list(parse(text))
    except Exception as e:  # the parser raises ValueError and friends
        print(f"parse error: {e}")
        return 1
    seen = set()
    for fam in families:
        # The parser names a counter family without its "_total".
        name = fam.name + "_total" if fam.type == "counter" else fam.name
        if expected is None:
            want = {"type": fam.type, "help": fam.documentation, "labels": None}
        else:
            want = expected.get(name)
        if want is None:
            findings.append(f"{name}: not an expected metric")
            continue
        if fam.type != want["type"]:
            findings.append(f"{name}: type {fam.type}, want {want['type']}")
        if fam.documentation != want["help"]:
            findings.append(f"{name}: help {fam.documentation!r}, want {want['help']!r}")
        for s in fam.samples:
            if s.name != name:
                findings.append(f"{name}: sample named {s.name}")
            if want["labels"] is not None and sorted(s.labels) != sorted(want["labels"]):
                findings.append(f"{name}: labels {sorted(s.labels)}, want {sorted(want['labels'])}")
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen:
                findings.append(f"{name}: repeated series {s.labels}")
            seen.add(key)
            labels = json.dumps(s.labels, sort_keys=True, ensure_ascii=False)
            samples.append(f"{s.name}\t{labels}\t{s.value!r}")
    if findings:
        for f in findings:
            print(f)
        return 1
    for s in samples:
        print(s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
