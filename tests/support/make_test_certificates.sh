#!/usr/bin/env bash
# Makes the certificates the TLS tests need, in the directory given (which
# must exist), with the openssl command-line tool. All keys are P-256 (fast to
# make), all files PEM, keys unencrypted and readable only by their owner.
#
#   ca.crt                    the test root that clients are told to trust
#   server.crt / server.key   for 127.0.0.1, ::1 and localhost, issued by the root
#   wrong_host.crt / .key     issued by the root for wrong-host.invalid only
#   expired.crt / .key        right names, issued by the root, valid 2000 to 2001 only
#   unknown_ca.crt / .key     right names, issued by another root (other_ca.crt) clients do not trust
#   chained.crt / .key        right names, issued by intermediate.crt, which the root issued
#
# Usage: make_test_certificates.sh DIR
set -euo pipefail
dir="${1:?usage: make_test_certificates.sh DIR}"
cd "$dir"
umask 077

good_names="IP:127.0.0.1,IP:::1,DNS:localhost"

# The signing tool keeps its records here; no system configuration is read.
mkdir -p issued
: > index.txt
echo 1000 > serial
cat > openssl.cnf <<'EOF'
[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
[ ca ]
default_ca = test_ca
[ test_ca ]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[ any_name ]
commonName = supplied
[ root_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
EOF
export OPENSSL_CONF="$PWD/openssl.cnf"

new_key_and_request() {  # NAME COMMON_NAME
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$1.key" \
    -out "$1.csr" -subj "/CN=$2" -config openssl.cnf 2>/dev/null
}

root() {  # NAME COMMON_NAME
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$1.key" \
    -out "$1.crt" -subj "/CN=$2" -days 3650 -config openssl.cnf -extensions root_ext 2>/dev/null
}

issue() {  # NAME ISSUER START END EXTENSIONS...
  local name="$1" issuer="$2" start="$3" end="$4"
  shift 4
  printf '%s\n' "$@" "subjectKeyIdentifier = hash" "authorityKeyIdentifier = keyid" > "$name.ext"
  openssl ca -batch -notext -config openssl.cnf -cert "$issuer.crt" -keyfile "$issuer.key" \
    -in "$name.csr" -out "$name.crt" -startdate "$start" -enddate "$end" -extfile "$name.ext" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

leaf() {  # NAME ISSUER SUBJECT_ALT_NAMES [START END]
  new_key_and_request "$1" "${3##*:}"
  issue "$1" "$2" "${4:-20000101000000Z}" "${5:-20991231235959Z}" \
    "basicConstraints = critical,CA:FALSE" "keyUsage = critical,digitalSignature" \
    "extendedKeyUsage = serverAuth" "subjectAltName = $3"
}

root ca "Quorvane Test Root"
root other_ca "Quorvane Untrusted Root"
new_key_and_request intermediate "Quorvane Test Intermediate"
issue intermediate ca 20000101000000Z 20991231235959Z \
  "basicConstraints = critical,CA:TRUE,pathlen:0" "keyUsage = critical,keyCertSign,cRLSign"

leaf server ca "$good_names"
leaf wrong_host ca "DNS:wrong-host.invalid"
leaf expired ca "$good_names" 20000101000000Z 20010101000000Z
leaf unknown_ca other_ca "$good_names"
leaf chained intermediate "$good_names"

# Only the certificates and keys stay.
rm -rf issued index.txt* serial* openssl.cnf
