#!/usr/bin/env bash
# Checks the binary wheel where nothing of the build machine helps it: a
# minimal Debian 12 root made with debootstrap (no libsodium, no OpenSSL
# library, no Python), into which only a CPython 3.13 is copied. Inside it
# (chroot) the wheel is installed into a fresh virtualenv and must make a
# request round trip, run `quorvane demo`, and connect over wss:// trusting a
# test CA placed only at the RHEL/Fedora bundle path (tests/clean_root/).
#
# The base root is made once from the mirror of this machine's own apt
# sources and kept under QUORVANE_CACHE_DIR (default ~/.cache/quorvane), with
# the interpreter's copy; each run works on a fresh overlay of the two in
# build-clean-root/. Builds the wheel first
# when wheelhouse/ has none. Needs root (debootstrap, chroot, mounting /proc,
# a network namespace) and iproute2's ip.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
version="$(head -n1 VERSION)"
wheel_name="quorvane-$version-cp313-cp313-manylinux_2_35_x86_64.whl"
cache="${QUORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}"
pristine="$cache/clean-root-bookworm"
work="$root/build-clean-root"

say() { printf '[clean-root] %s\n' "$*"; }
started=$SECONDS
elapsed() { echo "$((SECONDS - started)) s"; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root (debootstrap and chroot)" >&2
  exit 1
fi

source "$root/scripts/apt_mirror.sh"

# A pristine root is made once; a half-made one is never kept.
if [ ! -x "$pristine/bin/bash" ]; then
  mirror="$(apt_mirror /etc/apt)" || { say "no Debian 12 (bookworm) source in /etc/apt" >&2; exit 1; }
  say "making the base root with debootstrap (once; kept in $pristine)"
  rm -rf --one-file-system "$pristine.partial"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$pristine.partial" "$mirror" > "$cache/debootstrap.log" 2>&1 || {
    tail -n 30 "$cache/debootstrap.log" >&2
    say "debootstrap failed (log: $cache/debootstrap.log)" >&2
    exit 1
  }
  mv "$pristine.partial" "$pristine"
  say "base root made ($(elapsed))"
else
  say "reusing the base root in $pristine"
fi

if [ ! -f "wheelhouse/$wheel_name" ]; then
  say "no wheel yet: building it"
  bash scripts/build_wheel.sh
fi

python_home=""
for candidate in /root/.pyenv/versions/3.13.*; do
  if [ -x "$candidate/bin/python3.13" ]; then python_home="$candidate"; fi
done
if [ -z "$python_home" ]; then
  say "no CPython 3.13 under /root/.pyenv/versions to copy in" >&2
  exit 1
fi

# The interpreter, once, as a layer of its own laid over the base root. It
# finds its library by absolute path, so it keeps its place.
python_layer="$cache/clean-root-python-${python_home##*/}"
if [ ! -x "$python_layer$python_home/bin/python3.13" ]; then
  say "copying $python_home (once; kept in $python_layer)"
  rm -rf --one-file-system "$python_layer.partial"
  mkdir -p "$python_layer.partial$python_home"
  tar -C "$python_home" --exclude='./lib/python3.13/test' --exclude='./lib/python3.13/site-packages/*' \
    --exclude='./lib/python3.13/config-3.13-x86_64-linux-gnu/*.a' -cf - . | tar -C "$python_layer.partial$python_home" -xf -
  mv "$python_layer.partial" "$python_layer"
fi

# Each run gets a fresh root: the cached layers under an overlay whose
# writable part is new (a full copy where overlays cannot be mounted). Never
# leave anything mounted, nor remove a directory with a mount inside.
merged="$work/root"
cleanup() {
  if mountpoint -q "$merged/proc" 2>/dev/null; then umount "$merged/proc"; fi
  if mountpoint -q "$merged" 2>/dev/null; then umount "$merged"; fi
}
trap cleanup EXIT
cleanup
rm -rf --one-file-system "$work"
mkdir -p "$work/upper" "$work/overlay-work" "$merged"
if ! mount -t overlay overlay \
    -o "lowerdir=$python_layer:$pristine,upperdir=$work/upper,workdir=$work/overlay-work" "$merged" 2>/dev/null; then
  say "no overlay mounts here: copying the cached root instead"
  cp -a "$pristine/." "$merged/"
  cp -a "$python_layer/." "$merged/"
fi
say "adding the wheel and the checks"
mkdir -p "$merged/check/certs" "$merged/wheelhouse"
cp tests/clean_root/* "$merged/check/"
cp "wheelhouse/$wheel_name" "$merged/wheelhouse/"
# The run's own certificates: the root CA and a server certificate for 127.0.0.1.
bash tests/support/make_test_certificates.sh "$merged/check/certs" >/dev/null

mount -t proc proc "$merged/proc"
say "running the checks inside the root ($(elapsed) so far)"
# A clean environment: nothing of this machine's (SSL_CERT_FILE and the
# like) may help the wheel find what it needs. And a network of its own, a
# namespace with only a loopback: no other process on this machine can hold
# the ports the checks pick, and nothing outside is reachable.
inside=(chroot "$merged" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8
  /bin/bash /check/inside.sh "$python_home/bin/python3.13" "/wheelhouse/$wheel_name")
if unshare --net true 2>/dev/null; then
  unshare --net -- /bin/bash -c 'ip link set lo up && exec "$@"' run-inside "${inside[@]}"
else
  say "no network namespaces here: the checks share this machine's loopback"
  "${inside[@]}"
fi
say "passed ($(elapsed))"
