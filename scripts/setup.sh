#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Quick when everything is there already: apt is only run for what is
# missing.
set -euo pipefail

packages=(
  build-essential cmake g++ libgtest-dev libgmock-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  docker.io busybox-static
  libarchive-tools tar time python3 curl iproute2 acl attr libcap2-bin strace
  clang-14 libclang-rt-14-dev clang-format docker-registry
  podman runc slirp4netns netavark aardvark-dns catatonit conmon debootstrap
  libzstd-dev libdeflate-dev liblzma-dev zlib1g-dev pkg-config zstd pigz xz-utils gzip
  restic
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

if ((EUID != 0)); then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}" </dev/null
