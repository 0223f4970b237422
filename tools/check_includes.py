#!/usr/bin/env python3
"""Include-direction check: each library folder includes only itself and the folders that the
layering table allows (cmake/layering.txt, which the build's link lines follow too), and never
another library's internal/ headers; a library's public headers do not include its own
internal/ headers. Tests of a library (tests/<folder>/) may use what the library may, the
library's internal/ headers and tests/. Folders of the table that do not exist are passed over.
Prints each offending include; exits 1 when there is one."""

import os
import re
import sys

LAYERING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "layering.txt")


def read_layering(path):
    """The table of cmake/layering.txt: {folder: [folders it may include]} and
    {folder: [further folders its tests may include]}."""
    layers, test_extras = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, rest = line.partition(":")
            if not sep:
                sys.exit(f"{path}:{number}: expected 'folder: folders…'")
            name, folders = name.strip(), rest.split()
            if name.endswith(" tests"):
                test_extras[name[:-len(" tests")].strip()] = folders
            else:
                layers[name] = folders
    for folder, used in [*layers.items(), *test_extras.items()]:
        for other in used:
            if other not in layers:
                sys.exit(f"{path}: {folder} names {other}, which has no line of its own")
    return layers, test_extras


# folder: the folders it may include (besides itself).
LAYERS, TEST_EXTRAS = read_layering(LAYERING)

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
