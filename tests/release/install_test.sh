#!/bin/sh
# `cmake --install` into a fresh prefix lays out the programs, the page, the
# manual pages and the completions, and the installed server finds its page
# with no --web-dir:  install_test.sh CMAKE BUILD_DIR
set -u
cmake=$1
build=$2
prefix=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server"; rm -rf "$prefix"' EXIT
failed=0

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || exit 1
for f in bin/dropquay bin/lumquist share/dropquay/web/style.css share/dropquay/web/upload.js \
  share/dropquay/web/jquery.min.js share/man/man1/dropquay.1 share/man/man1/lumquist.1 \
  share/bash-completion/completions/dropquay share/bash-completion/completions/lumquist; do
  [ -s "$prefix/$f" ] || { echo "missing: $f"; failed=1; }
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$prefix/up"
"$prefix/bin/dropquay" --port "$port" --upload-dir "$prefix/up" >"$prefix/console" 2>&1 &
server=$!
n=0
until busybox wget -q -O /dev/null "http://127.0.0.1:$port/" 2>/dev/null; do
  n=$((n + 1))
  [ "$n" -lt 100 ] || { echo "the installed server does not answer"; cat "$prefix/console"; exit 1; }
  sleep 0.1
done
if ! busybox wget -q -O - "http://127.0.0.1:$port/web/style.css" 2>/dev/null | cmp -s - "$prefix/share/dropquay/web/style.css"; then
  echo "the installed server does not serve its style sheet"
  failed=1
fi
case $(head -n 1 "$prefix/console") in
  *"web path: ($prefix/share/dropquay/web)"*) ;;
  *) echo "listening line: $(head -n 1 "$prefix/console")"; failed=1 ;;
esac
[ "$failed" -eq 0 ] && echo "installed and serving"
exit "$failed"
