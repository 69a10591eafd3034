#!/bin/sh
# dropquay-ctl run by one shell against the real server on free loopback
# ports:  ctl_test.sh SHELL CTL DROPQUAY   (SHELL: "dash", "busybox sh", ...)
set -u
shell=$1
ctl_src=$2
dropquay=$3

work=$(mktemp -d)
passed=0
failed=0

check() {
  name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name" >&2
  fi
}

# A kit as the archive lays it out: the script and the program side by side.
kit() {
  mkdir -p "$work/$1/up"
  cp "$ctl_src" "$work/$1/dropquay-ctl"
  ln -s "$dropquay" "$work/$1/dropquay"
}

# ctl KIT ARGS...: runs the kit's script; its output in $out, status in $st.
ctl() {
  k=$1
  shift
  out=$($shell "$work/$k/dropquay-ctl" "$@" 2>&1)
  st=$?
}

# Ends every server of the kits, pid file or not, so that a failing check
# leaves none behind.
cleanup() {
  for cmdline in /proc/[0-9]*/cmdline; do
    case $(tr '\000' '\n' 2>/dev/null <"$cmdline" | head -n 1) in
      "$work"/*/dropquay) proc=${cmdline#/proc/}; kill "${proc%/cmdline}" 2>/dev/null ;;
    esac
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

page() { busybox wget -q -O - "http://127.0.0.1:$1/" 2>/dev/null | grep -q 'Kobo WiFi Transfer'; }
pid_of() { cat "$work/$1/dropquay.pid" 2>/dev/null; }
# An ended process that nobody has reaped yet is in state Z.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  stat=$(cat "/proc/$1/stat")
  case ${stat##*) } in Z* | X*) return 1 ;; esac
}
is() { [ "$1" = "$2" ] || { echo "  expected \"$2\", got \"$1\"" >&2; false; }; }
has() { case $1 in *"$2"*) true ;; *) echo "  \"$2\" not in: $1" >&2; false ;; esac; }

port=$(free_port)
export DROPQUAY_PORT="$port"
export DROPQUAY_UPLOAD_DIR="$work/a/up"
unset DROPQUAY_LOG
kit a

ctl a status
check "status before start" is "$st" 3
ctl a start
check "start" is "$st" 0
check "start says so" has "$out" "dropquay started"
pid=$(pid_of a)
check "pid file" alive "$pid"
check "serves its page" page "$port"
check "process runs the kit's program" is "$(tr '\000' '\n' <"/proc/$pid/cmdline" | head -n 1)" "$work/a/dropquay"
if command -v setsid >/dev/null 2>&1; then
  check "own session" is "$(awk '{ print $6 }' "/proc/$pid/stat")" "$pid"
fi
ctl a status
check "status when running" is "$st" 0
check "status names the pid" has "$out" "pid $pid"

ln -s "$work/a/dropquay-ctl" "$work/linked-ctl"
$shell "$work/linked-ctl" status >/dev/null 2>&1
check "status through a link to the script" is "$?" 0

ctl a start
check "start again refused" is "$st" 1
check "start again leaves it" is "$(pid_of a)" "$pid"

# A second kit on the port the first one holds: the server ends at once.
kit b
DROPQUAY_UPLOAD_DIR="$work/b/up" ctl b start
check "start on a taken port fails" is "$st" 1
check "failure shows the log" has "$out" "address already in use"
check "failure leaves no pid file" is "$(pid_of b)" ""
# One on another port but the first one's upload folder: likewise.
DROPQUAY_PORT=$(free_port) ctl b start
check "start on a folder in use fails" is "$st" 1
check "that failure shows the log" has "$out" "is in use by another server"

ctl a address
"$dropquay" --address --port "$port" >/dev/null 2>&1
check "address exits as dropquay --address" is "$st" "$?"
for url in $out; do
  case $url in
    http://127.*) check "no loopback address: $url" false ;;
    http://*.*.*.*:"$port"/) passed=$((passed + 1)) ;;
    *) check "address line $url" false ;;
  esac
done

ctl a log 50
check "log" is "$st" 0
check "log holds the listening line" has "$out" "Listening on: $port,"

ctl a stop
check "stop" is "$st" 0
check "stop ends it" eval "! alive '$pid'"
check "stop removes the pid file" test ! -e "$work/a/dropquay.pid"
check "the port is free again" eval "! page $port"
ctl a stop
check "stop when stopped" is "$st" 0
ctl a status
check "status after stop" is "$st" 3

# A pid file that outlived its server and names another process now.
echo $$ >"$work/a/dropquay.pid"
ctl a status
check "stale pid file is not running" is "$st" 3
ctl a restart
check "restart over a stale pid file" is "$st" 0
check "restarted server serves" page "$port"
ctl a stop

# Settings from dropquay.conf, read as data; the environment wins over it.
unset DROPQUAY_PORT DROPQUAY_UPLOAD_DIR
conf_port=$(free_port)
mkdir "$work/a/books"
printf '%s\r\n' "# settings" "" "DROPQUAY_PORT = \"$conf_port\"" "DROPQUAY_UPLOAD_DIR=books" \
  "DROPQUAY_LOG='my log'" "X=\$(touch $work/ran)" "\$(touch $work/ran2)" >"$work/a/dropquay.conf"
ctl a start
check "start from the conf file" is "$st" 0
check "conf port" page "$conf_port"
check "conf upload folder, relative to the script" has "$out" "uploads into $work/a/books"
check "conf log" has "$(cat "$work/a/my log")" "Listening on: $conf_port,"
check "conf lines are never run" test ! -e "$work/ran" -a ! -e "$work/ran2"
check "conf unknown setting reported" has "$out" "unknown setting X"
ctl a stop
env_port=$(free_port)
DROPQUAY_PORT=$env_port
export DROPQUAY_PORT
ctl a start
check "the environment wins" page "$env_port"
ctl a stop
unset DROPQUAY_PORT

DROPQUAY_UPLOAD_DIR=$work/missing ctl a start
check "missing upload folder refused" is "$st" 1
check "missing upload folder leaves no server" is "$(pid_of a)" ""

ctl a
check "no command" is "$st" 2
ctl a launch
check "unknown command" is "$st" 2

echo "$shell: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
