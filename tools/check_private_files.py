#!/usr/bin/env python3
"""Private-files check: the programs' code outside platform/ creates folders and files only
through platform/private_files.h and the writers of platform/ built on it (atomic_file.h,
file_lock.h, file_copy.h, log_output.h), which make them for their owner alone; a database is
created only through datastore/sqlite/connection.h. Prints each call that creates a folder or a
file another way (they would get 0755 or 0644 under the usual umask); exits 1 when there is one.
Tests and benchmarks are not checked."""

import os
import re
import sys

CHECKED = ["models", "transform", "datastore", "query", "program", "module_dirs", "server", "client",
           "sync", "notify"]
SOURCES = (".h", ".hpp", ".cc", ".cpp", ".y")

# (pattern, what it creates, the files allowed to use it)
CALLS = [
    (re.compile(r"\bcreate_director(?:y|ies)\s*\("), "a folder with the umask's permissions", []),
    (re.compile(r"(?<![\w.>])(?:::)?mkdir(?:at)?\s*\("), "a folder", []),
    (re.compile(r"(?<![\w.>])(?:::)?open(?:at)?\s*\([^;]*\bO_CREAT\b"), "a file", []),
    (re.compile(r"(?<![\w.>])(?:::)?creat\s*\("), "a file", []),
    (re.compile(r"\bfopen\s*\([^;]*,\s*\"[^\"]*[wa+]"), "a file 0666 less the umask", []),
    (re.compile(r"\b(?:std::)?ofstream\b|\bstd::fstream\b"), "a file 0666 less the umask", []),
    (re.compile(r"\bmk(?:s|os)temps?\w*\s*\("), "a named temporary file", []),
    (re.compile(r"\w+_file_sink\w*"), "a log file 0644", []),
    (re.compile(r"\bsqlite3_open\w*\s*\("), "a database 0644",
     ["datastore/sqlite/connection.cc"]),
]
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def strip_comments(text):
    """The text with comments blanked out, line breaks kept (so that line numbers hold)."""
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    for folder in CHECKED:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = strip_comments(f.read())
                for pattern, what, allowed in CALLS:
                    if rel in allowed:
                        continue
                    for m in pattern.finditer(text):
                        line = text.count("\n", 0, m.start()) + 1
                        call = m.group(0).split("(")[0].strip()
                        problems.append(f"{rel}:{line}: {call} creates {what}: use "
                                        "platform/private_files.h")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} creation(s) outside the private-file helpers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
