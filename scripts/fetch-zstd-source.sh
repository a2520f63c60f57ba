#!/usr/bin/env bash
# Fetches Debian's source package of libzstd (pinned) into $1 and unpacks it there.
# When apt knows no deb-src entry, adds one derived from the machine's own deb entries
# (same URIs, suites, components and signing key), so no mirror address lives in this repo.
set -euo pipefail

dest=${1:?usage: fetch-zstd-source.sh DEST_DIR}
version=1.5.4+dfsg2-5
srcdir=libzstd-1.5.4+dfsg2

if [ -f "$dest/$srcdir/lib/zstd.h" ]; then
  exit 0
fi

has_deb_src() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

if ! has_deb_src; then
  [ "$(id -u)" = 0 ] || { echo "fetch-zstd-source: no deb-src entry and not root" >&2; exit 1; }
  out=/etc/apt/sources.list.d/onefile-deb-src.sources
  tmp=$(mktemp)
  # deb822 files: copy each stanza of type deb, as type deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$out" ] || continue
    awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:([^\n]*[ \t])?deb([ \t\n]|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  # one-line format: turn every "deb" line into a "deb-src" line.
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >"$tmp.list"
    [ -s "$tmp.list" ] && cp "$tmp.list" /etc/apt/sources.list.d/onefile-deb-src.list
    rm -f "$tmp.list"
  fi
  [ -s "$tmp" ] && cp "$tmp" "$out"
  rm -f "$tmp"
  apt-get update -qq
fi

mkdir -p "$dest"
cd "$dest"
apt-get source -qq "libzstd=$version" >apt-source.log 2>&1 || { cat apt-source.log >&2; exit 1; }
test -f "$srcdir/lib/zstd.h"
