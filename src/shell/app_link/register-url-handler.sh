#!/usr/bin/env bash
# Makes the desktop hand qova: links to this user's copy of the app:
# writes the desktop entry (from qova-desktop-app.desktop.in beside this
# script) into $XDG_DATA_HOME/applications and selects it as the default
# handler of x-scheme-handler/qova in $XDG_CONFIG_HOME/mimeapps.list.
#
#   register-url-handler.sh /path/to/Qova.app/Contents/MacOS/qova-desktop-app
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 <path of qova-desktop-app>" >&2
  exit 2
fi
exe="$(realpath -- "$1")"
if [ ! -x "$exe" ]; then
  echo "The program $exe does not exist or cannot be run." >&2
  exit 1
fi

here="$(cd "$(dirname "$0")" && pwd)"
id="com.tessiro.desktop.desktop"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
mkdir -p "$data_home/applications" "$config_home"

# The program in Exec=. xdg-open without a desktop of its own reads the
# first word of Exec= as it stands (quotes are not removed), so a path of
# plain characters goes in bare, as the desktop entry rules allow, and both
# it and the desktops' launchers start it. Any other path must be quoted:
# in double quotes with \, ", ` and $ escaped, then every backslash doubled
# (the value itself is a string with escapes) and % written %%; only the
# desktops' launchers (GIO and the like) start that.
case "$exe" in
  *[!abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+,@:=-]*)
    quoted="$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
    exec_value="\"$quoted\""
    echo "The path $exe has characters that xdg-open cannot start a program from; qova: links open only through the desktop's own launcher." >&2
    ;;
  *) exec_value="$exe" ;;
esac
tmp="$(mktemp "$data_home/applications/.$id.XXXXXX")"
while IFS= read -r line || [ -n "$line" ]; do
  if [ "$line" = "Exec=@EXEC@ %u" ]; then
    printf 'Exec=%s %%u\n' "$exec_value"
  else
    printf '%s\n' "$line"
  fi
done <"$here/qova-desktop-app.desktop.in" >"$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$data_home/applications/$id"

if command -v gio >/dev/null 2>&1; then
  gio mime x-scheme-handler/qova "$id" >/dev/null
else
  list="$config_home/mimeapps.list"
  touch "$list"
  python3 - "$list" "$id" <<'PY'
import configparser, sys
path, entry = sys.argv[1], sys.argv[2]
cp = configparser.RawConfigParser(delimiters=("=",), strict=False, interpolation=None)
cp.optionxform = str
cp.read(path)
if not cp.has_section("Default Applications"):
    cp.add_section("Default Applications")
cp.set("Default Applications", "x-scheme-handler/qova", entry)
with open(path, "w") as f:
    cp.write(f, space_around_delimiters=False)
PY
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" || true
fi
