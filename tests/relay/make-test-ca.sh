#!/bin/sh
# Makes the certificates of the relay tests in folder $1, at test time:
#   ca.pem                     the test CA the client is told to trust
#   localhost.{pem,key}        for "localhost", signed by the test CA
#   wronghost.{pem,key}        for another name, signed by the test CA
#   stranger.pem, stranger-localhost.{pem,key}  a CA nobody trusts and its "localhost" certificate
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
cat > ext.cnf <<'CNF'
[localhost]
subjectAltName = DNS:localhost
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
[wronghost]
subjectAltName = DNS:relay.wrong-host.test
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() { # name section ca
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 2 \
    -extfile ext.cnf -extensions "$2" -out "$1.pem" 2>/dev/null
}
ca ca "Tavelo Test Relay CA"
ca stranger "Unknown Test CA"
leaf localhost localhost ca
leaf wronghost wronghost ca
leaf stranger-localhost localhost stranger
