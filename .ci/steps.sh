# Helpers of .ci/run: tools, steps with prefixed output, the final verdict.

failed_steps=()

# Installs the Debian packages of the tools the checks use, when one is
# missing and the script may install (CI runs as root).
require_tools() {
  local missing=()
  command -v clang-format-14 >/dev/null || missing+=(clang-format-14)
  command -v clang-tidy-14 >/dev/null || missing+=(clang-tidy-14)
  command -v valgrind >/dev/null || missing+=(valgrind)
  local asan
  asan=$(c++ -print-file-name=libasan.so 2>/dev/null || true)
  [[ $asan == /* && -e $asan ]] || missing+=(libgcc-12-dev)
  ((${#missing[@]})) || return 0
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "[tools] installing ${missing[*]}"
    { apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
          "${missing[@]}"; } 2>&1 | sed 's/^/[tools] /'
  else
    echo "[tools] missing Debian packages: ${missing[*]}"
  fi
}

# step NAME COMMAND...: runs COMMAND, each line of its output prefixed with
# "[NAME] ", and records NAME when it fails.
step() {
  local name=$1 begin=$SECONDS status
  shift
  "$@" 2>&1 | sed -u "s/^/[$name] /"
  status=${PIPESTATUS[0]}
  if ((status)); then
    failed_steps+=("$name")
    echo "[$name] FAILED (exit status $status, $((SECONDS - begin)) s)"
  else
    echo "[$name] passed ($((SECONDS - begin)) s)"
  fi
}

# finish MAIN_STATUS: the verdict over the README's test run and every step.
finish() {
  local main_status=$1
  ((main_status == 0)) || failed_steps=("tests (exit status $main_status)" "${failed_steps[@]}")
  if ((${#failed_steps[@]})); then
    echo "[ci] failed after $SECONDS s: ${failed_steps[*]}"
    exit 1
  fi
  echo "[ci] every step passed in $SECONDS s"
}
