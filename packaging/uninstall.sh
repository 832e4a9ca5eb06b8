#!/usr/bin/env bash
# usage: DESTDIR=... packaging/uninstall.sh BUILD_DIR PREFIX
#
# Removes what `make install` put under PREFIX (inside DESTDIR when set): exactly the files that the
# install rules of BUILD_DIR install, found by installing them once into a scratch folder, so the
# list can never fall behind the rules. Nothing else is touched: each person's data
# (~/.local/share/q9) and start-at-login entry (~/.config/autostart/q9.desktop) stay.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: DESTDIR=... $0 BUILD_DIR PREFIX" >&2
  exit 2
fi
build=$1
prefix=${2%/}
case $prefix in
  /?*) ;;
  *) echo "uninstall: PREFIX must be an absolute path below /, not \"$2\"" >&2; exit 2 ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR=$scratch cmake --install "$build" --prefix "$prefix" >/dev/null

root=${DESTDIR:-}$prefix
removed=0
while IFS= read -r -d '' file; do
  file=${file#./}
  if [ -e "$root/$file" ] || [ -L "$root/$file" ]; then
    rm -f -- "$root/$file"
    echo "removed $root/$file"
    removed=$((removed + 1))
  fi
done < <(cd "$scratch$prefix" && find . \( -type f -o -type l \) -print0)

# The folders that are Q9's alone; the shared ones (bin, share/icons/...) stay.
rmdir -- "$root/share/doc/q9" 2>/dev/null || true
rmdir -- "$root/share/gnome-shell/extensions/q9-focus@small-hours-ledger" 2>/dev/null || true

# A desktop that keeps an icon cache for this prefix would otherwise go on showing the icon.
cache_dir=$root/share/icons/hicolor
if [ -z "${DESTDIR:-}" ] && [ -f "$cache_dir/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
  gtk-update-icon-cache --quiet --force "$cache_dir" || true
fi
echo "uninstall: $removed files removed from $root"
