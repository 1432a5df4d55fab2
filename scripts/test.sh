#!/usr/bin/env bash
# Runs every test: the engine tests (normal, ASan+UBSan, and TSan for the
# concurrent ones) through ctest, then the Python tests through pytest, once
# against the installed module and once against an ASan+UBSan build of it.
# Installs the test dependencies it lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# The image-loader fuzzer needs clang and its libFuzzer runtime.
fuzz_cxx=clang++-16
need_apt=()
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
# The benchmarks, built (not run) in the sanitizer build, compare against absl.
compgen -G "/usr/lib/*/cmake/absl/abslConfig.cmake" >/dev/null || need_apt+=(libabsl-dev)
command -v "$fuzz_cxx" >/dev/null || need_apt+=(clang-16)
compgen -G "/usr/lib/llvm-16/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  need_apt+=(libclang-rt-16-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
  else
    sudo apt-get update -qq
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
  fi
fi
python3 -m pip install -q --disable-pip-version-check pytest hypothesis numpy scikit-build-core cmake ninja

engine_suite() {  # name, sanitizer, ctest label filter, compiler flags, [more cmake options]
  local dir="$root/build-tests/$1"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="$4" \
        -DHALVERN_BUILD_TESTS=ON -DHALVERN_SANITIZE="$2" ${5:+"$5"} >/dev/null
  if [ "$3" = concurrent ]; then
    # Only the multi-threaded tests run in this build: build just those.
    local targets=()
    for f in "$root"/tests/engine/*_mt_test.cpp; do
      [ -e "$f" ] && targets+=(--target "$(basename "$f" .cpp)")
    done
    [ ${#targets[@]} -gt 0 ] || return 0
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${3:+-L "$3"})
}

echo "== engine tests"
engine_suite release "" "" "-O2 -DNDEBUG"
echo "== engine tests, AddressSanitizer + UndefinedBehaviorSanitizer (and the benchmarks built)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  engine_suite asan address "" "-O1 -g1" -DHALVERN_BUILD_BENCH=ON
echo "== concurrent engine tests, ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 engine_suite tsan thread concurrent "-O1 -g1"

echo "== fuzzing the image loader for 60 s, AddressSanitizer + UndefinedBehaviorSanitizer"
fuzz_dir="$root/build-tests/fuzz"
CXX="$fuzz_cxx" cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DHALVERN_BUILD_FUZZ=ON -DHALVERN_SANITIZE=address >/dev/null
cmake --build "$fuzz_dir" -j "$jobs" --target blobmap_image_fuzz
rm -rf "$fuzz_dir/corpus" && mkdir -p "$fuzz_dir/corpus"
if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$fuzz_dir/blobmap_image_fuzz" -max_total_time=60 -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$fuzz_dir/" \
     "$fuzz_dir/corpus" "$root/tests/fuzz/seeds/blobmap_image" >"$fuzz_dir/log" 2>&1; then
  tail -n 60 "$fuzz_dir/log"
  echo "fuzzer failed; the input is saved under $fuzz_dir/" >&2
  exit 1
fi
grep -E "^(Done|stat::number_of_executed_units)" "$fuzz_dir/log" || true

echo "== Python tests"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
(cd "$root/tests/python" && python3 -m pytest -q -p no:cacheprovider .)

echo "== Python tests, AddressSanitizer + UndefinedBehaviorSanitizer"
# The sanitizer runtimes are preloaded into the interpreter itself, never
# into a launcher script in front of it (a shell under a preloaded
# ThreadSanitizer runtime crashes).
python=$(python3 -c 'import sys; print(sys.executable)')
# The module built with the sanitizers and loaded ahead of the installed one;
# the interpreter is not instrumented, so the runtimes are preloaded, and
# objects are allocated with malloc so that a freed object's memory is seen.
# The exit test's rows below run in the plain leg only. Their daemon threads
# are ended by a forced unwind (pthread_exit at interpreter exit) while a
# call template (python/binding.h's method, method0) runs the caller's
# Python code; AddressSanitizer does not follow that unwind, so the unwound
# frames' redzones stay poisoned, and the __asan_handle_no_return it puts in
# the template's cleanup pad touches them and reports a stack-buffer-overflow
# (or -underflow) that is none, or reports the same write as a failed
# internal CHECK of its own (asan_thread.cpp:371; seen in some children of
# set-insert_many and set-insert_many-released). ASan stops at its first
# report, so accepting that one could hide a real abort further out; every
# other row runs here.
asan_exit_false_positive=(
  map-update-pairs map-update-dict map-insert_many map-get_batch map-items-collected
  set-insert_many set-insert_many-released set-update set-contains_batch set-key
  sync_map-insert_many sync_map-get_many sync_set-update sync_set-key blob_map-key
)
asan_deselect=()
for row in "${asan_exit_false_positive[@]}"; do
  asan_deselect+=(--deselect "tests/python/test_sync_exit.py::test_exit_with_daemon_threads_inside_caller_code[$row]")
done
asan_py="$root/build-tests/asan-python"
cmake -S "$root" -B "$asan_py" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DHALVERN_BUILD_PYTHON=ON -DHALVERN_SANITIZE=address >/dev/null
cmake --build "$asan_py" -j "$jobs" --target _halvern
rm -rf "$asan_py/pkg" && mkdir -p "$asan_py/pkg/halvern_trie"
cp "$root/halvern_trie/__init__.py" "$asan_py"/_halvern*.so "$asan_py/pkg/halvern_trie/"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$asan_py/CMakeCache.txt")
asan_env=(env PYTHONPATH="$asan_py/pkg" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0
          UBSAN_OPTIONS=print_stacktrace=1
          LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)")
(cd "$root/tests/python" &&
  "${asan_env[@]}" "$python" -c 'import sys, halvern_trie._halvern as m; sys.exit(sys.argv[1] not in m.__file__)' \
    "$asan_py" &&
  "${asan_env[@]}" "$python" -m pytest -q -p no:cacheprovider "${asan_deselect[@]}" .)

echo "== Python concurrency tests, ThreadSanitizer"
# The stress tests of the concurrent classes against the module built with
# ThreadSanitizer, its runtime preloaded ahead of the uninstrumented
# interpreter (whose lock hand-overs go through the intercepted pthread
# calls). Output is not captured, so that a report reaches the log.
tsan_py="$root/build-tests/tsan-python"
cmake -S "$root" -B "$tsan_py" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DHALVERN_BUILD_PYTHON=ON -DHALVERN_SANITIZE=thread >/dev/null
cmake --build "$tsan_py" -j "$jobs" --target _halvern
rm -rf "$tsan_py/pkg" && mkdir -p "$tsan_py/pkg/halvern_trie"
cp "$root/halvern_trie/__init__.py" "$tsan_py"/_halvern*.so "$tsan_py/pkg/halvern_trie/"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tsan_py/CMakeCache.txt")
tsan_env=(env PYTHONPATH="$tsan_py/pkg"
          TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/python/tsan_suppressions.txt"
          LD_PRELOAD="$("$cxx" -print-file-name=libtsan.so)")
(cd "$root/tests/python" &&
  "${tsan_env[@]}" "$python" -c 'import sys, halvern_trie._halvern as m; sys.exit(sys.argv[1] not in m.__file__)' \
    "$tsan_py" &&
  "${tsan_env[@]}" "$python" -m pytest -q -s -p no:cacheprovider test_sync.py test_sync_threads.py)
