#!/usr/bin/env bash
# Builds the packages and checks them: the .deb's contents, its dependencies
# and lintian's verdict; the installed program, run from a scratch root on a
# small tree in tests/sandbox.sh; the .tar.gz; where MPI is installed, the
# dustr-mpi .deb likewise, its program run under mpirun against dustr; and,
# with the cross compiler, the Windows .zip.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
check() {  # check NAME COMMAND...; a status of 77 is a skip
  local status=0
  "${@:2}" || status=$?
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1)); echo "ok    $1"
  elif [ "$status" -eq 77 ]; then
    echo "SKIP  $1"
  else
    failed=$((failed + 1)); echo "FAIL  $1"
  fi
}

# No dustr-mpi .deb of an earlier build is looked at. The workflow's output
# says whether CMake found MPI, and so whether there is to be one.
rm -f build/default/dustr-mpi_*.deb
workflow=$(cmake --workflow --preset package)
# The version project() gave the build that made the packages, as CMake
# keeps it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)
deb=build/default/dustr_${version}_amd64.deb
tgz=build/default/dustr-${version}-Linux.tar.gz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/dustr ./usr/share/man/man1/dustr.1.gz \
            ./usr/share/doc/dustr/copyright ./usr/share/doc/dustr/changelog.gz \
            ./usr/share/bash-completion/completions/dustr \
            ./usr/share/zsh/vendor-completions/_dustr \
            ./usr/share/fish/vendor_completions.d/dustr.fish; do
  check "the .deb holds $path" grep -qx "$path" <<<"$contents"
done
check "the copyright file is machine-readable, under the Expat licence" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xOf - ./usr/share/doc/dustr/copyright |
           grep -q '^License: Expat\$'"
check "the changelog's entry is of the version packaged" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xOf - ./usr/share/doc/dustr/changelog.gz |
           gzip -dc | head -n 1 | grep -qF 'dustr ($version) '"
check "the .deb's dependencies come from shlibdeps" \
  grep -q "libc6 (>=" <<<"$(dpkg-deb -f "$deb" Depends)"

if command -v lintian >/dev/null; then
  check "lintian finds no error and no warning" \
    lintian --fail-on error,warning "$deb"
else
  echo "SKIP  lintian is not installed"
fi

dpkg-deb -x "$deb" "$scratch/root"
# The installed program runs in the sandbox, on a tree in its scratch
# directory: nothing else can be removed, whatever the package holds. Its
# journal goes to a home there too, and the run says nothing else.
installed() {
  tests/sandbox.sh bash -c '
    export HOME=$TMPDIR/home XDG_STATE_HOME=$TMPDIR/home/.local/state
    cd "$TMPDIR" && mkdir -p -m 0700 home tree/a/b tree/keep && touch tree/keep/f || exit
    out=$("$1" -n tree 2>&1 && "$1" tree 2>&1)
    [ "$out" = "$2" ] && [ -d tree/keep ] && [ ! -e tree/a ] &&
      [ "$("$1" --undo 2>&1)" = "Restored $PWD/tree/a"$'"'\n'"'"Restored $PWD/tree/a/b" ] &&
      [ -d tree/a/b ]' _ \
    "$scratch/root/usr/bin/dustr" \
    $'Would remove tree/a/b\nWould remove tree/a\nRemoved tree/a/b\nRemoved tree/a'
}
check "the installed program previews, then removes, a small tree, and undoes that" installed
check "the installed man page reads" \
  bash -c "zcat '$scratch/root/usr/share/man/man1/dustr.1.gz' | grep -q '^.SH NAME'"
check "the .tar.gz holds the program and its man page" \
  bash -c "tar -tzf '$tgz' | grep -q '/bin/dustr$' && tar -tzf '$tgz' | grep -q 'man1/dustr.1.gz$'"
check "the dustr .deb holds nothing of dustr-mpi's, and needs no MPI" \
  bash -c "! grep -q mpi <<<'$contents' && ! dpkg-deb -f '$deb' Depends | grep -qi mpi"

