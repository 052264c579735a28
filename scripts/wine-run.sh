#!/usr/bin/env bash
# Runs a Windows program under Wine with the tests' own prefix (see scripts/wine-env.sh).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/wine-env.sh"
exec wine "$@"
