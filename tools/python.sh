# The interpreter that tools/setup.sh installs into and tools/test.sh runs, by one rule (sourced
# by both, and by tools/record-example.sh):
#   1. PYTHON, when it is set: a command name or a path (CPython 3.10 or later);
#   2. else the active virtual environment's ($VIRTUAL_ENV);
#   3. else the checkout's own virtual environment, .venv, which tools/setup.sh makes with
#      `python3 -m venv`. Nothing is ever installed into the system's interpreter: Debian marks
#      its python3 as externally managed (PEP 668), and pip refuses to install into it.
# pick_python [make] sets `python` to the interpreter's absolute path and `python_tag` to its build
# trees' suffix ("" but for PYTHON: "-cpython-312" and the like). With `make`, a missing or broken
# .venv is made anew from the python3 on PATH; without it, a missing .venv is an error that says
# to run tools/setup.sh.

pick_python() {
  local root venv base
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  python_tag=
  if [[ -n ${PYTHON:-} ]]; then
    python=$(command -v "$PYTHON") || { echo "PYTHON: no interpreter $PYTHON" >&2; return 2; }
    python_tag=-$("$python" -c 'import sys; print(sys.implementation.cache_tag + sys.abiflags)') || {
      echo "PYTHON: $PYTHON does not run" >&2
      return 2
    }
  elif [[ -n ${VIRTUAL_ENV:-} ]]; then
    python=$VIRTUAL_ENV/bin/python
    [[ -x $python ]] || { echo "VIRTUAL_ENV: $VIRTUAL_ENV has no bin/python" >&2; return 2; }
  else
    venv=$root/.venv
    python=$venv/bin/python
    if ! "$python" -c '' 2>/dev/null; then
      if [[ ${1:-} != make ]]; then
        echo "no interpreter: $venv does not exist yet; run bash tools/setup.sh first" \
             "(or set PYTHON, or activate a virtual environment)" >&2
        return 2
      fi
      base=$(command -v python3) || { echo "no python3 on PATH to make $venv with" >&2; return 2; }
      echo "making the virtual environment $venv with $base"
      "$base" -m venv --clear "$venv" || {
        echo "$base -m venv failed; on Debian it needs the python3-venv package" >&2
        return 2
      }
    fi
  fi
}
