#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Puts the licence tag on top of every source file of the repository that lacks it:
#   C and C++ (.c .cc .cpp .h .hpp):  // SPDX-License-Identifier: GPL-3.0-or-later
#   CMake, shell, Python, bash completion: # SPDX-License-Identifier: GPL-3.0-or-later
#     (below the #! line of a script)
# Running it again changes nothing.
#   scripts/spdx-headers.sh           add the missing tags
#   scripts/spdx-headers.sh --check   list the files without a tag; exit 1 if there are any
#   scripts/spdx-headers.sh [--check] FILE...   only these files
set -euo pipefail
cd "$(dirname "$0")/.."
tag="SPDX-License-Identifier: GPL-3.0-or-later"

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

comment_for() {
  case "$1" in
    *.c | *.cc | *.cpp | *.h | *.hpp) echo "//" ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.sh | *.py | *.bash-completion | .ci/run) echo "#" ;;
    *) echo "" ;;
  esac
}

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi

missing=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  c="$(comment_for "$f")"
  [ -n "$c" ] || continue
  # A tag in the first lines counts (after a #! line or an encoding line).
  if head -n 5 "$f" | grep -q "SPDX-License-Identifier:"; then
    continue
  fi
  if [ "$check" -eq 1 ]; then
    echo "no licence tag: $f"
    missing=1
    continue
  fi
  tmp="$(mktemp "$f.spdx.XXXXXX")"
  if head -n 1 "$f" | grep -q '^#!'; then
    { head -n 1 "$f"; echo "$c $tag"; tail -n +2 "$f"; } >"$tmp"
  else
    { echo "$c $tag"; cat "$f"; } >"$tmp"
  fi
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
done
exit "$missing"
