#!/bin/sh
# Runs a program under test with one more certificate authority in the
# system's certificate store, never in the machine's own store: a copy of
# /etc/ssl/certs (its bundle with the authority appended, the authority under
# its hash name) is made beside the authority's file and bound over
# /etc/ssl/certs in a mount namespace of the program's own. Needs root; the
# pid stays the program's.
#   with-system-authority.sh CA_PEM PROGRAM [ARG...]
set -e
[ $# -ge 2 ] || { echo "usage: with-system-authority.sh CA_PEM PROGRAM [ARG...]" >&2; exit 2; }
exec unshare --mount --propagation private sh -ec '
  ca=$1
  shift
  d=$(mktemp -d "$(dirname "$ca")/system-certs.XXXXXX")
  cp -a /etc/ssl/certs/. "$d"/
  cat "$ca" >>"$d/ca-certificates.crt"
  cp "$ca" "$d/$(openssl x509 -hash -noout -in "$ca").0"
  mount --bind "$d" /etc/ssl/certs
  exec "$@"' sh "$@"
