#!/usr/bin/env bash
# Signs Vorlix's update feed with an Ed25519 key (OpenSSL 3), see docs/update-feed.md.
#
#   sign-update-feed.sh public-key KEY.pem        prints the Base64 public key for the build
#                                                 setting VORLIX_UPDATE_PUBLIC_KEY
#   sign-update-feed.sh sign FEED.json KEY.pem    prints the signed feed to publish
set -euo pipefail

usage() {
    sed -n '4,6p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

case "${1:-}" in
public-key)
    [ $# -eq 2 ] || usage
    # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
    openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
    ;;
sign)
    [ $# -eq 3 ] || usage
    feed=$2
    key=$3
    signature=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$feed" | base64 -w0)
    printf '{"feed": "%s", "signature": "%s"}\n' "$(base64 -w0 <"$feed")" "$signature"
    ;;
*)
    usage
    ;;
esac
