#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again: the package
# lists are refreshed at most once per run, and only packages that are missing are installed.
# Packages named as arguments are installed too (scripts/test.sh adds the browser it tests with).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libboost1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libzstd-dev libarchive-dev libssl-dev
  libvips-dev libtiff-dev zlib1g-dev
  libgtest-dev libgmock-dev
  libayatana-appindicator3-dev libx11-dev
  xvfb trayer xdotool dbus-daemon
  curl zstd zip unzip python3
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm from Debian only when no npm is installed at all (a Node.js installation of its own brings
# one, and Debian's would conflict with it).
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The scripts and styles of the API documentation pages, shipped with the program (the build
# copies them beside the executable): installed from the lock file when missing or outdated.
cd "$(dirname "$0")/.."
bash scripts/npm-install.sh tools/docs-assets
