# Sourced by scripts/check_clean_root.sh; tested by tests/python/test_apt_mirror.py.
# apt_mirror <apt dir>: the first Debian 12 (bookworm) mirror in the apt
# sources under <apt dir> (/etc/apt on a machine), one-line (sources.list,
# sources.list.d/*.list) or deb822 (sources.list.d/*.sources) format; fails
# when there is none. Files with other endings (disabled ones) and stanzas
# with "Enabled: no" are skipped.
apt_mirror() {
  local dir="$1" f found=""
  for f in "$dir/sources.list" "$dir"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    found+="$(awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") { print $i; exit }
      }' "$f")"$'\n'
  done
  for f in "$dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    found+="$(awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Enabled:[ \t]*no/) enabled = 0
          if ($i ~ /^Types:/) types = " " substr($i, 7) " "
          if ($i ~ /^URIs:/) uris = substr($i, 6)
          if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
        }
        gsub(/[ \t]+/, " ", types); gsub(/[ \t]+/, " ", suites)
        if (enabled && types ~ / deb / && suites ~ / bookworm /) { split(uris, u, " "); print u[1]; exit }
      }' "$f")"$'\n'
  done
  found="$(printf '%s' "$found" | sed '/^$/d')"
  [ -n "$found" ] || return 1
  printf '%s\n' "${found%%$'\n'*}"
}
