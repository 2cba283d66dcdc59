#!/usr/bin/env bash
# Imports the images that the tests and the demo run: a root file system
# holding nothing but Debian's static busybox and its links, so that no
# registry is needed. bstest-busybox:1 is the tests' image, berthstow-demo:1
# the demo's (the same files under a label of its own, so that the two have
# different IDs). An image already present is kept.
set -euo pipefail

busybox=/bin/busybox
tools=(sh ls cat sleep echo mkdir touch ln chmod chown mknod mkfifo stat find true id
  rm cp mv printf test head wc readlink dd env)
root=

make_root() {
  [[ -x $busybox ]] || { echo "test-image: $busybox missing (run scripts/setup.sh)" >&2; exit 1; }
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{bin,etc,tmp,proc,sys,dev}
  chmod 1777 "$root/tmp"
  cp "$busybox" "$root/bin/busybox"
  for tool in "${tools[@]}"; do
    ln -s busybox "$root/bin/$tool"
  done
  echo 'root:x:0:0:root:/:/bin/sh' >"$root/etc/passwd"
  echo 'root:x:0:' >"$root/etc/group"
}

# import_image NAME [--change INSTRUCTION]...
import_image() {
  local name=$1
  shift
  if docker image inspect "$name" >/dev/null 2>&1; then
    echo "test-image: $name present"
    return
  fi
  [[ -n $root ]] || make_root
  tar --numeric-owner --owner=0 --group=0 -C "$root" -cf - . |
    docker import --change 'ENV PATH=/bin' "$@" - "$name" >/dev/null
  echo "test-image: imported $name"
}

import_image bstest-busybox:1
import_image berthstow-demo:1 --change 'LABEL berthstow.demo=1'
