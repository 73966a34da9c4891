#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# The Debian package as an operator gets it: built with CPack from the build folder
# of the programs under test, its file list, its dependencies and control files;
# unpacked into a scratch root, whose programs run, whose service units pass
# systemd-analyze verify and whose log rotation rule works with a running server.
#
# Usage: test_package.sh [QEL_SERVER QEL_CLIENT]   (both inside the build folder)
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
QEL_SERVER=${1:-$QEL_SERVER}
QEL_CLIENT=${2:-$QEL_CLIENT}
qelt_init

BUILD=$(dirname "$QEL_SERVER")
[ -f "$BUILD/CPackConfig.cmake" ] || die "no CPack configuration in $BUILD"
for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze logrotate; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

# ------------------------------------------------------------------ building the package

out=$QELT_TMP/out
mkdir -p "$out"
(cd "$BUILD" && cpack -G DEB -B "$out" >"$QELT_TMP/cpack.log" 2>&1) || {
    cat "$QELT_TMP/cpack.log"
    die "cpack -G DEB failed"
}
deb="$out/qel_${QEL_VERSION}_$(dpkg --print-architecture).deb"
check "cpack -G DEB makes $(basename "$deb")" test -f "$deb"
[ -f "$deb" ] || finish

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected_files=$(printf '%s\n' ./etc/logrotate.d/qel ./usr/lib/systemd/system/qel-client.service \
    ./usr/lib/systemd/system/qel-server.service ./usr/sbin/qel_client ./usr/sbin/qel_server \
    ./usr/share/doc/qel/README.md | sort)
check "the package holds both programs, both units, the rotation rule and the README, nothing else" \
    [ "$files" = "$expected_files" ]
[ "$files" = "$expected_files" ] || printf 'package files:\n%s\n' "$files"

field() { dpkg-deb -f "$deb" "$1"; }
check "package name and version" [ "$(field Package) $(field Version)" = "qel $QEL_VERSION" ]
check "the rotation rule is a conffile" [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/logrotate.d/qel ]
for script in postinst prerm postrm; do
    check "maintainer script $script is executable" \
        sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -tv ./$script | grep -q '^-rwxr-xr-x'"
done

# Every shared library the programs load must come from a package that Depends names.
depends=$(field Depends)
echo "Depends: $depends"
# depends_on PKG — one of the alternatives in Depends is PKG (any version).
depends_on() { tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }' | grep -qxF -- "$1"; }
# depends_on_package PKG — Depends names the installed package PKG or a name it provides.
depends_on_package() {
    local name
    depends_on "$1" && return 0
    for name in $(dpkg-query -W -f='${Provides}' "$1" | tr ',' '\n' | awk '{ print $1 }'); do
        depends_on "$name" && return 0
    done
    return 1
}
libs=$(objdump -p "$QEL_SERVER" "$QEL_CLIENT" | awk '$1 == "NEEDED" { print $2 }' | sort -u)
for lib in $libs; do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|x86_64|64bit/ { print $NF; exit }')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    check "Depends names $pkg or what it provides (for $lib)" depends_on_package "$pkg"
done
for lib in libboost_log libboost_program_options libcrypto libminiupnpc libsystemd; do
    check "the programs link $lib" grep -q "^$lib" <<<"$libs"
done

# ------------------------------------------------------------------ the unpacked package

root=$QELT_TMP/root
dpkg -x "$deb" "$root" || die "dpkg -x failed"
# --version also opens the default log file: run it with private files.
vdir=$QELT_TMP/version-root
private_root "$vdir"
check "installed qel_server --version" \
    [ "$(isolated_fg "$vdir" 20 "$root/usr/sbin/qel_server" --version 2>/dev/null | head -n 1)" = "Linux QEL server v$QEL_VERSION" ]
check "installed qel_client --version" \
    [ "$(isolated_fg "$vdir" 20 "$root/usr/sbin/qel_client" --version 2>/dev/null | head -n 1)" = "Linux QEL client v$QEL_VERSION" ]

# ------------------------------------------------------------------ service units

