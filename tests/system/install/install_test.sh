#!/usr/bin/env bash
# The built package on a throw-away copy of this machine, used the way a desktop user
# would: installed with dpkg, a desktop user made, the user's session started as a
# desktop starts it (a session bus, an X server, a tray, the autostart entry), the
# service called and the example page loaded in Chromium and Firefox with the user's
# own trust, the display ended, a second log-in, and a purge that leaves nothing of
# the package behind.
#
#   install_test.sh SOURCE_DIR BUILD_DIR
#
# Everything happens in private mount, process and network namespaces over an overlay
# of the root file system whose upper layer is a tmpfs: the machine is left as it was
# found, and every process started here ends with the namespace. Exit status 77 means
# skipped (with the reason on standard output).
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}

if [ "${1:-}" != --inside ]; then
    src=$(cd "$1" && pwd)
    build=$(cd "$2" && pwd)
    [ "$(id -u)" -eq 0 ] || skip "needs root for its private namespaces and the throw-away overlay (CI runs it as root)"
    # Root of a user namespace (scripts/in-netns) cannot make a second user; scripts/test
    # runs this test on its own, outside that namespace.
    read -r inner outer count </proc/self/uid_map
    [ "$inner $outer $count" = "0 0 4294967295" ] || skip "needs the machine's root, not root mapped in a user namespace"
    deb=$(ls "$build"/package/kestrovan_*_amd64.deb 2>/dev/null | head -1 || true)
    [ -n "$deb" ] || skip "no package in $build/package: run scripts/package first"
    for tool in dpkg lintian useradd runuser setpriv unshare pivot_root Xvfb dbus-daemon chromium chromedriver certutil \
        openssl /usr/bin/python3; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup-deps)"
    done
    [ -x "$build/tests-bin/kestrovan-trayhost" ] || skip "kestrovan-trayhost was not built"

    # lintian: no error, and every warning explained in the README.
    report=$(lintian --allow-root "$deb" 2>&1 || true)
    if echo "$report" | grep -q '^E:'; then
        echo "$report"
        echo "FAIL: lintian reports errors"
        exit 1
    fi
    for tag in $(echo "$report" | awk '/^W:/ {print $3}' | sort -u); do
        grep -q "$tag" "$src/README.md" || {
            echo "FAIL: lintian warning $tag is not explained in the README"
            exit 1
        }
    done
    echo "lintian: no errors, $(echo "$report" | grep -c '^W:' || true) warning(s)"

    # The mount point of the throw-away layer; everything on it lives in the namespace.
    layer=$(mktemp -d /tmp/kestrovan-install.XXXXXX)
    status=0
    unshare --mount --pid --net --fork --propagation private "$0" --inside "$src" "$build" "$deb" "$layer" || status=$?
    rmdir "$layer"
    exit "$status"
fi

# ---- inside the private namespaces: PID 1 ------------------------------------------------
src=$2
build=$3
deb=$4
layer=$5

ip link set lo up

# The throw-away root: the machine's root file system below, a tmpfs above.
mount -t tmpfs -o size=3g,mode=0755 tmpfs "$layer"
mkdir -p "$layer/upper" "$layer/work" "$layer/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
new=$layer/root
mount -t proc proc "$new/proc"
mount --rbind /sys "$new/sys"
mount --rbind /dev "$new/dev"
mount -t tmpfs -o mode=1777 tmpfs "$new/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$new/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$new/run"
mkdir -p "$new/run/lock" "$new/run/user" "$new/run/test/upper" "$new/run/test/old"
# The upper layer stays in sight for the final look at what is left.
mount --bind "$layer/upper" "$new/run/test/upper"
# What the test hands to the desktop user: the package, the helpers, the page and the
# build's roots, copied before the switch of root (a checkout under /tmp or /run is out
# of sight after it).
share=$new/run/test/share
mkdir -p $share
cp "$deb" $new/run/test/package.deb
cp "$build/tests-bin/kestrovan-trayhost" "$src/tests/system/install/drive_page.py" $share/
# The page as scripts/serve-example serves it: with the client module beside it.
mkdir -p $share/site/scripts $share/site/clients/js
cp -r "$src/examples" $share/site/examples
cp "$src/scripts/serve-example" $share/site/scripts/
cp "$src/clients/js/kestrovan.js" $share/site/clients/js/
cp "$build/generated/root-ecc.pem" "$build/generated/root-rsa.pem" $share/
chmod -R a+rX $share
cd "$new"
pivot_root . run/test/old
umount -l /run/test/old
cd /

t=/run/test
fail() {
    echo "FAIL: $*"
    exit 1
}
step() { echo "== $*"; }
wait_for() { # seconds, then a command
    local limit=$1
    shift
    for _ in $(seq $((limit * 10))); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    "$@"
}


