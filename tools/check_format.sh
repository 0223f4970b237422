#!/usr/bin/env bash
# Fails when a C++ source under version control differs from what clang-format (the repository's
# .clang-format, clang-format 14) makes of it, and names the files. `tools/check_format.sh -i`
# formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
if [ "${1:-}" = "-i" ]; then
  git ls-files -z '*.cc' '*.h' | xargs -0 -P "$(nproc)" -n 20 "$format" -i
  exit 0
fi
report=$(git ls-files -z '*.cc' '*.h' |
  xargs -0 -P "$(nproc)" -n 20 "$format" --dry-run --Werror 2>&1 >/dev/null || true)
bad=$(grep -oE '^[^:[:space:]]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u || true)
if [ -n "$bad" ]; then
  sed 's/^/not formatted: /' <<<"$bad"
  echo "run tools/check_format.sh -i" >&2
  exit 1
fi
