#!/usr/bin/env python3
"""Checks that every test file compiles on its own, as a developer's default build (one file
per translation unit) compiles it, while CI builds the test programs in unity batches, where a
file may lean on a neighbour's includes or using-declarations without anyone seeing it.

Usage: check-test-files.py <configured tree without unity batches> <parallel jobs>

Each test file's command from the tree's compile_commands.json runs with -fsyntax-only: the
compiler parses, checks and instantiates everything, and writes nothing, a fraction of the
time of a compile. The tree's shared precompiled header must have been built (target
zel_test_pch). The flags are the tree's own, so with -Werror there a warning fails the check
too. Prints each failing file's messages; exits 1 when any file fails.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def test_files(tree):
    with open(os.path.join(tree, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    for e in entries:
        src = e["file"]
        if "/tests/" not in src or not src.endswith(".cpp") or src in seen:
            continue
        seen.add(src)
        yield e


def syntax_only(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-fsyntax-only"]


def check(entry):
    r = subprocess.run(syntax_only(entry), cwd=entry["directory"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    return entry["file"], r.returncode, r.stdout


def main():
    if len(sys.argv) != 3:
        print("usage: check-test-files.py <tree> <jobs>", file=sys.stderr)
        return 2
    tree, jobs = sys.argv[1], int(sys.argv[2])
    entries = list(test_files(tree))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for src, rc, text in pool.map(check, entries):
            if rc != 0 or text.strip():
                failed += 1
                print(f"---- {os.path.relpath(src)}: exit {rc}")
                print(text, end="")
    print(f"{len(entries)} test files checked on their own, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
