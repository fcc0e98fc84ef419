#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Idempotent; prints nothing when everything is already there.
set -euo pipefail

packages=(
  cmake make g++ gfortran pkg-config
  libnetcdf-dev netcdf-bin
  liblapack-dev libblas-dev libkissfft-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libopenblas0-pthread
  python3-dev pybind11-dev python3-numpy python3-xarray python3-netcdf4
  python3-matplotlib python3-pytest python3-tqdm
  python3-dask python3-distributed
  python3-cartopy python-cartopy-data
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
