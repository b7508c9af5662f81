#!/usr/bin/env bash
# Static checks of the sources; any finding fails the run.
#
#   scripts/lint.sh tidy [BUILD_DIR] [JOBS]  clang-tidy (checks in .clang-tidy) over the program's
#                                           sources: no tests, not the generated port-name table
#   scripts/lint.sh format                  clang-format --dry-run -Werror over the C++ files in git
#                                           but the generated port-name table
#   scripts/lint.sh shell                   shellcheck over the shell scripts in git
#
# tidy configures BUILD_DIR (default build-tidy) for its compile_commands.json; nothing is built.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  tidy)
    build=${2:-build-tidy}
    jobs=${3:-$(nproc)}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DFLOWANALYZER_TESTS=OFF >/dev/null
    # Every source the build compiles but the tests and the generated table, each checked on
    # its own; a file's findings are printed together. The compile commands are g++'s: clang
    # does not know some of its warning options.
    # shellcheck disable=SC2016  # the single-quoted $0 and $1 below are the inner shell's
    python3 - "$build/compile_commands.json" <<'EOF' |
import json, os, sys
root = os.getcwd()
for entry in json.load(open(sys.argv[1])):
    name = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if not name.startswith("tests/") and name != "decoder/portNames.cpp":
        print(name)
EOF
      xargs -r -P "$jobs" -n 1 sh -c '
        out=$(clang-tidy --quiet -p "$0" --extra-arg=-Wno-unknown-warning-option "$1" 2>&1) \
          && exit 0
        printf "%s\n" "$out"
        exit 1' "$build" ||
      { echo "clang-tidy: findings above (.clang-tidy lists the checks)" >&2; exit 1; }
    echo "clang-tidy: no findings"
    ;;
  format)
    git ls-files -z '*.cpp' '*.h' ':!decoder/portNames.cpp' | xargs -0 -r clang-format --dry-run -Werror ||
      { echo "clang-format: differences above (clang-format -i FILE fixes them)" >&2; exit 1; }
    echo "clang-format: no differences"
    ;;
  shell)
    # Every shell script in git: *.sh, and the files whose first line starts a shell.
    scripts=()
    while IFS= read -r -d '' f; do
      case "$f" in
        *.sh) scripts+=("$f") ;;
        *) if head -n 1 -- "$f" | grep -q -E '^#!.*[/ ](ba)?sh( |$)'; then scripts+=("$f"); fi ;;
      esac
    done < <(git ls-files -z)
    shellcheck --external-sources -- "${scripts[@]}" ||
      { echo "shellcheck: findings above" >&2; exit 1; }
    echo "shellcheck: no findings in ${#scripts[@]} scripts"
    ;;
  *)
    echo "usage: scripts/lint.sh tidy [BUILD_DIR] [JOBS] | format | shell" >&2
    exit 2
    ;;
esac
