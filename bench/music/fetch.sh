#!/usr/bin/env bash
# Fetches the real recordings of the music evaluation: Debian packages of game music and sound,
# downloaded with apt-get and unpacked with dpkg-deb into a cache outside the repository, and
# lists every Ogg/WAV/FLAC file in them with its package, version and licence (manifest.tsv).
# Nothing here is installed; a second run reuses the cache.
#
#   bench/music/fetch.sh [cache dir]      (default $NOLK_EVAL_CACHE or ~/.cache/nolk-audio-eval)
set -euo pipefail
cache=${1:-${NOLK_EVAL_CACHE:-$HOME/.cache/nolk-audio-eval}}
packages=(xmoto-data lugaru-data supertux-data hedgewars-data widelands-data)
# Packages held out whole: every recording of theirs is a negative (choose.py), so that foreign
# music comes from more sources than the catalogue does.
held_out=(wesnoth-1.16-music ri-li-data frozen-bubble-data lincity-ng-data powermanga-data)
packages+=("${held_out[@]}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache/debs" "$cache/root"
for p in "${packages[@]}"; do
  if ! ls "$cache/debs/${p}"_*.deb >/dev/null 2>&1; then
    (cd "$cache/debs" && apt-get download "$p")
  fi
  deb=$(ls "$cache/debs/${p}"_*.deb | head -1)
  if [ ! -e "$cache/root/$p/.done" ]; then
    rm -rf "$cache/root/$p"
    mkdir -p "$cache/root/$p"
    dpkg-deb -x "$deb" "$cache/root/$p"
    dpkg-deb -f "$deb" Version > "$cache/root/$p/.version"
    touch "$cache/root/$p/.done"
  fi
done
python3 "$here/manifest.py" "$cache" "${packages[@]}" > "$cache/manifest.tsv.tmp"
mv "$cache/manifest.tsv.tmp" "$cache/manifest.tsv"
echo "$(($(wc -l < "$cache/manifest.tsv") - 1)) recordings listed in $cache/manifest.tsv" >&2
