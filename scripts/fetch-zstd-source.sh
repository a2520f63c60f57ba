#!/usr/bin/env bash
# Fetches Debian's source package of libzstd 1.5.4 into $1 and unpacks it there as
# $1/libzstd-1.5.4+dfsg2; the launcher's decoder is built from it. Its debian/changelog
# names the revision, which the build records in the launcher kit.
#
# Which revision: the newest Debian revision of 1.5.4 whose source apt can fetch (so that
# security updates are taken), else the pinned one with a warning. ONEFILE_ZSTD_REVISION
# asks for one revision exactly, to build again what an earlier kit was built from.
#
# When apt knows no deb-src entry, adds one derived from the machine's own deb entries
# (same URIs, suites, components and signing key), so no mirror address lives in this repo.
set -euo pipefail

dest=${1:?usage: fetch-zstd-source.sh DEST_DIR}
srcdir=libzstd-1.5.4+dfsg2
pinned=1.5.4+dfsg2-5
# The oldest revision without a known security fault, and what it mends.
security=1.5.4+dfsg2-5+deb12u1
security_note="CVE-2026-124851, information disclosure when decompressing crafted input"

say() { echo "fetch-zstd-source: $*" >&2; }

# The revision of an unpacked source tree: the first line of debian/changelog,
# "libzstd (VERSION) suite; urgency=...".
revision_of() {
  sed -n '1s/^libzstd (\([^)]*\)).*/\1/p' "$1/debian/changelog" 2>/dev/null || true
}

has_deb_src() {
  apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources
}

add_deb_src() {
  [ "$(id -u)" = 0 ] || { say "no deb-src entry and not root"; exit 1; }
  local out=/etc/apt/sources.list.d/onefile-deb-src.sources tmp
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
}

# The revisions of upstream 1.5.4 there are to choose from, newest first: those apt's
# source lists know, the pinned one, and the one already unpacked here (never replaced by
# an older one).
candidate_revisions() {
  local sorted=() v i
  while read -r v; do
    [[ $v == "${srcdir#libzstd-}"-* ]] || continue
    i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done < <(printf '%s\n' "$listed" "$pinned" "$have" | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# Fetches revision $1 into a scratch folder and, when that worked, puts it in place of
# the tree there was. The reason of a failure goes to $dest/apt-source.log.
fetch() {
  local work
  work=$(mktemp -d "$dest/.fetch.XXXXXX")
  if (cd "$work" && apt-get source -qq "libzstd=$1") >"$dest/apt-source.log" 2>&1 &&
     [ -f "$work/$srcdir/lib/zstd.h" ] && [ "$(revision_of "$work/$srcdir")" = "$1" ]; then
    rm -rf "${dest:?}/$srcdir"
    mv "$work"/* "$dest/"
    rmdir "$work"
    return 0
  fi
  rm -rf "$work"
  return 1
}

mkdir -p "$dest"
have=$(revision_of "$dest/$srcdir")
has_deb_src || add_deb_src
listed=$(apt-cache showsrc libzstd 2>/dev/null | sed -n 's/^Version: //p')

if [ -n "${ONEFILE_ZSTD_REVISION:-}" ]; then
  chosen=$ONEFILE_ZSTD_REVISION
  if [ "$chosen" != "$have" ] && ! fetch "$chosen"; then
    cat "$dest/apt-source.log" >&2
    say "could not fetch libzstd's source revision $chosen (asked for by ONEFILE_ZSTD_REVISION)"
    exit 1
  fi
else
  mapfile -t candidates < <(candidate_revisions)
  chosen=
  for revision in "${candidates[@]}"; do
    [ "$revision" = "$have" ] && { chosen=$revision; break; }
    # A failed fetch is tried again an hour later, or once apt's lists have changed;
    # not on every build.
    failure="$dest/unfetchable-$revision"
    if [ -f "$failure" ] && [ -z "$(find "$failure" -mmin +60)" ] &&
       [ -z "$(find /var/lib/apt/lists -maxdepth 1 -newer "$failure" -name '*Sources*' 2>/dev/null)" ]; then
      say "could not fetch the source of libzstd $revision within the last hour: $(cat "$failure")"
      continue
    fi
    if fetch "$revision"; then
      rm -f "$failure"
      chosen=$revision
      break
    fi
    grep -m1 '^E: ' "$dest/apt-source.log" >"$failure" || tail -n1 "$dest/apt-source.log" >"$failure"
    say "could not fetch the source of libzstd $revision: $(cat "$failure")"
  done
  if [ -z "$chosen" ]; then
    cat "$dest/apt-source.log" >&2
    say "could not fetch libzstd's source package (tried: ${candidates[*]})"
    exit 1
  fi
fi

if dpkg --compare-versions "$chosen" lt "$security"; then
  if [ -n "${ONEFILE_ZSTD_REVISION:-}" ]; then
    why="ONEFILE_ZSTD_REVISION asks for $chosen"
  elif grep -qxF "$security" <<<"$listed"; then
    why="apt lists it but could not fetch its source"
  else
    why="no deb-src entry of apt lists it (add bookworm-security's, then apt-get update)"
  fi
  say "WARNING: the launcher is built on libzstd $chosen, without Debian's security update $security" \
      "($security_note): $why"
fi
