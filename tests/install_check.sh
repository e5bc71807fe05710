#!/usr/bin/env bash
# Installs a build into a temporary root and checks what a user gets: every
# file in its place and nothing else, programs that run, a configuration that
# a second install leaves alone, service units that systemd accepts, and
# manual pages that render without a warning.
#
#   tests/install_check.sh --build DIR --version VERSION --bindir DIR
#       --mandir DIR --docdir DIR --confdir DIR --unitdir DIR
#
# The directories are the full installed paths, as the build configured them;
# the install goes under DESTDIR, a temporary folder removed at exit.
set -uo pipefail

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

usage() {
  echo "usage: $0 --build DIR --version VERSION --bindir DIR --mandir DIR --docdir DIR --confdir DIR --unitdir DIR" >&2
  exit 2
}

declare -A opt=()
while (($#)); do
  case $1 in
    --build | --version | --bindir | --mandir | --docdir | --confdir | --unitdir)
      (($# >= 2)) || usage
      opt[${1#--}]=$2
      shift 2
      ;;
    *) usage ;;
  esac
done
for key in build version bindir mandir docdir confdir unitdir; do
  [[ -n ${opt[$key]:-} ]] || usage
done
bindir=${opt[bindir]} mandir=${opt[mandir]} docdir=${opt[docdir]}
confdir=${opt[confdir]} unitdir=${opt[unitdir]}

for tool in cmake man systemd-analyze; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is missing (scripts/test installs it)" >&2
    exit 1
  }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ambe-install.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

# install_tree installs the build under $root; the log is kept in $tmp.
install_tree() {
  if ! DESTDIR=$root cmake --install "${opt[build]}" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    fail "cmake --install failed"
    exit 1
  fi
  # Everything lands under DESTDIR, the configuration outside the prefix too.
  local stray
  stray=$(grep -E '^-- (Installing|Up-to-date|Keeping): ' "$tmp/install.log" | grep -v -F " $root/")
  [[ -z $stray ]] || fail "installed outside DESTDIR: $stray"
}

check_tree() {
  local programs=(ambe-bridge ambe-sim ambe-ping)
  local data=(
    "$mandir/man8/ambe-bridge.8"
    "$mandir/man1/ambe-sim.1"
    "$mandir/man1/ambe-ping.1"
    "$docdir/examples/config.ini"
    "$confdir/config.ini"
    "$unitdir/ambe-bridge.service"
    "$unitdir/ambe-bridge@.service"
  )
  local want=() p f mode
  for p in "${programs[@]}"; do
    want+=("$bindir/$p")
    [[ -f $root$bindir/$p && -x $root$bindir/$p ]] || fail "$bindir/$p is not an executable file"
  done
  for f in "${data[@]}"; do
    want+=("$f")
    mode=$(stat -c %a "$root$f" 2>/dev/null)
    [[ $mode == 644 ]] || fail "$f: want a file of mode 644, got '${mode:-nothing}'"
  done
  local got
  got=$(cd "$root" && find . ! -type d | sed 's/^\.//' | sort)
  [[ $got == "$(printf '%s\n' "${want[@]}" | sort)" ]] ||
    fail "installed files differ from the expected ones:
$(diff <(printf '%s\n' "${want[@]}" | sort) <(echo "$got"))"
  if grep -l -E '@[A-Z_]+@' "$root$mandir"/man?/* "$root$unitdir"/* 2>/dev/null; then
    fail "a generated file above still holds an @VARIABLE@"
  fi
}

check_programs() {
  local out
  out=$("$root$bindir/ambe-bridge" -v 2>&1)
  [[ $out == "Version: ${opt[version]}" ]] || fail "ambe-bridge -v printed '$out'"
  for p in ambe-sim ambe-ping; do
    out=$("$root$bindir/$p" --help 2>&1 | head -n 1)
    [[ $out == "Usage: $p "* ]] || fail "$p --help printed '$out'"
  done
}

# check_config: both copies are the sample, and a second install keeps the
# one the service reads once the user has edited it.
check_config() {
  local conf=$root$confdir/config.ini
  cmp -s "$conf" "$root$docdir/examples/config.ini" || fail "$confdir/config.ini is not the sample"
  echo "; edited" >>"$conf"
  install_tree
  grep -q -x '; edited' "$conf" || fail "a second install overwrote the edited $confdir/config.ini"
  grep -q -F "Keeping: $conf" "$tmp/install.log" || fail "the second install did not say it kept $conf"
}

# check_units verifies copies of the units whose ExecStart names the program
# under $root (verify needs it to exist), with the installed manual pages on
# MANPATH for Documentation=, and records their security exposure.
check_units() {
  local -A exec_line=(
    [ambe-bridge.service]="ExecStart=$bindir/ambe-bridge -c $confdir/config.ini"
    [ambe-bridge@.service]="ExecStart=$bindir/ambe-bridge -c $confdir/%i.ini"
  )
  local unit copy out
  mkdir -p "$tmp/units"
  for unit in "${!exec_line[@]}"; do
    grep -q -x -F "${exec_line[$unit]}" "$root$unitdir/$unit" || fail "$unit lacks the line ${exec_line[$unit]}"
    copy=$tmp/units/$unit
    sed "s|^ExecStart=$bindir/|ExecStart=$root$bindir/|" "$root$unitdir/$unit" >"$copy"
    grep -q "^ExecStart=$root$bindir/ambe-bridge " "$copy" || fail "$unit: cannot point ExecStart at the installed program"
    # verify reports unknown or malformed settings as warnings with status
    # 0, so any output at all is a failure.
    if ! out=$(MANPATH=$root$mandir systemd-analyze verify "$copy" 2>&1) || [[ -n $out ]]; then
      fail "systemd-analyze verify $unit:
$out"
    fi
    # The hardening of the units keeps the exposure at 1.5 or below (of 10).
    if ! out=$(systemd-analyze security --offline=yes --threshold=15 "$copy" 2>&1); then
      fail "systemd-analyze security $unit: exposure above 1.5:
$out"
    fi
    # The bridge tells the service manager when it is ready and pings its
    # watchdog; only the main process speaks for the unit.
    local line
    for line in Type=notify NotifyAccess=main WatchdogSec=20s; do
      grep -q -x -F "$line" "$copy" || fail "$unit lacks the line $line"
    done
    echo "$unit: $(grep -o 'Overall exposure level.*' <<<"$out")"
  done
}

check_manuals() {
  local page
  for page in "$root$mandir"/man8/ambe-bridge.8 "$root$mandir"/man1/ambe-sim.1 "$root$mandir"/man1/ambe-ping.1; do
    if ! man --warnings -l "$page" >/dev/null 2>"$tmp/man.err" || [[ -s $tmp/man.err ]]; then
      fail "man --warnings -l ${page#"$root"}:
$(cat "$tmp/man.err")"
    fi
  done
}

install_tree
check_tree
check_programs
check_config
check_units
check_manuals

if ((failures)); then
  echo "install check: $failures failed" >&2
  exit 1
fi
echo "install check: passed"
