#!/usr/bin/env bash
# fetch-deps.sh refuses a tarball whose integrity differs from the pinned one,
# says so, and leaves nothing half-unpacked behind. npm is replaced by a stub
# that serves a tampered package.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/pkg/package"
echo tampered > "$work/pkg/package/README"
tar czf "$work/tampered.tgz" -C "$work/pkg" package
cat > "$work/bin/npm" <<STUB
#!/usr/bin/env bash
[ "\$1" = pack ] || exit 2
cp "$work/tampered.tgz" "./\${2//[@\/]/-}.tgz"
STUB
chmod +x "$work/bin/npm"

cache="$work/cache"
set +e
out="$(PATH="$work/bin:$PATH" VELMIRA_CACHE="$cache" "$script" 2>&1)"
rc=$?
set -e
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
[ "$rc" -ne 0 ] || fail "a tampered tarball was accepted"
grep -q "refusing com.github.asus4.onnxruntime@0.4.9: integrity sha512-" <<<"$out" || fail "no clear refusal message"
left="$(cd "$cache" && find . -mindepth 1 ! -path ./tarballs)"
[ -z "$left" ] || fail "left behind: $left"
echo "1 passed, 0 failed"
