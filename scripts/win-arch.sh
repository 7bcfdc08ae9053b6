# Sourced by the scripts that build or run the Windows set: the one rule that picks which build of
# it runs on this machine.
#
# The 32-bit set is what users install, and it runs here under Debian's 32-bit Wine. Some kernels
# (those of some virtual machines) execute no 32-bit code at all; there no 32-bit Wine can start,
# and the same source built as 64-bit Windows programs runs under Debian's wine64 instead.
# KVLB_WIN_ARCH=i686 or x86_64 forces the choice, so both roads can be run where both work.
#
#   . scripts/win-arch.sh
#   kvlb_win_arch_pick          sets kvlb_win_arch (i686 or x86_64) and kvlb_win_arch_why (the
#                               reason, one line); fails on an unknown KVLB_WIN_ARCH
#   kvlb_win_build_dir <arch>   the build folder of that set: build-win or build-win64
#   kvlb_win_toolchain <arch>   its CMake toolchain file (absolute)
#   kvlb_win_arch_of <build>    the architecture a configured build folder was made for
#   kvlb_runs_32bit             whether this kernel executes a 32-bit program; when not, says
#                               why on standard error
#   kvlb_win_deps <arch>...     the dependency caches of those architectures, built side by side
#                               when missing, in kvlb_win_deps_i686 and kvlb_win_deps_x86_64
#   kvlb_win_cmake_args <arch>  the CMake options of that set's build, in the array kvlb_win_cmake

kvlb_win_arch_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

kvlb_runs_32bit() {
  # A whole 32-bit Linux program of 93 bytes: the ELF header, one loaded segment, and the three
  # instructions of exit(0) (mov $1,%eax; xor %ebx,%ebx; int $0x80). Whether the kernel runs it is
  # the whole question, asked before anything is installed (no 32-bit library or assembler needed).
  local dir out status
  dir=$(mktemp -d) || return 1
  local elf='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00'
  elf+='\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00'
  elf+='\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80'
  elf+='\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
  elf+='\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80'
  printf '%b' "$elf" >"$dir/exit32"
  chmod +x "$dir/exit32"
  out=$("$dir/exit32" 2>&1 </dev/null)
  status=$?
  rm -rf "$dir"
  [ "$status" -eq 0 ] && return 0
  echo "this machine's kernel runs no 32-bit program (${out##*: })" >&2
  return 1
}

kvlb_win_arch_pick() {
  local why
  case "${KVLB_WIN_ARCH:-}" in
  i686 | x86_64)
    kvlb_win_arch=$KVLB_WIN_ARCH
    kvlb_win_arch_why="KVLB_WIN_ARCH=$KVLB_WIN_ARCH chose it"
    ;;
  "")
    if why=$(kvlb_runs_32bit 2>&1); then
      kvlb_win_arch=i686
      kvlb_win_arch_why="this machine runs 32-bit programs"
    else
      kvlb_win_arch=x86_64
      kvlb_win_arch_why="$why"
    fi
    ;;
  *)
    echo "KVLB_WIN_ARCH is i686 or x86_64, not '$KVLB_WIN_ARCH'" >&2
    return 1
    ;;
  esac
  return 0
}

# One line for a person: which set runs and why.
kvlb_win_arch_says() {
  case "$kvlb_win_arch" in
  i686) echo "the 32-bit Windows set runs under Wine: $kvlb_win_arch_why" ;;
  x86_64) echo "the 64-bit Windows set runs under wine64: $kvlb_win_arch_why" ;;
  esac
}

kvlb_win_build_dir() {
  case "${1:?kvlb_win_build_dir needs an architecture}" in
  i686) echo build-win ;;
  x86_64) echo build-win64 ;;
  esac
}

kvlb_win_toolchain() {
  echo "$kvlb_win_arch_here/cmake/mingw-w64-${1:?kvlb_win_toolchain needs an architecture}.cmake"
}

kvlb_win_arch_of() {
  local arch
  arch=$(cat "${1:?kvlb_win_arch_of needs a build folder}/win-arch" 2>/dev/null) || {
    echo "no Windows build configured in $1" >&2
    return 1
  }
  echo "$arch"
}

# kvlb_win_deps <arch>...: the dependency caches of those architectures (scripts/build-win-deps.sh),
# built side by side when missing; sets kvlb_win_deps_<arch> to each cache's folder. Fails when
# one of them fails.
kvlb_win_deps() {
  local dir arch failed=0
  local -A pid=()
  dir=$(mktemp -d) || return 1
  for arch in "$@"; do
    [ -n "${pid[$arch]:-}" ] && continue
    bash "$kvlb_win_arch_here/scripts/build-win-deps.sh" --arch "$arch" >"$dir/$arch" &
    pid[$arch]=$!
  done
  for arch in "${!pid[@]}"; do
    if wait "${pid[$arch]}"; then
      declare -g "kvlb_win_deps_$arch=$(tail -n 1 "$dir/$arch")"
    else
      failed=1
    fi
  done
  rm -rf "$dir"
  return "$failed"
}

# kvlb_win_cmake_args <arch>: sets the array kvlb_win_cmake to the CMake options of that set's
# build: its toolchain file, its dependency cache (made by kvlb_win_deps when not yet known), and
# for the 64-bit set the 32-bit build's TLS material when that is built (as run.sh and test.sh
# do first), so that both serve the same certificates and build-win/certs is the one to trust
# whichever runs.
kvlb_win_cmake_args() {
  local arch=${1:?kvlb_win_cmake_args needs an architecture} deps
  deps="kvlb_win_deps_$arch"
  [ -n "${!deps:-}" ] || kvlb_win_deps "$arch" || return 1
  kvlb_win_cmake=(-DCMAKE_TOOLCHAIN_FILE="$(kvlb_win_toolchain "$arch")" -DKVLB_WIN_DEPS="${!deps}")
  if [ "$arch" = x86_64 ] && [ -s "$kvlb_win_arch_here/build-win/service/generated/tls_material.cpp" ]; then
    kvlb_win_cmake+=(-DKVLB_TLS_MATERIAL_OF="$kvlb_win_arch_here/build-win")
  fi
  return 0
}
