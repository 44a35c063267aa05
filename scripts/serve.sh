#!/usr/bin/env bash
# Installs velkdaq and starts the hardware server on 127.0.0.1:8000, storing acquisitions in
# ./acquisitions of the folder it is started from.
set -euo pipefail
here=$(pwd)
bash "$(dirname "$0")/install.sh"
cd "$here"
exec python3 -m velkdaq_core --host 127.0.0.1 --port 8000 --output ./acquisitions
