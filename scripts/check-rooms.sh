#!/usr/bin/env bash
# Fails when an include crosses the rooms' order or reaches into another
# room's private headers.
#
# The rooms, in order: platform, store, wire, host, vesk. A room's sources
# include only their own room and the rooms before it (vesk: the program's
# listen module alone includes the host). A room's private headers (those in
# its posix/ and windows/ folders, and the ones listed below) are included
# only by that room and by the tests and benchmarks, which look inside.
set -euo pipefail
cd "$(dirname "$0")/.."

rooms=(platform store wire host vesk)
private=(platform/socket_handle.h platform/poll_entry.h host/host_io.h host/poll_set.h)
failed=0

rank() {
  local i
  for i in "${!rooms[@]}"; do [[ ${rooms[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo -1
}

while IFS= read -r file; do
  room=${file#src/}
  room=${room%%/*}
  own=$(rank "$room")
  ((own >= 0)) || continue
  while IFS= read -r line; do
    header=${line#*\"}
    header=${header%\"*}
    target=${header%%/*}
    theirs=$(rank "$target")
    ((theirs >= 0)) || continue
    if ((theirs > own)) && ! [[ $file == src/vesk/listen.* && $target == host ]]; then
      echo "$file: includes $header from a later room ($target)" >&2
      failed=1
    fi
    if [[ $target != "$room" ]]; then
      is_private=0
      [[ $header == */posix/* || $header == */windows/* ]] && is_private=1
      for p in "${private[@]}"; do [[ $header == "$p" ]] && is_private=1; done
      if ((is_private)); then
        echo "$file: includes $header, private to $target" >&2
        failed=1
      fi
    fi
  done < <(grep -E '^#include "[a-z_]+/' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.h')

if ((failed)); then
  echo "check-rooms: includes above cross the rooms (see docs/architecture.md)" >&2
  exit 1
fi
echo "check-rooms: every include keeps to the rooms"
