#!/bin/sh
# A program's manual page and bash completion keep up with it: every long
# option its help shows is in the page and in the completion, the completion
# offers no option the program lacks, and the page's header carries the
# version the program prints.
#   options_test.sh PROGRAM PAGE COMPLETION
set -u
prog=$1
page=$2
completion=$3
name=$(basename "$prog")
failed=0

help_opts=$("$prog" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
page_text=$(sed 's/\\-/-/g' "$page")
completion_opts=$(grep -o -- "--[a-z][a-z-]*" "$completion" | sort -u)

for o in $help_opts; do
  case $page_text in
    *"$o"*) ;;
    *) echo "$name: $o is not in $page"; failed=1 ;;
  esac
done
if [ "$help_opts" != "$completion_opts" ]; then
  echo "$name: the completion offers"
  echo "$completion_opts"
  echo "but the help shows"
  echo "$help_opts"
  failed=1
fi
version=$("$prog" --version)
header=$(grep '^\.TH' "$page")
case $header in
  *"\"$version\""*) ;;
  *) echo "$name: the page's header \"$header\" lacks \"$version\""; failed=1 ;;
esac
[ "$failed" -eq 0 ] && echo "$name: help, page and completion agree"
exit "$failed"
