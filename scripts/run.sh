#!/usr/bin/env bash
# Builds Kanvo (installing what is missing) and starts it, optionally with a file to open:
#   scripts/run.sh [FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh" "$here/build"
exec "$here/build/bin/kanvo" "$@"
