#!/usr/bin/env python3
"""Merges several Google Benchmark JSON files into one: the first file's context,
every file's benchmarks."""
import json
import sys


def main() -> int:
    if len(sys.argv) < 3:
        print("usage: merge_bench_json.py OUT IN...", file=sys.stderr)
        return 2
    out, inputs = sys.argv[1], sys.argv[2:]
    merged = None
    for path in inputs:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        if merged is None:
            merged = {"context": doc.get("context", {}), "benchmarks": []}
        merged["benchmarks"].extend(doc.get("benchmarks", []))
    with open(out, "w", encoding="utf-8") as f:
        json.dump(merged or {"context": {}, "benchmarks": []}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
