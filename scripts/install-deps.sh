#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the programs need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libnanomsg-dev nanomsg-utils
  zlib1g-dev
  libreadline-dev
  guile-3.0-dev guile-3.0-libs
  libcpp-httplib-dev
  libssl-dev
  libpcre2-dev
  libfmt-dev
  # The spreadsheet writer's zip library; its CMake file also needs the tools.
  libzip-dev zipcmp zipmerge ziptool
  # The spreadsheet tests read the files back with python3.
  python3
  tmux csh
  procps psmisc coreutils
  rsync bup
  # The GUI layer (FLTK), its real-window tests (an X server of their own,
  # fonts, screenshots, real clicks) and the URL opener of a real desktop.
  libfltk1.3-dev
  xvfb xauth fonts-dejavu-core imagemagick xdotool
  xdg-utils
  # The terminal a launched test opens with -xterm.
  xterm
  # A single-node batch system for the batch-launch test (skipped unless a
  # node is up and idle).
  slurm-wlm munge
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
