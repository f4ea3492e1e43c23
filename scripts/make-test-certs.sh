#!/usr/bin/env bash
# Makes throwaway certificates for tests and benchmarks in DIR:
#   ca.crt / ca.key            a certificate authority
#   server.crt / server.key    a server certificate for 127.0.0.1 and localhost, signed by the CA
#   client.crt / client.key    a client certificate, signed by the CA
#   other-ca.crt               an unrelated CA (its client certificate is other-client.crt / .key)
# Usage: scripts/make-test-certs.sh DIR [DAYS]
set -euo pipefail

dir="${1:?usage: make-test-certs.sh DIR [DAYS]}"
days="${2:-30}"
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days "$days" -subj "$2" -out "$1.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

sign() {  # name subject ca extensions-file
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days "$days" -sha256 \
    -extfile "$4" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr"
}

printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
printf 'extendedKeyUsage=clientAuth\n' >client.ext

make_ca ca "/CN=test CA"
sign server "/CN=localhost" ca server.ext
sign client "/CN=test client" ca client.ext
make_ca other-ca "/CN=other CA"
sign other-client "/CN=other client" other-ca client.ext
rm -f server.ext client.ext ./*.srl
chmod 600 ./*.key
