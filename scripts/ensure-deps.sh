#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine when run as root; otherwise
# names the one apt-get line that would install what is missing.
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -x /usr/lib/jvm/java-17-openjdk-amd64/bin/javac ] || need+=(openjdk-17-jdk-headless)
[ -f /usr/share/java/junit-platform-console-standalone.jar ] || need+=(junit5)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
# Renders the flame graph in a test.
[ -x /usr/bin/chromium ] || need+=(chromium)
[ -n "${QUILLHAVEN_EXTRA_PACKAGES:-}" ] && need+=(${QUILLHAVEN_EXTRA_PACKAGES})

[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
else
  echo "Missing packages; install them with: sudo apt-get install -y ${need[*]}" >&2
  exit 1
fi
