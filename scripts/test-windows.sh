#!/usr/bin/env bash
# The Windows build, tested under Wine without a display:
#   1. cross-builds build-win/ with MinGW-w64 (CMake preset "windows");
#   2. checks that quelmar.exe imports only system DLLs, takes no math function from a DLL or
#      from MinGW's library (nor do the fixture chats), and keeps its model in .rdata;
#   3. runs the cross-built unit tests under Wine;
#   4. runs the Windows and the Linux fixture chats on the same piped sessions and requires
#      byte-identical standard output, standard error and exit status (the load time and the
#      reply time and speed aside);
#   5. packs the zip a user downloads (cpack), checks that it holds quelmar.exe and ЧИТАЙМЕНЯ.txt
#      (UTF-8, CRLF, naming every command and both flags) and nothing else, and runs the unzipped
#      exe under Wine on the shipped model's session, as in 4.
# Only pipes are used: nothing here drives a Wine console.
#
#   bash scripts/test-windows.sh [--no-build]
# Environment: QUELMAR_HOST_BUILD  Linux build directory to compare with (default: build; its
#                                  chat targets are brought up to date)
#              QUELMAR_WINEPREFIX  Wine prefix (default: /tmp/quelmar-wine-<uid>, made on first use)
#              QUELMAR_JOBS        build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
win=$root/build-win
host=$(realpath -m "${QUELMAR_HOST_BUILD:-build}")
jobs=${QUELMAR_JOBS:-$(nproc)}
logs=$win/wine-logs
start=$SECONDS

say() { printf '[windows %3ds] %s\n' $((SECONDS - start)) "$*"; }
fail() {
  say "FAIL: $*"
  exit 1
}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver timeout; do
  command -v "$tool" >/dev/null || fail "$tool not found (packages g++-mingw-w64-x86-64-posix, wine, wine64)"
done

