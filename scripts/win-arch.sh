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

kvlb_win_arch_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

kvlb_runs_32bit() {
  # A program of three instructions, assembled and linked here as a 32-bit Linux program: whether
  # the kernel runs it is the whole question (no 32-bit library needs to be installed for it).
  local dir out status
  dir=$(mktemp -d) || return 1
  printf '.globl _start\n_start:\n movl $1, %%eax\n xorl %%ebx, %%ebx\n int $0x80\n' >"$dir/exit.s"
  if ! as --32 -o "$dir/exit.o" "$dir/exit.s" 2>/dev/null || ! ld -m elf_i386 -o "$dir/exit" "$dir/exit.o" 2>/dev/null; then
    rm -rf "$dir"
    echo "no 32-bit program could be made to try it (binutils' as and ld are missing)" >&2
    return 1
  fi
  out=$("$dir/exit" 2>&1 </dev/null)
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
