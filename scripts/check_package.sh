#!/usr/bin/env bash
# Packaging check: one abi3 wheel that installs and imports on every
# interpreter here, and an sdist that builds a wheel from itself.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$PYTHON" -m pip install -q --disable-pip-version-check build
"$PYTHON" -m pip wheel -q --no-deps -w "$out/wheel" .
wheel=$(ls "$out"/wheel/quarnel-*.whl)
case "$wheel" in
  *-cp310-abi3-*.whl) echo "wheel: $(basename "$wheel")" ;;
  *) echo "not an abi3 wheel for CPython 3.10 and later: $wheel" >&2; exit 1 ;;
esac

smoke='
import _quarnel, sys, tempfile, os
with tempfile.TemporaryDirectory() as d:
    m = _quarnel.Memory(os.path.join(d, "m.db"))
    i = m.insert("我们在北京看升旗")
    hits = m.query("北京")
    assert hits and hits[0].doc_id == i and m.decode(hits[0]) == "我们在北京看升旗", hits
print("ok", sys.version.split()[0], _quarnel.__file__)
'
interpreters=("$(command -v "$PYTHON")")
[ -x /usr/bin/python3 ] && interpreters+=(/usr/bin/python3)
for py in "${interpreters[@]}"; do
  if ! "$py" -c "import venv, ensurepip" 2>/dev/null; then
    echo "skipping $py: no venv support (apt-get install python3-venv)"
    continue
  fi
  env_dir="$out/venv-$(basename "$py")-$RANDOM"
  "$py" -m venv "$env_dir"
  "$env_dir/bin/pip" install -q --disable-pip-version-check "$wheel"
  (cd "$out" && "$env_dir/bin/python" -c "$smoke")
  test -f "$env_dir"/lib/python3*/site-packages/_quarnel.pyi
  # The README's first command, on the sample text every clone has.
  "$env_dir/bin/python" examples/quickstart.py examples/sample.txt >/dev/null
done

"$PYTHON" -m build --sdist --outdir "$out/sdist" . >/dev/null 2>&1
sdist=$(ls "$out"/sdist/quarnel-*.tar.gz)
"$PYTHON" -m pip wheel -q --no-deps -w "$out/from-sdist" "$sdist"
echo "sdist: $(basename "$sdist") builds $(basename "$(ls "$out"/from-sdist/*.whl)")"
