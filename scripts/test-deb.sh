#!/usr/bin/env bash
# The Debian package a user downloads, made from the Release build:
#   1. cpack builds quelmar_<version>_<arch>.deb from the built chat;
#   2. the package holds exactly the chat, its two manual pages and its documents (no developer
#      tool), and Depends names libedit and the C++ runtime, as dpkg-shlibdeps found them;
#   3. the manual pages name every command of the chat's /help and both flags of its -h;
#   4. unpacked with dpkg -x into a scratch folder, the chat answers a piped session with the bytes
#      of the build's own chat (the load time and the reply time and speed aside);
#   5. lintian reports no errors.
#
#   bash scripts/test-deb.sh
# Environment: QUELMAR_HOST_BUILD  Release build directory (default: build; its chat is brought
#                                  up to date)
#              QUELMAR_JOBS        build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${QUELMAR_HOST_BUILD:-build}")
jobs=${QUELMAR_JOBS:-$(nproc)}
start=$SECONDS

say() { printf '[deb %3ds] %s\n' $((SECONDS - start)) "$*"; }
fail() {
  say "FAIL: $*"
  exit 1
}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian man; do
  command -v "$tool" >/dev/null || fail "$tool not found (packages cmake, dpkg-dev, lintian, man-db)"
done

work=$(mktemp -d /tmp/quelmar-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

# --- 1. The package ---------------------------------------------------------------------------
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUELMAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target quelmar >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log"; fail "building the chat in $build"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/quelmar_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
[ -f "$deb" ] || fail "cpack wrote no $(basename "$deb")"
say "built $(basename "$deb"), $(($(stat -c %s "$deb") / 1000000)) MB"

# --- 2. Contents and dependencies -------------------------------------------------------------
expected='./usr/bin/quelmar
./usr/share/doc/quelmar/LICENSE
./usr/share/doc/quelmar/README.md
./usr/share/doc/quelmar/changelog.gz
./usr/share/doc/quelmar/copyright
./usr/share/doc/quelmar/model.md
./usr/share/man/man1/quelmar.1.gz
./usr/share/man/ru/man1/quelmar.1.gz'
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") || true
  fail "the package's files differ from the expected ones (< expected, > found)"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libedit2 'libstdc\+\+6' libc6; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
say "files as expected; Depends: $depends"

# --- 3. The manual pages against the chat's own help -------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
chat=$root/usr/bin/quelmar
[ -x "$chat" ] || fail "usr/bin/quelmar is not executable"
commands=$(printf '/help\n' | "$chat" -seed 1 2>/dev/null | grep -o '/[a-z_]*' | sort -u)
[ "$(wc -l <<<"$commands")" -ge 20 ] || fail "the chat's /help lists too few commands: $commands"
status=0
flags=$("$chat" -h 2>&1 >/dev/null) || status=$?
[ $status -eq 0 ] || fail "quelmar -h ended with status $status"
flags=$(sed -n 's/^  -\([a-z]*\) .*/\1/p' <<<"$flags")
[ "$(wc -l <<<"$flags")" -eq 2 ] || fail "quelmar -h does not list two flags: $flags"
for page in man1 ru/man1; do
  src=$(zcat "$root/usr/share/man/$page/quelmar.1.gz")
  for c in $commands /exit; do
    grep -qE -- "(^|[^a-z_])$c([^a-z_]|$)" <<<"$src" || fail "$page/quelmar.1 does not name $c"
  done
  for f in $flags; do
    grep -qF -- "\\-$f" <<<"$src" || fail "$page/quelmar.1 does not name -$f"
  done
  grep -qF "Quelmar $version" <<<"$src" || fail "$page/quelmar.1 does not give the version $version"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 --warnings -l "$root/usr/share/man/$page/quelmar.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page/quelmar.1: $warnings"
done
say "the manual pages name the $(wc -l <<<"$commands") command words of /help, /exit and the flags $(echo $flags)"

# --- 4. The unpacked chat ----------------------------------------------------------------------
normalise() {
  sed -E -e 's/^Веса загружены за .*/Веса загружены за <время>/' \
    -e 's/^(bot> .*)?\[([0-9]+) токенов за [^,]*, [0-9.]+ tok\/s\]$/\1[\2 токенов за <время>, <скорость> tok\/s]/' "$1"
}
printf '/mt 24\nПривет! Как тебя зовут?\n/preset precise\n/sys Отвечай коротко.\nЧто такое ядро Linux?\n/show\n' >"$work/chat.in"
for who in package build; do
  exe=$chat
  [ $who = package ] || exe=$build/quelmar
  status=0
  (cd "$work" && "$exe" -seed 7 -threads 2 <"$work/chat.in" >"$work/$who.out" 2>"$work/$who.err") || status=$?
  [ $status -eq 0 ] || { cat "$work/$who.err"; fail "the $who's chat ended with status $status"; }
done
[ -s "$work/package.err" ] && fail "the unpacked chat wrote on standard error: $(cat "$work/package.err")"
[ "$(grep -Ec '^\[[0-9]+ токенов за' "$work/package.out")" -eq 2 ] ||
  fail "the unpacked chat did not give two replies: $(cat "$work/package.out")"
cmp -s <(normalise "$work/package.out") <(normalise "$work/build.out") || {
  diff <(normalise "$work/build.out") <(normalise "$work/package.out") | head -20
  fail "the unpacked chat differs from $build/quelmar (< build, > package)"
}
say "the unpacked chat answers as the build's chat does (two replies)"

# --- 5. lintian --------------------------------------------------------------------------------
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || status=$?
sed 's/^/  lintian: /' "$work/lintian.log"
[ $status -eq 0 ] || fail "lintian reports errors"
say "lintian: no errors; passed in $((SECONDS - start)) s"
