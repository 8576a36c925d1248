# bash completion for skiff(1): options, the URL's scheme, the commands, and local files where
# a command takes them. Installed as share/bash-completion/completions/skiff.

_skiff() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local options="-v --verbose --active --active-address --port-range --proxy --no-epsv -4 -6
        --ascii -C --continue -O --output-dir --no-clobber --verify -R
        --remote-time --create-dirs --segments --only-newer --checksum --delete --dry-run --follow-links
        --retry --charset --limit-rate -P --parallel --timeout --max-time --keep-alive
        --reply-timeout --host-command --progress --no-progress -q --quiet
        --ssl-reqd --no-ssl --cacert --capath --cert --key -k --insecure -h --help --version"
    local valued="--segments --retry --charset --limit-rate -P --parallel --timeout --max-time
        --keep-alive --reply-timeout --host-command --cacert
        --capath --cert --key --active-address --port-range --proxy"
    local commands="ls dir get put mget mput mirror cd mkdir rmdir rm mv size mdtm pwd syst site
        help feat quote hash chmod"

    # The words up to the cursor split at blanks only: bash splits a URL at its ':'.
    local line=${COMP_LINE:0:COMP_POINT} words=()
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:blank:]] ]] && words+=("")
    local prev=${words[${#words[@]} - 2]}

    case $prev in
    --cacert | --cert | --key)
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    --capath | -O | --output-dir)
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    esac
    if [[ " ${valued//$'\n'/ } " == *" $prev "* ]]; then
        COMPREPLY=()
        return
    fi
    if [[ $cur == -* ]]; then
        # shellcheck disable=SC2086
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi

    # What stands before the cursor besides options: the URL, then the command being typed
    # and its arguments (a lone ';' starts the next command).
    local url= command=() i ended=
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        local word=${words[i]}
        if [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && " ${valued//$'\n'/ } " == *" $word "* ]]; then
            ((i++))
        elif [[ -z $ended && $word == -?* && ${#command[@]} -eq 0 ]]; then
            :
        elif [[ -z $url ]]; then
            url=$word
        elif [[ $word == ';' || $word == '\;' || $word == "';'" || $word == '";"' ]]; then
            command=()
        else
            command+=("$word")
        fi
    done
    if [[ -z $url ]]; then
        compopt -o nospace
        mapfile -t COMPREPLY < <(compgen -W "ftp:// ftps://" -- "$cur")
        return
    fi
    if [[ ${#command[@]} -eq 0 ]]; then
        # shellcheck disable=SC2086
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    # Which argument of the command the cursor is on, its flag (-r, -R, -p) not counted.
    local name=${command[0]} flag= count=${#command[@]}
    if [[ ${command[1]:-} == -? ]]; then
        flag=${command[1]}
        ((count--))
    fi
    local local_kind=
    case $name:$flag:$count in
    put::1 | mput:*) local_kind=files ;;
    put:-r:1 | mirror:-R:1) local_kind=folders ;;
    get::2 | get:-r:2 | mirror::2) local_kind=files ;;
    esac
    case $local_kind in
    files)
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    folders)
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
    *) COMPREPLY=() ;;
    esac
}
complete -F _skiff skiff
