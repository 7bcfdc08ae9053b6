#!/usr/bin/env bash
# Makes the service's two self-signed certificates (RSA 4096 and EC P-384, for 127.0.0.1 and
# localhost) and the embedded source with the sealed private keys, once per build tree: a second
# run keeps what exists, so a browser that trusts the certificates keeps trusting them.
# With a fifth and sixth argument, another build tree's cert dir and generated source, the tree
# takes that material over instead, again whenever the other tree's changes: the 64-bit Windows set
# then serves the very certificates of the 32-bit one, which a browser may already trust.
# usage: make_tls_material.sh <certtool> <keyseal> <cert dir> <generated source>
#          [<other cert dir> <other generated source>]
set -euo pipefail
certtool=$1 keyseal=$2 certdir=$3 out=$4 from_certs=${5:-} from_source=${6:-}
mkdir -p "$certdir" "$(dirname "$out")"
if [ -n "$from_certs" ]; then
  cp "$from_certs/kvlb_rsa_cert.pem" "$from_certs/kvlb_ec_cert.pem" "$certdir/"
  cp "$from_source" "$out.tmp"
  mv "$out.tmp" "$out"
  exit 0
fi
if [ -s "$out" ] && [ -s "$certdir/kvlb_rsa_cert.pem" ] && [ -s "$certdir/kvlb_ec_cert.pem" ]; then
  touch "$out" "$certdir/kvlb_rsa_cert.pem" "$certdir/kvlb_ec_cert.pem"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
common='organization = "KVLBTessarion"
cn = "127.0.0.1"
dns_name = "localhost"
dns_name = "127.0.0.1"
ip_address = "127.0.0.1"
expiration_days = 3650
tls_www_server
signing_key'
printf '%s\nencryption_key\n' "$common" >"$work/rsa.tmpl"
printf '%s\n' "$common" >"$work/ec.tmpl"
"$certtool" --generate-privkey --key-type=rsa --bits=4096 --no-text --outfile "$work/rsa.key" 2>/dev/null
"$certtool" --generate-privkey --key-type=ecdsa --curve=secp384r1 --no-text --outfile "$work/ec.key" 2>/dev/null
"$certtool" --generate-self-signed --load-privkey "$work/rsa.key" --template "$work/rsa.tmpl" \
  --no-text --outfile "$work/rsa.pem" 2>/dev/null
"$certtool" --generate-self-signed --load-privkey "$work/ec.key" --template "$work/ec.tmpl" \
  --no-text --outfile "$work/ec.pem" 2>/dev/null
"$keyseal" "$work/rsa.key" "$work/rsa.pem" "$work/ec.key" "$work/ec.pem" "$out.tmp"
mv "$out.tmp" "$out"
cp "$work/rsa.pem" "$certdir/kvlb_rsa_cert.pem"
cp "$work/ec.pem" "$certdir/kvlb_ec_cert.pem"
