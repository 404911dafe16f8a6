# Shared by the set-up scripts: installs the Debian packages listed under scripts/deps/.
# shellcheck shell=bash

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Every package named in scripts/deps/*.txt (comments and blank lines skipped).
listed_packages() {
  local root
  root=$(repo_root)
  sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root"/scripts/deps/*.txt | grep -v '^$' | sort -u
}

# Installs whatever listed package is missing; prints nothing when all are there.
ensure_packages() {
  local missing=() pkg
  for pkg in $(listed_packages); do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "Missing packages: ${missing[*]} (run as root or install them)" >&2
      return 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  # apt and dpkg talk on both streams even with -qq (debconf's and dpkg's notes on packages
  # not installed): their output is shown only when the installation fails.
  export DEBIAN_FRONTEND=noninteractive
  local log
  log=$(mktemp) || return 1
  if ! {
    "${sudo[@]}" apt-get update -qq &&
      "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
