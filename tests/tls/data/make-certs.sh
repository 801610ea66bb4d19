#!/usr/bin/env bash
# Regenerates the certificate fixtures of the TLS tests (committed, so the
# tests never run this). Everything is ECDSA P-256 to keep the files small;
# validity is a century except for the deliberately expired leaf.
#
#   ca.pem            trusted root (the clients' trust store)
#   int.pem           intermediate signed by the root
#   server.pem/.key   leaf for test.kavri.example and 127.0.0.1, signed by the
#                     intermediate; server-chain.pem = leaf + intermediate
#   unknown.pem/.key  leaf under an intermediate of a root no test trusts;
#                     unknown-chain.pem = leaf + that intermediate (error 20)
#   self.pem/.key     self-signed leaf (error 18); keyCertSign makes it
#                     its own issuer for the verifier
#   expired.pem/.key  leaf signed by the intermediate, expired in 2021;
#                     expired-chain.pem = leaf + intermediate
#   alt.pem/.key      self-signed leaf for alt.kavri.example (SNI selection)
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
days=36500
host=test.kavri.example

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }

cat >"$tmp/ext.cnf" <<CNF
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:$host, IP:127.0.0.1
[self]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = serverAuth
subjectAltName = DNS:$host, IP:127.0.0.1
[alt]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = serverAuth
subjectAltName = DNS:alt.kavri.example
CNF

key "$tmp/ca.key"
openssl req -new -x509 -key "$tmp/ca.key" -subj "/CN=kavri test root" -days $days \
  -extensions ca -config "$tmp/ext.cnf" -out ca.pem

key "$tmp/int.key"
openssl req -new -key "$tmp/int.key" -subj "/CN=kavri test intermediate" -out "$tmp/int.csr"
openssl x509 -req -in "$tmp/int.csr" -CA ca.pem -CAkey "$tmp/ca.key" -CAcreateserial -days $days \
  -extfile "$tmp/ext.cnf" -extensions ca -out int.pem

key server.key
openssl req -new -key server.key -subj "/CN=$host" -out "$tmp/server.csr"
openssl x509 -req -in "$tmp/server.csr" -CA int.pem -CAkey "$tmp/int.key" -CAcreateserial -days $days \
  -extfile "$tmp/ext.cnf" -extensions leaf -out server.pem
cat server.pem int.pem >server-chain.pem

key "$tmp/other.key"
openssl req -new -x509 -key "$tmp/other.key" -subj "/CN=kavri untrusted root" -days $days \
  -extensions ca -config "$tmp/ext.cnf" -out "$tmp/other.pem"
key "$tmp/otherint.key"
openssl req -new -key "$tmp/otherint.key" -subj "/CN=kavri untrusted intermediate" -out "$tmp/otherint.csr"
openssl x509 -req -in "$tmp/otherint.csr" -CA "$tmp/other.pem" -CAkey "$tmp/other.key" -CAcreateserial \
  -days $days -extfile "$tmp/ext.cnf" -extensions ca -out "$tmp/otherint.pem"
key unknown.key
openssl req -new -key unknown.key -subj "/CN=$host" -out "$tmp/unknown.csr"
openssl x509 -req -in "$tmp/unknown.csr" -CA "$tmp/otherint.pem" -CAkey "$tmp/otherint.key" -CAcreateserial \
  -days $days -extfile "$tmp/ext.cnf" -extensions leaf -out unknown.pem
cat unknown.pem "$tmp/otherint.pem" >unknown-chain.pem

key self.key
openssl req -new -x509 -key self.key -subj "/CN=$host" -days $days \
  -extensions self -config "$tmp/ext.cnf" -out self.pem

key alt.key
openssl req -new -x509 -key alt.key -subj "/CN=alt.kavri.example" -days $days \
  -extensions alt -config "$tmp/ext.cnf" -out alt.pem

# `openssl ca` is the command-line way to set dates in the past.
mkdir -p "$tmp/db"
: >"$tmp/db/index.txt"
echo 1000 >"$tmp/db/serial"
cat >"$tmp/ca.cnf" <<CNF
[ca]
default_ca = int
[int]
dir = $tmp/db
database = $tmp/db/index.txt
serial = $tmp/db/serial
new_certs_dir = $tmp/db
certificate = $PWD/int.pem
private_key = $tmp/int.key
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
key expired.key
openssl req -new -key expired.key -subj "/CN=$host" -out "$tmp/expired.csr"
openssl ca -batch -config "$tmp/ca.cnf" -in "$tmp/expired.csr" -startdate 20200101000000Z \
  -enddate 20210101000000Z -extfile "$tmp/ext.cnf" -extensions leaf -notext -out expired.pem
cat expired.pem int.pem >expired-chain.pem
rm -f ./*.srl