units=$root/usr/lib/systemd/system
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
for u in qel-server qel-client; do
    prog=${u/-/_}
    check "$u: ExecStart is the installed $prog" [ "$(unit_value "$u.service" ExecStart)" = "/usr/sbin/$prog" ]
    check "$u: Restart=always" [ "$(unit_value "$u.service" Restart)" = always ]
    check "$u: a pause before restarting" grep -qE '^RestartSec=[1-9]' "$units/$u.service"
    check "$u: after network-online.target" grep -qxF After=network-online.target "$units/$u.service"
    check "$u: wants network-online.target" grep -qxF Wants=network-online.target "$units/$u.service"
    check "$u: Type=notify (the program says when it is ready)" [ "$(unit_value "$u.service" Type)" = notify ]
    check "$u: a watchdog" grep -qE '^WatchdogSec=[1-9]' "$units/$u.service"
done
check "qel-client may use /dev/net/tun" grep -qxF 'DeviceAllow=/dev/net/tun rw' "$units/qel-client.service"
check "qel-client keeps CAP_NET_ADMIN" grep -qE '^CapabilityBoundingSet=.*CAP_NET_ADMIN' "$units/qel-client.service"

# systemd-analyze resolves the targets and ExecStart inside --root: give it the
# machine's own targets next to the unpacked package.
vroot=$QELT_TMP/verify-root
mkdir -p "$vroot"
cp -a "$root/." "$vroot/"
cp -a /usr/lib/systemd/system/*.target "$vroot/usr/lib/systemd/system/"
# verify_clean UNIT — verify passes and prints nothing (its warnings count as failures).
verify_clean() {
    local output
    output=$(systemd-analyze verify --root="$vroot" "$1" 2>&1) || { echo "$output"; return 1; }
    [ -z "$output" ] || { echo "$output"; return 1; }
}
for u in qel-server.service qel-client.service; do
    check "systemd-analyze verify $u" verify_clean "$u"
done
# The check can fail: a mistyped value and a missing program are both reported.
sed 's/^ProtectHome=yes$/ProtectHome=sometimes/' "$vroot/usr/lib/systemd/system/qel-server.service" \
    >"$vroot/usr/lib/systemd/system/qel-broken.service"
verify_fails() { ! verify_clean "$1" >/dev/null; }
check "verify reports a unit with a bad value" verify_fails qel-broken.service
mv "$vroot/usr/sbin/qel_client" "$vroot/usr/sbin/qel_client.away"
check "verify reports a unit whose program is missing" verify_fails qel-client.service

# ------------------------------------------------------------------ log rotation

rule=$root/etc/logrotate.d/qel
check "the rotation rule copies and truncates" grep -qE '^\s*copytruncate\s*$' "$rule"
check "logrotate -d accepts the rule" bash -c "logrotate -d -s '$QELT_TMP/lr.debug.state' '$rule' >'$QELT_TMP/lr.debug' 2>&1 && ! grep -qi error '$QELT_TMP/lr.debug'"
check "logrotate -d finds both logs" grep -qF "/var/log/qel_server.log /var/log/qel_client.log" "$QELT_TMP/lr.debug"

# The same rule, aimed at a running server's log: the server keeps writing into the
# truncated file from its start, and the rotated copy holds what came before.
sdir=$QELT_TMP/server-root
private_root "$sdir"
slog=$sdir/var/log/qel_server.log
run_isolated "$sdir" "$QELT_TMP/server.console" "$root/usr/sbin/qel_server" --upnptimeout 0
spid=$QELT_LAST_PID
check "installed server reaches its event loop" wait_for 30 file_has "$slog" "running IO loop"
sed "s|/var/log/|$sdir/var/log/|g" "$rule" >"$QELT_TMP/rule.test"
check "forced rotation of the server's log" logrotate -f -s "$QELT_TMP/lr.state" "$QELT_TMP/rule.test"
check "the rotated copy holds the start" file_has "$slog.1" "running IO loop"
check "the live log was truncated" file_lacks "$slog" "running IO loop"
check "server stops on SIGTERM" stop_pid "$spid" 20
check "the server's stop lines land in the truncated log" file_has "$slog" "stopping Linux QEL server v$QEL_VERSION"
zero_bytes() { tr -dc '\000' <"$1" | wc -c; }
check "the truncated log holds no hole of zero bytes" [ "$(zero_bytes "$slog")" -eq 0 ]
check "the truncated log starts with a dated line" grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' <(head -n 1 "$slog")

finish
