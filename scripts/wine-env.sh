# Sourced: the Wine settings shared by every script and test. The prefix is the tests' own, kept
# under build/ so that a fresh clone boots its own (about ten seconds, once).
_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${QUILLMOTH_WINEPREFIX:-$_repo/build/wineprefix}"
export WINEDEBUG=-all
export WINEARCH=win64
# No Gecko/Mono prompts, no desktop window and no debugger on a crash: these runs are headless, and
# a winedbg --auto that hangs holds up every later start in the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
unset DISPLAY
# Wine maps file names and arguments between UTF-16 and the Unix side through the locale: without
# a UTF-8 one (a bare container has no LANG at all) it cannot create or open a name like "Ösa".
# C.UTF-8 is always there on Debian.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