# --- 1. Cross-build --------------------------------------------------------------------------
fixtures=(tiny tiny_bias noeot mismatch empty_weights missing_tensor eot_first eot_never)
unit_tests=()
for dir in tests/unit/*/; do
  module=$(basename "$dir")
  compgen -G "$dir*_test.cc" >/dev/null && unit_tests+=("quelmar_${module}_tests")
done
chats=()
for fx in "${fixtures[@]}"; do chats+=("quelmar_$fx"); done

if [ "${1:-}" != --no-build ]; then
  say "cross-build in build-win"
  cmake --preset windows >/dev/null
  cmake --build "$win" -j"$jobs" --target quelmar "${unit_tests[@]}" "${chats[@]}"
fi

# A chat executable of a build directory: the shipped one or a fixture chat in tests/, tests/e2e/.
chat_exe() { # dir name
  local d
  for d in "$1" "$1/tests" "$1/tests/e2e"; do
    [ -f "$d/$2" ] && { echo "$d/$2"; return; }
  done
  echo "$1/tests/$2"
}

# --- 2. Imports and sections -----------------------------------------------------------------
exe=$win/quelmar.exe
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
[ -n "$dlls" ] || fail "no imports found in quelmar.exe"
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | \
      ntdll.dll | bcrypt.dll | ws2_32.dll | shell32.dll) ;;
    *) fail "quelmar.exe needs $dll, which Windows does not ship" ;;
  esac
done <<<"$dlls"
say "quelmar.exe imports only: $(echo $dlls)"
# No math function may come from a DLL, nor from MinGW's static library (its exp and sqrt run
# on the x87 unit): C libraries differ in the last bit of exp, tanh and the like, and the chat
# must give the bits it gives on Linux. The engine has its own.
math_re='^_?(a?(sin|cos|tan)h?|atan2|exp|exp2|expm1|log|log10|log1p|log2|logb|ilogb|pow|sqrt'
math_re+='|cbrt|hypot|erfc?|[lt]gamma|fmod|remainder|remquo|floor|ceil|trunc|l?l?round|l?l?rint'
math_re+='|nearbyint|frexp|ldexp|scalbl?n|modf|fma|fabs|fdim|fmax|fmin|copysign|nextafter'
math_re+='|nexttoward)[fl]?$'
imported_math() { # exe: "dll: function" for every math function it imports
  x86_64-w64-mingw32-objdump -p "$1" | awk '
    /DLL Name:/ { dll = $3; next }
    dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll ": " $3 }
    /^$/ { dll = "" }' | awk -F': ' -v re="$math_re" '$2 ~ re'
}
linked_math() { # exe: every math function in its symbol table (type 0x20: function)
  x86_64-w64-mingw32-objdump -t "$1" | awk '/\(ty +20\)/ { print $NF }' | grep -E "$math_re" || true
}
for chat in "$exe" $(for c in "${chats[@]}"; do chat_exe "$win" "$c.exe"; done); do
  found=$(imported_math "$chat")
  [ -z "$found" ] || fail "$(basename "$chat") imports math functions: $(echo $found)"
  found=$(linked_math "$chat")
  [ -z "$found" ] || fail "$(basename "$chat") links math functions in: $(echo $found)"
done
say "no math function imported or linked in by quelmar.exe or the fixture chats"
# The symbol's section number, counted from 1 in the symbol table, names .rdata.
sec=$(x86_64-w64-mingw32-objdump -t "$exe" | sed -n 's/.*(sec *\([0-9]*\)).* quelmar_asset_weights$/\1/p')
name=$(x86_64-w64-mingw32-objdump -h "$exe" | awk -v n=$((sec - 1)) '$1 == n { print $2 }')
[ "$name" = .rdata ] || fail "the built-in weights are in section '$name', not .rdata"

# --- Wine, headless, with one server for the whole run ----------------------------------------
export WINEPREFIX=${QUELMAR_WINEPREFIX:-/tmp/quelmar-wine-$(id -u)}
export WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer prompts; no display.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

stop_server() { timeout -k 5 20 wineserver -k >/dev/null 2>&1 || true; }
trap stop_server EXIT

# A server left from an earlier run of this prefix would end on its own a few seconds after its
# last client and make every later call start a new one: replace it by a persistent one.
start_server() {
  stop_server
  timeout -k 5 20 wineserver -w >/dev/null 2>&1 || true
  timeout -k 5 60 wineserver -p || fail "wineserver did not start"
}
if [ ! -f "$WINEPREFIX/.quelmar-ready" ]; then
  say "creating the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  start_server
  timeout -k 5 180 wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed"
  touch "$WINEPREFIX/.quelmar-ready"
else
  start_server
fi

# wine with a time limit; stdin, stdout and stderr are whatever the caller gives it.
wine_run() {
  local limit=$1
  shift
  timeout -k 5 "$limit" wine "$@"
}

# The first run of a server starts Wine's services; take that time here.
wine_run 120 cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
say "Wine ready"

# --- 3. Unit tests under Wine ------------------------------------------------------------------
mkdir -p "$logs"
failed=0
for t in "${unit_tests[@]}"; do
  log=$logs/$t.log
  t0=$SECONDS
  if (cd "$win/tests" && wine_run 900 "./$t.exe" --gtest_brief=1 </dev/null >"$log" 2>&1); then
    say "$t: $(grep -E '^\[  PASSED  \]' "$log" | head -1) ($((SECONDS - t0)) s)"
  else
    say "$t FAILED (status $?), log $log:"
    grep -E 'FAILED|Failure|error' "$log" | head -40 || tail -40 "$log"
    failed=1
  fi
done
[ $failed -eq 0 ] || fail "unit tests under Wine"

# --- 4. The same sessions on Linux and on Windows -----------------------------------------------
say "the Linux chats in $host"
[ -f "$host/CMakeCache.txt" ] || cmake -S "$root" -B "$host" -DQUELMAR_BUILD_BENCH=OFF >/dev/null
mkdir -p "$logs"
cmake --build "$host" -j"$jobs" --target quelmar "${chats[@]}" >"$logs/linux-build.log" 2>&1 ||
  { tail -30 "$logs/linux-build.log"; fail "building the Linux chats in $host"; }

work=$(mktemp -d /tmp/quelmar-win-e2e.XXXXXX)
trap 'stop_server; rm -rf "$work"' EXIT

# The lines that may differ between two runs: the load time, the reply time and speed, and the
# program name in the usage summary.
normalise() {
  sed -E -e 's/^Веса загружены за .*/Веса загружены за <время>/' \
    -e 's/^(bot> .*)?\[([0-9]+) токенов за [^,]*, [0-9.]+ tok\/s\]$/\1[\2 токенов за <время>, <скорость> tok\/s]/' \
    -e 's/^Использование: .* \[флаги\]$/Использование: <программа> [флаги]/' "$1"
}

