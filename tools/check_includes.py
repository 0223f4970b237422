#!/usr/bin/env python3
"""Include-direction check: each library folder includes only itself and the folders below it
in the layering, and never another library's internal/ headers; a library's public headers do
not include its own internal/ headers. Tests of a library (tests/<folder>/) may use what the
library may, the library's internal/ headers and tests/. Folders listed here that do not exist
yet are passed over. Prints each offending include; exits 1 when there is one."""

import os
import re
import sys

# folder: the folders it may include (besides itself). One line per folder.
LAYERS = {
    "platform": [],
    "models": ["platform"],
    "transform": ["platform", "models"],
    "datastore": ["platform", "models", "transform"],
    "query": ["platform", "models", "transform", "datastore"],
    # The programs' shared start-up: profiles, log folders and logging, fatal stops, TOML text,
    # command-line helpers.
    "program": ["platform", "models"],
    # Module folders and their migration, shared by the server and the sync program.
    "module_dirs": ["platform", "models", "transform", "datastore", "program"],
    "server/data_location": ["platform", "models", "transform", "datastore", "program",
                             "module_dirs"],
    "server/env": ["platform", "models", "transform", "datastore", "query", "program",
                   "module_dirs"],
    "server/http": ["platform", "models", "transform", "datastore", "query", "server/env"],
    # server/endpoints/ is part of the server library: the handlers and the state they share.
    "server": ["platform", "models", "transform", "datastore", "query", "program", "module_dirs",
               "server/data_location", "server/env", "server/http"],
    "client": ["platform", "models", "transform"],
    "sync": ["platform", "models", "transform", "datastore", "client", "program", "module_dirs"],
    "notify/client": ["platform", "models", "client"],
    "notify": ["platform", "models", "program", "notify/client", "client"],
}
# Further folders that only a library's tests may include.
TEST_EXTRAS = {
    "notify": ["query"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".cc", ".cpp", ".y")


def owner(path):
    """The layering folder that a project path belongs to (longest prefix), or None."""
    best = None
    for folder in LAYERS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_internal(path, folder):
    rest = path[len(folder) + 1:]
    return rest.startswith("internal/")


def check_file(root, rel, folder, testing, problems):
    allowed = {folder, *LAYERS[folder]}
    if testing:
        allowed.update(TEST_EXTRAS.get(folder, []))
    in_internal = not testing and is_internal(rel, folder)
    public_header = not testing and not in_internal and rel.endswith((".h", ".hpp"))
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if testing and target.startswith("tests/"):
                continue
            target_folder = owner(target)
            if target_folder is None:
                continue  # not a library header (generated files, third-party, …)
            where = f"{rel}:{number}: {target}"
            if target_folder not in allowed:
                problems.append(f"{where}: {folder} may not include {target_folder}")
            elif is_internal(target, target_folder) and target_folder != folder:
                problems.append(f"{where}: internal header of {target_folder}")
            elif public_header and is_internal(target, target_folder):
                problems.append(f"{where}: a public header of {folder} includes its internal/")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    for top, testing in (("", False), ("tests/", True)):
        for folder in LAYERS:
            base = os.path.join(root, top + folder)
            if not os.path.isdir(base):
                continue
            for dirpath, _, files in os.walk(base):
                for name in sorted(files):
                    if not name.endswith(SOURCES):
                        continue
                    rel = os.path.relpath(os.path.join(dirpath, name), root)
                    inner = rel[len(top):]
                    # A file of a deeper layering folder is checked as part of that folder.
                    if owner(inner) != folder:
                        continue
                    check_file(root, rel if not testing else rel, folder, testing, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
