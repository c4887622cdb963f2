#!/usr/bin/env bash
# Fetches Debian 13's libstb-dev (which has stb_image_resize2.h) through apt
# from the Debian mirror this machine's apt sources already name, and unpacks
# it into DEST without installing anything system-wide. Only the pinned
# version below is accepted. apt checks the
# release signature and the package hash as for any install.
# Usage: fetch-stb.sh DEST     (headers end up in DEST/usr/include/stb)
set -euo pipefail
dest=${1:?usage: fetch-stb.sh DEST}
suite=trixie
version=0.0~git20241109.5c20573+ds-1

command -v apt-get >/dev/null || { echo "fetch-stb: apt-get not found" >&2; exit 1; }
command -v dpkg-deb >/dev/null || { echo "fetch-stb: dpkg-deb not found" >&2; exit 1; }

# The first Debian archive URI of the configured sources (deb822 or one-line form).
mirror=$(
  { cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'tolower($1)=="uris:" {for (i=2;i<=NF;i++) print $i}'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '$1=="deb" {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}'
  } | grep -E '/debian/?$' | head -n1  || true
)
[ -n "$mirror" ] || { echo "fetch-stb: no Debian mirror in the apt sources" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || { echo "fetch-stb: $keyring missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
cat > "$work/parts/stb.sources" <<SRC
Types: deb
URIs: $mirror
Suites: $suite
Components: main
Signed-By: $keyring
SRC
apt_opts=(-o "Dir::State::Lists=$work/lists" -o "Dir::Etc::SourceList=/dev/null"
          -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::Cache=$work/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)" -q)
apt-get "${apt_opts[@]}" update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
# Only the pinned version: another one would build a different library.
( cd "$work" && apt-get "${apt_opts[@]}" download "libstb-dev=$version" ) >"$work/download.log" 2>&1 ||
  { cat "$work/download.log" >&2; echo "fetch-stb: libstb-dev=$version is not available from $mirror" >&2; exit 1; }
rm -rf "$dest.partial"
mkdir -p "$dest.partial"
dpkg-deb -x "$work"/libstb-dev_*.deb "$dest.partial"
for h in stb_image.h stb_image_write.h stb_image_resize2.h; do
  [ -f "$dest.partial/usr/include/stb/$h" ] || { echo "fetch-stb: $h missing from the package" >&2; exit 1; }
done
rm -rf "$dest"
mv "$dest.partial" "$dest"
echo "fetch-stb: stb headers in $dest/usr/include/stb"
