#!/usr/bin/env bash
# Runs a fuzz target once over every file in the given directories (the
# committed corpus and the inputs that once showed a fault): a crash, a
# sanitizer report or a hang fails.
set -euo pipefail
binary=$1
shift
files=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -type f ! -name 'README*' -print0 | sort -z)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "no inputs in $*"
  exit 0
fi
exec "$binary" -timeout=30 -rss_limit_mb=4096 "${files[@]}"