# A session with help, command errors, the settings, presets, a system prompt, blank lines,
# Cyrillic and an emoji, replies of at most 20 tokens, a Ctrl+Z byte and two lines ending in
# CR LF.
cat >"$work/chat.in" <<'EOF'
/help
/nosuch
/t
/temp 0
/show
/mt 20
Привет! Как тебя зовут?
   
/preset creative
/sys Ты — краткий бот. «Ёлки» и 🙂.
Расскажи о себе, пожалуйста.
/s
/k 0
/p 1
ещё
EOF
# Ctrl+Z in a pipe is an ordinary byte (the C runtime's text mode would end the input there).
printf '\032 Ctrl+Z\nСтрока с CR LF\r\n/show\r\n' >>"$work/chat.in"
printf '/mt 20\nabc\n/mt 5\nбез перевода строки' >"$work/short.in"
printf '/s\n/q\nне читается\n' >"$work/quit.in"

sessions=0
compare() { # name input chat args...
  local name=$1 input=$2 chat=$3
  shift 3
  compare_exes "$name" "$input" "$(chat_exe "$host" "$chat")" "$(chat_exe "$win" "$chat.exe")" "$@"
}
compare_exes() { # name input linux-exe windows-exe args...
  local name=$1 input=$2 linux_exe=$3 exe=$4
  shift 4
  local lin=$work/$name.linux win_=$work/$name.windows st_l=0 st_w=0
  local s
  "$linux_exe" "$@" <"$input" >"$lin.out" 2>"$lin.err" || st_l=$?
  (cd "$(dirname "$exe")" && wine_run 120 "./$(basename "$exe")" "$@" <"$input" >"$win_.out" 2>"$win_.err") || st_w=$?
  [ $st_w -ne 124 ] && [ $st_w -ne 137 ] || fail "$name: the Windows run did not end within 120 s"
  local bad=0
  for s in out err; do
    if ! cmp -s <(normalise "$lin.$s") <(normalise "$win_.$s"); then
      say "$name: std$s differs (< Linux, > Windows):"
      diff <(normalise "$lin.$s") <(normalise "$win_.$s") | head -30 || true
      bad=1
    fi
  done
  [ $st_l -eq $st_w ] || {
    say "$name: exit status Linux $st_l, Windows $st_w"
    bad=1
  }
  [ -s "$lin.out" ] || [ -s "$lin.err" ] || {
    say "$name: the Linux run printed nothing"
    bad=1
  }
  [ $bad -eq 0 ] || fail "$name: Windows and Linux differ"
  sessions=$((sessions + 1))
}

