#!/usr/bin/env bash
# Installs whatever is missing, builds every configuration and runs every test:
#   unit + ui tests on the normal build (ui under Xvfb), the Debian package
#   (built, checked with lintian, unpacked and started), unit and ui tests
#   under ASan+UBSan, threaded tests under TSan, the libFuzzer targets briefly,
#   and the seq tests inside one boot of the real-sequencer VM.
# Every stage runs even if an earlier one failed; the exit status is non-zero
# if any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

bash tools/install-deps.sh || { echo "test: package installation failed"; exit 1; }

failed=()
stage() {
  local name=$1; shift
  echo
  echo "==== [$name] $*"
  local start=$SECONDS
  if "$@"; then
    echo "==== [$name] ok ($((SECONDS - start)) s)"
  else
    echo "==== [$name] FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DQVR_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

main_build() {
  configure build && cmake --build build -j "$JOBS"
}
unit_tests() { ctest --test-dir build -L unit -LE seq --output-on-failure -j "$JOBS"; }
ui_tests() {
  xvfb-run -a -s "-screen 0 1920x1200x24" \
    ctest --test-dir build -L ui -LE seq --output-on-failure
}
package_tests() {
  xvfb-run -a -s "-screen 0 1920x1200x24" \
    ctest --test-dir build -L package --output-on-failure
}
# One AddressSanitizer + UBSan build serves the unit tests and the UI tests
# (widgets outliving their timers and coroutines show up there). Leak checks
# only for the unit tests: GTK keeps caches for the whole process.
# intercept_tls_get_addr=0: the runtime of this compiler takes some blocks of
# dynamic TLS (libraries loaded with dlopen, such as the engine's libasound)
# for a pre-2.25 glibc layout and reads a false address and size in front of
# them; its leak checker then crashes at exit in a few runs out of a hundred
# ("Tracer caught signal 11"), after every test passed. Without the
# interception those blocks are scanned as what they are, heap blocks reached
# through the thread's DTV, and leaks are still reported.
asan_tests() {
  configure build-asan -DQVR_SANITIZE=address -DQVR_BUILD_BENCH=OFF \
    && cmake --build build-asan -j "$JOBS" --target qvr_tests_unit qvr_tests_ui \
    && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       LSAN_OPTIONS=suppressions="$ROOT/tools/lsan.supp" \
       ctest --test-dir build-asan -L unit -LE seq --output-on-failure -j "$JOBS" \
    && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       xvfb-run -a -s "-screen 0 1920x1200x24" \
       ctest --test-dir build-asan -L ui -LE seq --output-on-failure
}
tsan_tests() {
  configure build-tsan -DQVR_SANITIZE=thread -DQVR_BUILD_UI=OFF -DQVR_BUILD_BENCH=OFF \
    && cmake --build build-tsan -j "$JOBS" --target qvr_tests_tsan \
    && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
       ctest --test-dir build-tsan -L tsan -LE seq --output-on-failure
}
fuzz_smoke() {
  FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash tools/fuzz.sh
}
seq_tests() {
  bash tools/vm/seqvm.sh xvfb-run -a -s "-screen 0 1920x1200x24" \
    ctest --test-dir build -L seq --output-on-failure
}

stage build main_build
stage unit unit_tests
stage ui ui_tests
stage package package_tests
stage asan asan_tests
stage tsan tsan_tests
stage fuzz fuzz_smoke
stage seq seq_tests

echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "test: every stage passed"
  exit 0
fi
echo "test: FAILED stages: ${failed[*]}"
exit 1
