# What the bench scripts share; sourced by them once they chose $build (and $bin, the
# programs in it), before they enter their network namespace.

# Builds the targets named, configuring $build first when it is not configured yet.
bench_build() {  # target...
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# A private folder for the run, and the servers started into $pids, both gone at exit.
bench_work() {  # name
  work=$(mktemp -d "/tmp/kestrovan-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# A request body: the JSON text as the form field "Parameter", base64 and url-escaped.
form() { printf 'Parameter=%s' "$(printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s#/#%2F#g; s/=/%3D/g')"; }

# Opens a session on the service at $url and leaves an echo request on it in
# $work/echo.body and the service's reply to it in $work/echo.reply (which the bare
# servers answer byte for byte).
open_echo_session() {
  local session
  session=$("$bin/kestrovan-call" -k --url "$url" FunctionName=KestrovanEcho LibDir=Tarvik \
              ComName=PelHCAATLAdapter minServerVersion=1.0.0.0 minLibVersion=1.0.0.0 | sed -n 's/^SessionID=//p')
  [ -n "$session" ] || { echo "bench: no session opened" >&2; exit 1; }
  form "{\"FunctionName\":\"KestrovanEcho\",\"SessionId\":\"$session\"}" >"$work/echo.body"
  curl -sk --data-binary @"$work/echo.body" -H 'Origin: https://example.com' "$url" >"$work/echo.reply"
  [ -s "$work/echo.reply" ] || { echo "bench: no echo reply" >&2; exit 1; }
}
