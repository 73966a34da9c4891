#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build QEL and run its tests and demo.
# Nothing is fetched when every package is already installed.
set -euo pipefail

packages=(
    build-essential cmake g++ ninja-build
    libboost1.74-dev libboost-log1.74-dev libboost-program-options1.74-dev
    libboost-regex1.74-dev libboost-thread1.74-dev libboost-system1.74-dev
    libssl-dev libminiupnpc-dev libsystemd-dev pkg-config libgtest-dev googletest
    iproute2 iputils-ping iperf3 procps psmisc python3
    dnsmasq-base busybox
    graphviz miniupnpd miniupnpd-nftables miniupnpc nftables
    clang libclang-rt-14-dev
    dpkg-dev logrotate systemd
    prometheus
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    if [ "$status" != "install ok installed" ]; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages are installed"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run this script as root to install them" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# iperf3 asks whether to start a daemon at boot; the answer must not block an unattended install.
echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections 2>/dev/null || true
# miniupnpd is only run by the tests, in their own namespaces; its daemon must not start here
# (this answer is also the default that a non-interactive install takes).
echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections 2>/dev/null || true
# prometheus is there for its promtool, which checks the metrics files in the tests; its own
# server is not wanted on a build machine (its unit stays off where systemd runs).
apt-get install -y --no-install-recommends "${missing[@]}"
if printf '%s\n' "${missing[@]}" | grep -qx prometheus && command -v systemctl >/dev/null; then
    systemctl disable --now prometheus >/dev/null 2>&1 || true
fi
