# Helpers for a checked walkthrough (sourced by bash, on the host or inside a
# simulated player): a story is a series of headings and steps; every step
# shows its command, what it printed and its exit status, and the story stops
# at the first step that deviates from what it declares, naming that step.
#
#   heading TEXT              start a numbered section
#   say TEXT...               a line of narration
#   step [CHECK]... -- COMMAND [ARG]...
#                             run COMMAND and check it; CHECKs:
#     --status N              exit status N (default 0)
#     --out TEXT              standard output is exactly TEXT (trailing line
#                             feeds aside; TEXT may hold several lines)
#     --line TEXT             standard output has the line TEXT
#     --match ERE             a line of standard output matches ERE
#     --err TEXT              standard error is exactly TEXT
#     --err-match ERE         a line of standard error matches ERE
#     --title TEXT            what the step is, for the report (default: COMMAND)
#     --live                  COMMAND may also write to descriptor 9, which is
#                             the story's own output: progress shown while it
#                             runs (only its standard streams are checked)
#   A stream with no check on it must stay empty: each step says everything
#   it expects to see. Afterwards STORY_OUT holds the step's standard output
#   (trailing line feeds aside), for a later step to compare with.
#   story_end                 the closing line; status 0
#
# STORY_NAME (default "story") prefixes the messages.

STORY_NAME=${STORY_NAME:-story}
story_section=0
story_section_title=""
story_step=0
story_work=""
story_after_step=0
STORY_OUT=""

heading() {
  story_section=$((story_section + 1))
  story_section_title="$*"
  printf '\n== %d. %s\n' "$story_section" "$*"
  story_after_step=0
}

say() {
  [ "$story_after_step" -eq 0 ] || printf '\n'
  story_after_step=0
  printf '%s\n' "$*"
}

# Stops the story: which step, in which section, and how it deviated.
story_deviation() {
  printf '\n%s: step %d (%s), in section %d "%s", deviated: %s\n' "$STORY_NAME" "$story_step" \
    "$1" "$story_section" "$story_section_title" "$2" >&2
  exit 1
}

# The lines of $2 (a file), indented, under a label $1 when there are any.
story_show() {
  [ -s "$2" ] || return 0
  printf '  %s:\n' "$1"
  sed 's/^/    /' "$2"
  [ -z "$(tail -c 1 "$2")" ] || printf '\n    (no line feed at the end)\n'
}

# The command line as a shell would read it back: words that need quoting
# are quoted.
story_command_text() {
  local word text=""
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      text+=" $word"
    else
      text+=" ${word@Q}"
    fi
  done
  printf '%s' "${text# }"
}

step() {
  local want_status=0 title="" want_out="" want_err=""
  local have_out=0 have_err=0 live=0
  local -a lines=() matches=() err_matches=()
  while [ $# -gt 0 ]; do
    case $1 in
      --status) want_status=$2; shift 2 ;;
      --out) want_out=$2; have_out=1; shift 2 ;;
      --line) lines+=("$2"); shift 2 ;;
      --match) matches+=("$2"); shift 2 ;;
      --err) want_err=$2; have_err=1; shift 2 ;;
      --err-match) err_matches+=("$2"); shift 2 ;;
      --title) title=$2; shift 2 ;;
      --live) live=1; shift ;;
      --) shift; break ;;
      *) printf '%s: step: unknown check %s\n' "$STORY_NAME" "$1" >&2; exit 2 ;;
    esac
  done
  [ $# -gt 0 ] || { printf '%s: step: no command\n' "$STORY_NAME" >&2; exit 2; }
  story_step=$((story_step + 1))
  local shown
  shown=$(story_command_text "$@")
  [ -n "$title" ] || title=$shown
  if [ -z "$story_work" ]; then
    story_work=$(mktemp -d)
    trap 'rm -rf "$story_work"' EXIT
  fi
  local out="$story_work/out" err="$story_work/err" status=0

  printf '\n$ %s\n' "$shown"
  if [ "$live" -eq 1 ]; then
    "$@" 9>&1 >"$out" 2>"$err" </dev/null || status=$?
  else
    "$@" >"$out" 2>"$err" </dev/null || status=$?
  fi
  story_show stdout "$out"
  story_show stderr "$err"
  printf '  (exit status %d)\n' "$status"
  story_after_step=1
  STORY_OUT=$(cat "$out")

  [ "$status" -eq "$want_status" ] ||
    story_deviation "$title" "exit status $status, expected $want_status"
  if [ "$have_out" -eq 1 ] && [ "$(cat "$out")" != "$want_out" ]; then
    story_deviation "$title" "standard output differs; expected:"$'\n'"$want_out"
  fi
  local l
  for l in "${lines[@]}"; do
    grep -Fxq -- "$l" "$out" || story_deviation "$title" "no output line: $l"
  done
  for l in "${matches[@]}"; do
    grep -Eq -- "$l" "$out" || story_deviation "$title" "no output line matches: $l"
  done
  if [ "$have_out" -eq 0 ] && [ ${#lines[@]} -eq 0 ] && [ ${#matches[@]} -eq 0 ] &&
    [ -s "$out" ]; then
    story_deviation "$title" "printed on standard output, expected nothing"
  fi
  if [ "$have_err" -eq 1 ] && [ "$(cat "$err")" != "$want_err" ]; then
    story_deviation "$title" "standard error differs; expected:"$'\n'"$want_err"
  fi
  for l in "${err_matches[@]}"; do
    grep -Eq -- "$l" "$err" || story_deviation "$title" "no error line matches: $l"
  done
  if [ "$have_err" -eq 0 ] && [ ${#err_matches[@]} -eq 0 ] && [ -s "$err" ]; then
    story_deviation "$title" "printed on standard error, expected nothing"
  fi
  return 0
}

story_end() {
  printf '\n%s: all %d steps as expected\n' "$STORY_NAME" "$story_step"
}
