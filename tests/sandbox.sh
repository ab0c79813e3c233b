#!/usr/bin/env bash
# tests/sandbox.sh [--writable DIR]... COMMAND ARGS...
#
# Runs a test of a deleting tool where the tool can't hurt this machine,
# whatever the build under test does. (An earlier build once followed a bind
# mount of / out of its tree and removed empty directories all over the
# machine's root file system.)
#
# COMMAND runs as root in a private mount namespace, and a PID namespace of
# its own so that nothing it starts (a Wine server) outlives it. There:
#   - every mount of the machine that a path can reach is read-only: / and
#     each separate mount (/dev/shm, /run, /sys/fs/cgroup/...), each
#     remounted on its own, since a read-only / says nothing of the mounts
#     below it. A bind mount of any of them is read-only too, so a removal
#     outside the test's own directories fails with EROFS, whichever way the
#     tool got there;
#   - a fresh scratch directory under the caller's TMPDIR (or /tmp) is
#     writable, and TMPDIR points into it, so the trees lie on whatever file
#     system TMPDIR is on. Some cases run the tool as nobody, so it is made
#     0755 and every directory above it searchable by others;
#   - a fresh tmpfs at $DUSTR_MEMORY_DIR holds the large trees;
#   - each --writable DIR stays writable (made if missing, mode 0700).
# Mounts the tests make there stay there. The scratch directory is removed
# after the run, from outside the namespace, where nothing is mounted in it.
# COMMAND's exit status is passed through. Without root, or where no
# namespace can be made, the test is skipped: exit 77.
set -euo pipefail

if [ "${1-}" = --in-namespace ]; then
  # Inside the namespace: $2 the scratch directory, then the writable
  # directories, "--", and the command.
  scratch=$2
  shift 2
  keep=("$scratch" "$scratch/memory")
  while [ "$1" != -- ]; do keep+=("$1"); shift; done
  shift
  # The writable places become mounts of their own first, so that they keep
  # write access when everything else is made read-only.
  for dir in "${keep[@]:2}" "$scratch"; do mount --bind "$dir" "$dir"; done
  mount -t tmpfs -o mode=0755 dustr-memory "$scratch/memory"
  mounts=$(cat /proc/self/mountinfo)
  while read -r _ _ _ _ point _ rest; do
    point=$(printf '%b' "$point")  # mountinfo writes a space as \040
    fstype=${rest#*- }
    fstype=${fstype%% *}
    for dir in "${keep[@]}"; do [ "$point" != "$dir" ] || continue 2; done
    mount -o remount,bind,ro "$point" 2>/dev/null && continue
    # A refusal is let go only where no directory can be removed: a mount
    # of a file, or the kernel's own tables.
    case $fstype in proc|sysfs|devpts|mqueue|nsfs|binfmt_misc) continue ;; esac
    [ -d "$point" ] || continue
    echo "sandbox: $point ($fstype) can't be made read-only: not run" >&2
    exit 1
  done <<<"$mounts"
  export TMPDIR=$scratch/tmp DUSTR_MEMORY_DIR=$scratch/memory
  status=0
  "$@" || status=$?
  exit "$status"
fi

writable=()
while [ "${1-}" = --writable ]; do
  writable+=("$(realpath -m "$2")")
  shift 2
done
if [ $# -eq 0 ]; then
  echo "usage: tests/sandbox.sh [--writable DIR]... COMMAND ARGS..." >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ] ||
   ! unshare --mount --propagation private --pid --fork true 2>/dev/null; then
  echo "SKIP  this test needs root for a private mount namespace"
  exit 77
fi

base=${TMPDIR:-/tmp}
(umask 022 && mkdir -p "$base")
scratch=$(realpath "$(mktemp -d "$base/dustr-sandbox.XXXXXX")")
trap 'rm -rf --one-file-system "$scratch"' EXIT
chmod 0755 "$scratch"
mkdir -m 0755 "$scratch/tmp" "$scratch/memory"
# The cases run as nobody must get through every directory above the trees.
dir=$scratch
while [ "$dir" != / ]; do
  dir=$(dirname "$dir")
  if [ -z "$(find "$dir" -maxdepth 0 -perm -o=x)" ]; then
    echo "sandbox: gave others search permission on $dir" >&2
    chmod o+x "$dir"
  fi
done
for dir in "${writable[@]}"; do mkdir -p -m 0700 "$dir"; done

status=0
unshare --mount --propagation private --pid --fork --mount-proc \
  "$BASH" "${BASH_SOURCE[0]}" --in-namespace "$scratch" "${writable[@]}" -- "$@" ||
  status=$?
exit "$status"
