#!/bin/sh
# make site: the pkgdown site in BUILD/site, its scripts and fonts in
# BUILD/site/assets, then the browser check (screenshots in BUILD/site-shots).
# Run from the package root with the package installed in BUILD/Rlib.
set -eu
build=$(cd "${1:?usage: build-site.sh BUILD}" && pwd)
site="$build/site"
node_dir="$build/site-node"
mathjax=/usr/share/javascript/mathjax

# The scripts and icon font that pkgdown's pages load, at the versions its
# template names, pinned in tools/site/package-lock.json.
mkdir -p "$node_dir"
cp tools/site/package.json tools/site/package-lock.json "$node_dir/"
(cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline \
  --loglevel=error >/dev/null)

# pkgdown itself, without a network when this machine lets us make a network
# namespace of our own (only the loopback device, brought up so that the
# vignette's local cluster can connect): whatever might still try to reach a
# server fails at once instead of fetching.
offline() { "$@"; }
if unshare -rn sh -c 'ip link set lo up' 2>/dev/null; then
  offline() { unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"; }
else
  echo "build-site.sh: no network namespace here; building with pkgdown's network look-ups off"
fi
rm -rf "$site"
offline env R_LIBS="$build/Rlib" R_LIBS_USER=NONE Rscript tools/site/build-site.R "$site"

assets="$site/assets"
modules="$node_dir/node_modules"
mkdir -p "$assets/fontawesome"
cp -R "$modules/@fortawesome/fontawesome-free/css" "$modules/@fortawesome/fontawesome-free/webfonts" \
  "$assets/fontawesome/"
cp "$modules/headroom.js/dist/headroom.min.js" "$modules/headroom.js/dist/jQuery.headroom.min.js" \
  "$modules/clipboard/dist/clipboard.min.js" "$modules/fuse.js/dist/fuse.js" \
  "$modules/autocomplete.js/dist/autocomplete.jquery.min.js" "$modules/mark.js/dist/mark.min.js" \
  tools/site/bootstrap-toc.js "$assets/"

# MathJax 2 from Debian, only what TeX input with CommonHTML output loads
# (symbolic links into Debian's font package are copied as files).
for part in MathJax.js config/TeX-AMS_CHTML.js extensions jax/input/TeX jax/element \
  jax/output/CommonHTML fonts/HTML-CSS/TeX/woff localization/en; do
  mkdir -p "$assets/mathjax/$(dirname "$part")"
  cp -RL "$mathjax/$part" "$assets/mathjax/$(dirname "$part")/"
done

node tools/site/check-site-selftest.mjs
node tools/site/check-site.mjs "$site" "$build/site-shots"
