#!/usr/bin/env bash
# scripts/make-test-certs keeps a fresh set and makes anew a set with a certificate that is
# about to expire, so a build folder older than a month still passes its TLS tests.
set -euo pipefail

make_certs=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$make_certs" "$dir"
first=$(cat "$dir/server.pem")
"$make_certs" "$dir"
if [[ "$(cat "$dir/server.pem")" != "$first" ]]; then
    echo "a fresh set was made anew" >&2
    exit 1
fi

# A CA certificate that expires tomorrow, as a month-old set has.
openssl req -x509 -new -key "$dir/ca.key" -subj "/CN=skiff test CA" -days 1 -out "$dir/ca.pem" \
    2>/dev/null
"$make_certs" "$dir"
for name in ca server wrong-name other-ca untrusted; do
    if ! openssl x509 -checkend $((20 * 24 * 3600)) -noout -in "$dir/$name.pem" >/dev/null; then
        echo "$name.pem was kept although the set was about to expire" >&2
        exit 1
    fi
done
openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null