# dustr-mpi's .deb, made where CMake found MPI.
mpi_deb=build/default/dustr-mpi_${version}_amd64.deb
# Without MPI, the package step says that it made no dustr-mpi .deb.
no_mpi() {
  grep -q "^-- dustr-mpi's .deb not made: " <<<"$workflow" || return 1
  echo "      MPI not found (Debian: libopenmpi-dev): no dustr-mpi .deb to check"
  return 77
}
# The package that holds the MPI library dustr-mpi is linked to.
mpi_library_package() {
  local library
  library=$(ldd "$scratch/mpi/usr/bin/dustr-mpi" | awk '$1 ~ /^libmpi[._]/ {print $3; exit}')
  [ -n "$library" ] && dpkg -S "$(realpath "$library")" | sed -n '1s/:.*//p'
}
depends_on_mpi() {
  local package
  package=$(mpi_library_package) && [ -n "$package" ] &&
    grep -q "$package (>=" <<<"$(dpkg-deb -f "$mpi_deb" Depends)"
}
# The installed dustr-mpi on two processes of one machine, and the installed
# dustr, each on its own copy of a small tree in the sandbox: the same lines,
# the same tree left.
mpi_installed() {
  if ! command -v mpirun >/dev/null; then
    echo "      mpirun is not installed (Debian: openmpi-bin)"
    return 77
  fi
  tests/sandbox.sh bash -c '
    export HOME=$TMPDIR/home XDG_STATE_HOME=$TMPDIR/home/.local/state
    export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
    export OMPI_MCA_btl=self,vader OMPI_MCA_plm_rsh_agent=
    cd "$TMPDIR" && mkdir -p -m 0700 home || exit
    for copy in one many; do
      mkdir -p $copy/tree/a/b/c $copy/tree/keep/d && touch $copy/tree/keep/d/f || exit
    done
    want=$(cd one && "$2" --no-undo tree 2>&1) &&
      got=$(cd many && mpirun --oversubscribe -n 2 "$1" --no-undo tree 2>&1) || exit
    [ "$want" = "$3" ] && [ "$got" = "$want" ] &&
      [ "$(cd one && find tree | sort)" = "$(cd many && find tree | sort)" ] &&
      [ -e many/tree/keep/d/f ] && [ ! -e many/tree/a ]' _ \
    "$scratch/mpi/usr/bin/dustr-mpi" "$scratch/root/usr/bin/dustr" \
    $'Removed tree/a/b/c\nRemoved tree/a/b\nRemoved tree/a'
}
if grep -q '^-- dustr-mpi: built' <<<"$workflow"; then
  check "the package step makes the dustr-mpi .deb" test -f "$mpi_deb"
  mpi_contents=$(dpkg-deb -c "$mpi_deb" | awk '$1 !~ /^d/ {print $6}' | sort) || true
  check "the dustr-mpi .deb holds its program, man page, copyright and changelog alone" \
    test "$mpi_contents" = "$(printf '%s\n' ./usr/bin/dustr-mpi \
      ./usr/share/doc/dustr-mpi/changelog.gz ./usr/share/doc/dustr-mpi/copyright \
      ./usr/share/man/man1/dustr-mpi.1.gz)"
  check "dustr-mpi's copyright file is machine-readable, under the Expat licence" \
    bash -c "dpkg-deb --fsys-tarfile '$mpi_deb' |
             tar -xOf - ./usr/share/doc/dustr-mpi/copyright | grep -q '^License: Expat\$'"
  check "dustr-mpi's changelog entry is of the version packaged" \
    bash -c "dpkg-deb --fsys-tarfile '$mpi_deb' |
             tar -xOf - ./usr/share/doc/dustr-mpi/changelog.gz |
             gzip -dc | head -n 1 | grep -qF 'dustr-mpi ($version) '"
  dpkg-deb -x "$mpi_deb" "$scratch/mpi" || true
  check "dustr-mpi's dependencies come from shlibdeps, with the MPI library's package" \
    depends_on_mpi
  if command -v lintian >/dev/null; then
    check "lintian finds no error and no warning in the dustr-mpi .deb" \
      lintian --fail-on error,warning "$mpi_deb"
  else
    echo "SKIP  lintian is not installed"
  fi
  check "the installed dustr-mpi man page reads" \
    bash -c "zcat '$scratch/mpi/usr/share/man/man1/dustr-mpi.1.gz' |
             grep -A1 '^.SH NAME' | grep -q '^dustr-mpi \\\\- '"
  check "the installed dustr-mpi, on two processes, removes a small tree as dustr does" \
    mpi_installed
else
  check "the dustr-mpi .deb" no_mpi
fi

if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --workflow --preset windows-package >/dev/null
  check "the Windows .zip holds dustr.exe, README.txt and LICENSE.txt" python3 - "$version" <<'PY'
import sys, zipfile
names = sorted(n.split("/", 1)[1] for n in zipfile.ZipFile(
    "build/windows/dustr-%s-windows-x86_64.zip" % sys.argv[1]).namelist())
sys.exit(names != ["LICENSE.txt", "README.txt", "dustr.exe"])
PY
else
  echo "SKIP  the Windows .zip: install g++-mingw-w64-x86-64-posix"
fi

echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
