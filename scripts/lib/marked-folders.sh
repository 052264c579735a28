# Sourced: folders a script may empty. A folder holding the script's mark file was made (or taken
# empty) by that script, and only such a folder is ever emptied or replaced: a mistyped path must
# never cost anyone their files.
#
# The sourcing script sets `mark` (the file's name) and `mark_text` (its fixed content) and defines
# `die MESSAGE...`, which prints and exits.

# Refuses folder $1 (named by $2 in the message) unless the script may take it: absent, empty, or
# marked.
check_folder() {
  local dir="$1" option="$2"
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
    die "$dir ($option) is not a folder: choose another $option"
  fi
  [ -d "$dir" ] || return 0
  [ -f "$dir/$mark" ] && [ ! -L "$dir/$mark" ] && return 0
  [ -z "$(ls -A "$dir")" ] ||
    die "$dir ($option) holds files that this script did not put there (no $mark): it would empty" \
        "that folder, so it refuses; choose another $option, or empty that folder yourself"
}

# Takes folder $1, which check_folder allowed: makes it, or marks it if it was empty.
claim_folder() {
  [ -f "$1/$mark" ] && return 0
  mkdir -p "$1"
  printf '%s\n' "$mark_text" >"$1/$mark"
}

# Empties folder $1, which claim_folder took, and keeps its mark.
empty_folder() {
  [ -f "$1/$mark" ] || die "$1 lost its $mark while this script ran: left as it is"
  find "$1" -mindepth 1 -maxdepth 1 ! -name "$mark" -exec rm -rf -- {} +
}
