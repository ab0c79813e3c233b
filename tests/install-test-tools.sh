#!/usr/bin/env bash
# Installs, with apt-get, the programs the tests use that this machine
# lacks: a fresh Debian machine has the compilers, CMake, GoogleTest, Python
# and strace, but not the Windows cross compiler and Wine, nor the tools
# that set up and read the restore's metadata and file systems, nor the
# MPI that dustr-mpi is built against and run with. Without
# root or apt-get it installs nothing and names what is missing; the tests
# that need it are then skipped, each with its reason.
set -euo pipefail

missing=()
need() {  # need COMMAND PACKAGE
  command -v "$1" >/dev/null || [ -x "$1" ] || missing+=("$2")
}
need strace strace
need setpriv util-linux
need git git
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need /usr/lib/wine/wine64 wine64
need lintian lintian
need setfacl acl
need getfattr attr
need mkfs.xfs xfsprogs
need mkfs.ext4 e2fsprogs
need chattr e2fsprogs
need fish fish
need zsh zsh
need mpirun openmpi-bin
need mpicc libopenmpi-dev

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "not installed (needs root and apt-get): ${missing[*]}; the tests that use them are skipped"
  exit 0
fi
echo "installing what the tests need: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
