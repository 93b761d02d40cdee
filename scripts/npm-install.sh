#!/usr/bin/env bash
# Installs the npm packages of one folder from its lock file, only when some are missing or
# differ from the lock file. Usage: scripts/npm-install.sh FOLDER
set -euo pipefail
folder="$1"
if ! npm ls --prefix "$folder" --depth=0 >/dev/null 2>&1; then
  echo "Installing the npm packages of $folder"
  npm ci --prefix "$folder" --no-audit --no-fund
fi