package_pids() { # the running programs of the package
    for link in /proc/[0-9]*/exe; do
        case "$(readlink "$link" 2>/dev/null)" in
        /opt/tarvik/*) p=${link%/exe}; echo "${p#/proc/}" ;;
        esac
    done
}
nothing_running() { [ -z "$(package_pids)" ]; }
running() { # what is left, for a failure's message
    for p in $(package_pids); do echo "$p $(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null)"; done
}
system_trusts() { # the system's bundle holds both roots
    openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt $t/share/root-ecc.pem >/dev/null 2>&1 &&
        openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt $t/share/root-rsa.pem >/dev/null 2>&1
}

step "install"
dpkg -i $t/package.deb >$t/dpkg-install.log 2>&1 || { cat $t/dpkg-install.log; fail "dpkg -i"; }
for f in TarvikKestrovan TarvikKestrovanMonitor TarvikKestrovanWorker Tarvik/PelHCAATLAdapter.so \
    Pkcs11Card/PelHCAATL.so SoftCard/PelHCAATL.so; do
    [ -f "/opt/tarvik/$f" ] || fail "/opt/tarvik/$f is missing"
done
command -v kestrovan-call >/dev/null || fail "kestrovan-call is not on the PATH"
[ "$(ls /usr/local/share/ca-certificates/tarvik | wc -l)" -eq 2 ] || fail "the roots are not in the CA folder"
system_trusts || fail "the system store does not trust the roots after the installation"
nothing_running || fail "the installation started programs: $(package_pids)"

step "a desktop user"
useradd --create-home --shell /bin/bash kdesk
uid=$(id -u kdesk)
gid=$(id -g kdesk)
home=/home/kdesk
# setpriv runs the command in place (no PAM session, no parent left behind), so a
# background job's pid is the program's own.
as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups env HOME=$home USER=kdesk "$@"; }
# Files the user's programs write for the test (the tray's status).
mkdir -p $t/user
chown kdesk: $t/user
# A desktop in another language keeps its desktop folder under another name.
as_user mkdir -p "$home/.config" "$home/Arbeitsfläche"
as_user sh -c "echo 'XDG_DESKTOP_DIR=\"\$HOME/Arbeitsfläche\"' > '$home/.config/user-dirs.dirs'"
# A Firefox profile as Firefox ESR lists it, not started yet.
profile=$home/.mozilla/firefox/k3s7.default-esr
as_user mkdir -p "$profile"
as_user sh -c "printf '[Install4F96D1932A9F858E]\nDefault=k3s7.default-esr\nLocked=1\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=k3s7.default-esr\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n' > '$home/.mozilla/firefox/profiles.ini'"

# The session as a display manager and logind make it: the runtime folder, a session
# bus, an X server with a tray, then every autostart entry's Exec line.
display=""
xvfb=""
session_env() {
    echo HOME=$home USER=kdesk LOGNAME=kdesk SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        XDG_RUNTIME_DIR=/run/user/$uid DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus DISPLAY=$display \
        XDG_SESSION_TYPE=x11 XDG_CURRENT_DESKTOP=X-Test
}
in_session() { setpriv --reuid="$uid" --regid="$gid" --init-groups env -i $(session_env) "$@"; }
log_in() {
    local n=$1
    mkdir -p /run/user/$uid
    chown kdesk: /run/user/$uid
    chmod 0700 /run/user/$uid
    if [ ! -S /run/user/$uid/bus ]; then
        in_session dbus-daemon --session --address=unix:path=/run/user/$uid/bus --nofork --nopidfile \
            >$t/bus.log 2>&1 &
        wait_for 10 test -S /run/user/$uid/bus || fail "no session bus"
    fi
    rm -f $t/displayfd
    mkfifo $t/displayfd
    # Started in place, not through a function, so that $! is the server itself.
    setpriv --reuid="$uid" --regid="$gid" --init-groups env -i $(session_env) \
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>$t/displayfd >$t/xvfb-$n.log 2>&1 &
    xvfb=$!
    read -r number <$t/displayfd
    display=:$number
    in_session $t/share/kestrovan-trayhost $t/user/tray-$n >$t/tray-$n.log 2>&1 &
    wait_for 10 test -e $t/user/tray-$n || fail "no tray: $(cat $t/tray-$n.log $t/xvfb-$n.log)"
    for entry in /etc/xdg/autostart/*.desktop; do
        exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -1)
        [ -n "$exec_line" ] || continue
        # shellcheck disable=SC2086
        in_session $exec_line >>$t/autostart-$n.log 2>&1 &
    done
}
tray_icon() { grep -q '^icon ' $t/user/tray-$1 2>/dev/null; }
end_display() {
    kill "$xvfb"
    wait "$xvfb" 2>/dev/null || true
}
user_roots() { # how many of the roots a user's database holds, trusted for servers
    as_user certutil -L -d "sql:$1" 2>/dev/null | grep 'kestrovan-root-' | grep -c 'C,,' || true
}
call_service() { in_session kestrovan-call "$@"; }

step "first log-in"
log_in 1
wait_for 20 tray_icon 1 || fail "no tray icon at the first log-in: $(cat $t/autostart-1.log)"
wait_for 20 call_service FunctionName=KestrovanEcho >/dev/null 2>&1 || fail "the service does not answer"
# The monitor's first start gave the roots to the user's browsers.
wait_for 30 test "$(user_roots $home/.pki/nssdb)" -eq 2 || fail "the user's NSS database lacks the roots"
wait_for 30 test "$(user_roots $profile)" -eq 2 || fail "the Firefox profile lacks the roots"

step "the service, called with a client that trusts only the system store"
# The user asks for the software card in place of the installation's default.
as_user /opt/tarvik/kestrovan-regsvr /opt/tarvik/SoftCard/PelHCAATL.so >/dev/null || fail "regsvr"
echo_reply=$(call_service FunctionName=KestrovanEcho LibDir=Tarvik ComName=PelHCAATLAdapter \
    minServerVersion=1.0.0.0 minLibVersion=1.0.0.0) || fail "echo: $echo_reply"
echo "$echo_reply" | grep -qx 'result=0' || fail "echo answered $echo_reply"
session=$(echo "$echo_reply" | sed -n 's/^SessionID=//p')
serial=$(call_service FunctionName=HCA_GetCardSN SessionId="$session" ReaderName=) || fail "serial: $serial"
[ "$serial" = "result=0000123456789012" ] || fail "serial number answered $serial"
call_service FunctionName=KestrovanRelease SessionId="$session" >/dev/null

step "the example page in the user's browsers, no certificate switch"
in_session $t/share/site/scripts/serve-example 8452 >$t/pages.log 2>&1 &
wait_for 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8452' 2>/dev/null || fail "the page server did not start"
page=http://127.0.0.1:8452/index.html
if ! in_session /usr/bin/python3 $t/share/drive_page.py chromium $page >$t/chromium.log 2>&1; then
    # Without user namespaces Chromium's own sandbox cannot start; the trust is the same.
    echo "Chromium's own sandbox did not start: again without it"
    in_session KESTROVAN_NO_BROWSER_SANDBOX=1 /usr/bin/python3 $t/share/drive_page.py chromium $page \
        >$t/chromium.log 2>&1 || fail "Chromium: $(cat $t/chromium.log)"
fi
cat $t/chromium.log
if command -v firefox-esr >/dev/null; then
    in_session /usr/bin/python3 $t/share/drive_page.py firefox $page "$profile" >$t/firefox.log 2>&1 ||
        fail "Firefox: $(cat $t/firefox.log)"
    cat $t/firefox.log
else
    echo "firefox-esr is not installed: the page is not loaded in Firefox"
fi

step "the display ends"
end_display
wait_for 20 nothing_running || fail "still running after the display ended: $(running)"
sleep 3
nothing_running || fail "started again without a display: $(running)"

step "second log-in"
log_in 2
wait_for 20 tray_icon 2 || fail "no tray icon at the second log-in: $(cat $t/autostart-2.log)"
wait_for 20 call_service FunctionName=KestrovanEcho >/dev/null 2>&1 || fail "the service does not answer again"

step "purge, with the second session running"
dpkg --purge kestrovan >$t/dpkg-purge.log 2>&1 || { cat $t/dpkg-purge.log; fail "dpkg --purge"; }
wait_for 10 nothing_running || fail "still running after the purge: $(running)"
system_trusts && fail "the system store still trusts the roots"
[ "$(user_roots $home/.pki/nssdb)" -eq 0 ] || fail "the user's NSS database still holds the roots"
[ "$(user_roots $profile)" -eq 0 ] || fail "the Firefox profile still holds the roots"
left=$(cd $t/upper && find . \( -iname '*tarvik*' -o -iname '*kestrovan*' -o -iname '*PelHCAATL*' \) \
    ! -path './var/log/*' | sort)
[ -z "$left" ] || fail "files of the package are left: $left"
left=$(find $home /run/user/$uid \( -iname '*tarvik*' -o -iname '*kestrovan*' -o -iname '*PelHCAATL*' \) | sort)
[ -z "$left" ] || fail "files of the package are left with the user: $left"
end_display
echo "PASS"
