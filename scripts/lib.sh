# Shared by the project's scripts: tool installation and configure-and-build.
# shellcheck shell=bash

# ensure_tools CMD:PACKAGE ... installs, from Debian, the package of every
# command (or file, when CMD starts with /) that this machine lacks.
ensure_tools() {
  local missing=() item cmd pkg
  for item in "$@"; do
    cmd=${item%%:*}
    pkg=${item#*:}
    if [[ $cmd == /* ]]; then
      [[ -e $cmd ]] && continue
    else
      command -v "$cmd" >/dev/null 2>&1 && continue
    fi
    missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
}

ensure_build_tools() {
  ensure_tools g++:g++ cmake:cmake /usr/include/gtest/gtest.h:libgtest-dev \
    /usr/include/gmock/gmock.h:libgmock-dev
}

# configure_build DIR [CMAKE ARGS...] configures DIR (once) and builds it.
configure_build() {
  local dir=$1
  shift
  local gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  if [[ ! -f $dir/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$dir" "${gen[@]}" "$@" >/dev/null
  else
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  fi
  cmake --build "$dir" -j2
}

# ensure_fuzz_tools installs clang and its libFuzzer runtime when missing.
ensure_fuzz_tools() {
  ensure_tools clang++:clang cmake:cmake || return 1
  local runtime
  runtime="$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
  ensure_tools "$runtime:libclang-rt-dev"
}