compare chat-seed5 "$work/chat.in" quelmar_tiny -seed 5
compare chat-seed5-threads1 "$work/chat.in" quelmar_tiny -seed 5 -threads 1
compare chat-seed5-threads2 "$work/chat.in" quelmar_tiny --seed=5 --threads=2
compare chat-seed77 "$work/chat.in" quelmar_tiny -seed 77
compare bias-seed5 "$work/chat.in" quelmar_tiny_bias -seed 5
compare noeot-short "$work/short.in" quelmar_noeot -seed 3
compare eot-first "$work/short.in" quelmar_eot_first -seed 1
compare eot-never "$work/short.in" quelmar_eot_never -seed 2
compare quit "$work/quit.in" quelmar_tiny -seed 5 -threads 1
compare help "$work/short.in" quelmar_tiny -h
compare bad-flag "$work/short.in" quelmar_tiny -seed 5 -nosuch 1
compare bad-value "$work/short.in" quelmar_tiny -threads x
compare mismatch "$work/short.in" quelmar_mismatch -seed 1
compare empty-weights "$work/short.in" quelmar_empty_weights -seed 1
compare missing-tensor "$work/short.in" quelmar_missing_tensor -seed 1
compare empty-input /dev/null quelmar_tiny -seed 5
# The shipped model, when it has been exported: a short reply of each build.
if [ -s assets/weights.bin ] && [ -x "$host/quelmar" ]; then
  printf '/mt 20\nЧто такое ядро Linux?\n' >"$work/shipped.in"
  compare shipped "$work/shipped.in" quelmar -seed 5
fi
say "$sessions sessions identical on Linux and Windows"

# --- 5. The zip ----------------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
zip=$win/quelmar-$version-win64.zip
rm -f "$zip"
# CMake converts file names through the locale: under C it cannot even read ЧИТАЙМЕНЯ.txt, under
# UTF-8 it marks the name as UTF-8 in the zip.
(cd "$win" && LC_ALL=C.UTF-8 cpack -G ZIP >"$logs/cpack.log" 2>&1) || { cat "$logs/cpack.log"; fail "cpack -G ZIP"; }
[ -f "$zip" ] || fail "cpack wrote no $(basename "$zip")"
listed=$(unzip -Z1 "$zip" | LC_ALL=C sort)
[ "$listed" = $'quelmar.exe\nЧИТАЙМЕНЯ.txt' ] || fail "$(basename "$zip") holds: $(echo $listed)"
# Windows reads a name as UTF-8 only where the entry's language-encoding flag (bit 11) says so.
"${QUELMAR_PYTHON:-/usr/bin/python3}" - "$zip" <<'PY' || fail "ЧИТАЙМЕНЯ.txt is not marked as a UTF-8 name"
import sys, zipfile
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    if not info.filename.isascii() and not info.flag_bits & 0x800:
        sys.exit(1)
PY
unzipped=$work/zip
mkdir -p "$unzipped"
unzip -q "$zip" -d "$unzipped"
readme=$unzipped/ЧИТАЙМЕНЯ.txt
iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null 2>&1 || fail "ЧИТАЙМЕНЯ.txt is not UTF-8"
! LC_ALL=C grep -qv $'\r$' "$readme" || fail "ЧИТАЙМЕНЯ.txt has a line without CR LF"
[ "$(tail -c 2 "$readme" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "ЧИТАЙМЕНЯ.txt does not end in CR LF"
help=$(printf '/help\n' | (cd "$unzipped" && wine_run 120 ./quelmar.exe -seed 1 2>/dev/null))
for c in $(grep -o '/[a-z_]*' <<<"$help" | sort -u) /exit -threads -seed; do
  grep -qE -- "(^|[^a-z_])$c([^a-z_]|$)" "$readme" || fail "ЧИТАЙМЕНЯ.txt does not name $c"
done
for key in Ctrl+C 'Ctrl+Z, затем Enter'; do
  grep -qF -- "$key" "$readme" || fail "ЧИТАЙМЕНЯ.txt does not name $key"
done
grep -qF "$version" "$readme" || fail "ЧИТАЙМЕНЯ.txt does not give the version $version"
printf '/mt 20\nЧто такое ядро Linux?\n/preset precise\nПривет!\n' >"$work/zip.in"
compare_exes zip "$work/zip.in" "$host/quelmar" "$unzipped/quelmar.exe" -seed 9
say "$(basename "$zip"): quelmar.exe and ЧИТАЙМЕНЯ.txt; the unzipped exe answers as the Linux chat"
say "passed in $((SECONDS - start)) s"
