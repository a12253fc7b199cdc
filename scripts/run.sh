#!/usr/bin/env bash
# Installs what is missing, builds Quillbox and starts it. "Mdata" is created in the directory it is started from.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${QUILL_BUILD_DIR:-$root/build}/app/quillbox" "$@"
