#!/usr/bin/env python3
"""Runs clang's front-end checks (the thread-safety analysis among them) over every file of the
given targets that the build folder has not compiled yet, without generating code: each file is
parsed with its own compile command and -fsyntax-only, so its warnings are errors as in the
build. Generated sources are left out: ninja would build much else before writing them.

Usage: tools/clang_check.py <build folder> <target>...; QX_JOBS sets the parallelism."""

import concurrent.futures
import os
import re
import subprocess
import sys

COMPILE = re.compile(r"^(?:\S*ccache )?(\S*clang\+\+\S*) (.*) -o (\S+) -c (\S+)$")


def main():
    build, targets = sys.argv[1], sys.argv[2:]
    listed = subprocess.run(["ninja", "-C", build, "-t", "commands", *targets], check=True,
                            capture_output=True, text=True).stdout
    parse = []
    for line in listed.splitlines():
        m = COMPILE.match(line)
        if not m or os.path.exists(os.path.join(build, m.group(3))):
            continue
        compiler, flags, _, source = m.groups()
        if not os.path.relpath(os.path.abspath(source), os.path.abspath(build)).startswith(".."):
            continue  # generated (the web UI's file table): no locks, and written only late
        flags = re.sub(r" -MD -MT \S+ -MF \S+", "", flags)
        parse.append(f"{compiler} {flags} -fsyntax-only {source}")

    def run(command):
        return subprocess.run(command, shell=True, cwd=build, capture_output=True, text=True)

    jobs = int(os.environ.get("QX_JOBS") or os.cpu_count())
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for done in pool.map(run, parse):
            sys.stderr.write(done.stdout + done.stderr)
            failed += done.returncode != 0
    print(f"clang checked {len(parse)} files: {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
