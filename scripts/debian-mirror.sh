#!/usr/bin/env bash
# Prints the mirror that apt uses here for the Debian archive itself (not
# the security archive), for debootstrap; Debian's own when none is set.
set -euo pipefail

uri=$(awk '
  /^deb[ \t]/ && $0 !~ /security/ { print $2; exit }
  /^URIs:/ { uris = $2 }
  /^Suites:/ && uris != "" && $0 !~ /security/ { print uris; exit }
  /^$/ { uris = "" }
' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
  head -n 1 || true)
echo "${uri:-http://deb.debian.org/debian}"
