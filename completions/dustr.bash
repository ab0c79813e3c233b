# bash completion for dustr: its options, and directories for the paths.
# It needs nothing but bash itself.

_dustr() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} i
    local options="-l --list -n --dry-run -k --keep-top -v --verbose -d
        --json -0 --null --exclude= --exclude-from= --no-default-excludes
        --junk= --min-age= -j --jobs= --restore-log= --restore= --undo --history
        --no-undo -h --help --version --"
    case $prev in
        --exclude-from|--restore-log|--restore)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --exclude|--junk|--min-age|-j|--jobs)
            COMPREPLY=()
            return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && options=
    done
    if [[ -n $options && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
}

complete -F _dustr dustr
