#!/bin/bash
# Runs inside the clean root (scripts/check_clean_root.sh puts it there): a
# Debian 12 base system with no libsodium, no OpenSSL library and no Python of
# its own, plus a copied-in CPython 3.13 ($1), the wheel ($2) and, under
# /check, this directory and the run's test certificates.
set -euo pipefail
python="$1"
wheel="$2"
say() { printf '[clean-root:inside] %s\n' "$*"; }

say "what the root lacks"
for lib in libsodium.so.23 libssl.so.3 libcrypto.so.3 libnats.so.3.4; do
  if ls /usr/lib/x86_64-linux-gnu/"$lib"* >/dev/null 2>&1; then
    say "the root has $lib, so it would not show that the wheel carries its own" >&2
    exit 1
  fi
done
if command -v python3 >/dev/null 2>&1; then
  say "the root has a system Python" >&2
  exit 1
fi
say "no libsodium, OpenSSL, NATS client or system Python: ok"

say "installing the wheel alone into a fresh virtualenv"
"$python" -m venv /opt/venv
/opt/venv/bin/python -m pip install -q --no-index "$wheel"
/opt/venv/bin/python -m pip list --format=freeze
/opt/venv/bin/python -c 'import _quorvane, quorvane; print("import: ok", quorvane.__version__)'

cd /tmp
say "request round trip over ws://"
/opt/venv/bin/python /check/round_trip.py

say "quorvane demo"
timeout 300 /opt/venv/bin/quorvane demo

say "wss:// with the test CA only at the RHEL path"
if [ -e /etc/ssl/certs/ca-certificates.crt ]; then
  say "the root has Debian's CA bundle" >&2
  exit 1
fi
mkdir -p /etc/pki/tls/certs
cp /check/certs/ca.crt /etc/pki/tls/certs/ca-bundle.crt
/opt/venv/bin/python /check/round_trip.py --tls /check/certs/server.crt /check/certs/server.key

say "wss:// with no CA bundle anywhere"
rm /etc/pki/tls/certs/ca-bundle.crt
/opt/venv/bin/python /check/round_trip.py --tls /check/certs/server.crt /check/certs/server.key --expect-no-bundle
say "all checks passed"
