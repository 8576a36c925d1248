#!/usr/bin/env bash
# Every option that `skiff --help` names is described in the man page and offered by the bash
# and zsh completions; the man page renders without warnings; both completions complete
# options, the commands and local files where they belong (bash also the URL's scheme).
#   documentation_test.sh <skiff> <skiff.1> <skiff.bash> <_skiff>
set -euo pipefail
skiff=$1 man_page=$2 bash_completion=$3 zsh_completion=$4
status=0

# The options section of the usage runs from "Options:" to the next heading.
mapfile -t options < <("$skiff" --help | sed -n '/^Options:/,/^[A-Z].*:$/p' |
    grep -oE '(^|[ ,(])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed -E 's/^[ ,(]//' | sort -u)
if [[ ${#options[@]} -lt 10 ]]; then
    echo "found only ${#options[@]} options in skiff --help" >&2
    exit 1
fi

rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$man_page" 2>"${TMPDIR:-/tmp}/man-warnings.$$")
warnings=$(cat "${TMPDIR:-/tmp}/man-warnings.$$")
rm -f "${TMPDIR:-/tmp}/man-warnings.$$"
if [[ -n $warnings ]]; then
    echo "man page warnings:" >&2
    echo "$warnings" >&2
    status=1
fi

# shellcheck disable=SC1090
source "$bash_completion"
# complete_line <command line up to the cursor>: the bash completion's candidates, one a line.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _skiff
    printf '%s\n' "${COMPREPLY[@]}"
}
# compopt works only inside a completion that bash runs itself.
compopt() { :; }
offered=$(complete_line 'skiff -')

for option in "${options[@]}"; do
    if ! grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" <<<"$rendered"; then
        echo "$option (skiff --help) is not in the man page ($man_page)" >&2
        status=1
    fi
    if ! grep -qx -- "$option" <<<"$offered"; then
        echo "$option (skiff --help) is not offered by the bash completion ($bash_completion)" >&2
        status=1
    fi
    # In _arguments specs an option stands after a quote, brace, comma or ')'.
    if ! grep -qE -- "['{,)]$option[]['=+,}]" "$zsh_completion"; then
        echo "$option (skiff --help) is not in the zsh completion ($zsh_completion)" >&2
        status=1
    fi
done

# expect_completion <command line> <candidate>...: each candidate is offered.
expect_completion() {
    local line=$1
    shift
    local got
    got=$(complete_line "$line")
    for candidate in "$@"; do
        if ! grep -qx -- "$candidate" <<<"$got"; then
            echo "bash completion of '$line' lacks $candidate; offered: $(tr '\n' ' ' <<<"$got")" >&2
            status=1
        fi
    done
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/report.pdf"
expect_completion 'skiff --max-t' --max-time
expect_completion 'skiff ft' ftp:// ftps://
expect_completion 'skiff -v ftp://host/pub/ ' get put ls feat
expect_completion 'skiff -v --timeout 5 ftp://host/pub/ g' get
expect_completion "skiff ftp://host/ put $work/rep" "$work/report.pdf"
expect_completion "skiff ftp://host/ get remote.pdf $work/rep" "$work/report.pdf"
expect_completion "skiff --cacert $work/rep" "$work/report.pdf"
expect_completion "skiff -P 4 ftp://host/ mi" mirror
expect_completion "skiff ftp://host/ mput a.txt $work/rep" "$work/report.pdf"
expect_completion "skiff ftp://host/ get -r logs $work/rep" "$work/report.pdf"
expect_completion "skiff ftp://host/ cd pub \\; put $work/rep" "$work/report.pdf"
expect_completion "skiff ftp://host/ cd pub ';' " get mget
if [[ -n $(complete_line 'skiff ftp://host/ mv a ') ]]; then
    echo "bash completion offers local files for a remote name" >&2
    status=1
fi

# The zsh completion, typed into an interactive zsh: an option, a command, local files.
zsh_expect() {
    if ! timeout 10 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$(dirname "$zsh_completion")" \
        "$1" "$2"; then
        echo "zsh completion of $(printf %q "$1") did not show $2" >&2
        status=1
    fi
}
zsh_expect $'skiff --no-\t' '--no-progress'
zsh_expect $'skiff ftp://host/ fe\t\n' 'ARGS<ftp://host/ feat>'
zsh_expect $'skiff -v ftp://host/ put '"$work/rep"$'\t\n' "ARGS<-v ftp://host/ put $work/report.pdf>"
zsh_expect $'skiff ftp://host/ get remote.pdf '"$work/rep"$'\t\n' \
    "ARGS<ftp://host/ get remote.pdf $work/report.pdf>"
zsh_expect $'skiff ftp://host/ cd pub \\; put '"$work/rep"$'\t\n' \
    "ARGS<ftp://host/ cd pub ; put $work/report.pdf>"
zsh_expect $'skiff -P 4 ftp://host/ get -r logs '"$work/rep"$'\t\n' \
    "ARGS<-P 4 ftp://host/ get -r logs $work/report.pdf>"
exit "$status"
