# bash completion for quorix: commands, subcommands and each one's options.
# Installed as share/bash-completion/completions/quorix.

_quorix() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=""
    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}

    local global="--store --json --wait --create --help --version"
    local commands="identity grant revoke grants active check request verify show export import prune feed trust admit canonicalize"
    local identity_commands="create list show export import delete rename"
    local request_commands="sign verify"
    local feed_commands="init add remove list push checkpoint follow status"
    local trust_commands="add list remove"

    # Options that take a file or directory.
    case $prev in
        --store) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --password-file|--cert|-o|--output|--body|--replay-cache) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --permission)
            COMPREPLY=($(compgen -W "read record push pull manage_views manage_tags admin full" -- "$cur"))
            return ;;
    esac

    # The command words typed so far (options and their values skipped).
    local command="" sub="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --store) ((i++)); continue ;;
            -*) continue ;;
        esac
        if [[ -z $command ]]; then
            command=$word
        elif [[ ($command == identity || $command == request || $command == feed || $command == trust) && -z $sub ]]; then
            sub=$word
        fi
    done

    local options=""
    case "$command $sub" in
        " ") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
        "identity ") COMPREPLY=($(compgen -W "$identity_commands --help" -- "$cur")); return ;;
        "request ") COMPREPLY=($(compgen -W "$request_commands --help" -- "$cur")); return ;;
        "feed ") COMPREPLY=($(compgen -W "$feed_commands --help" -- "$cur")); return ;;
        "trust ") COMPREPLY=($(compgen -W "$trust_commands --help" -- "$cur")); return ;;
        "feed add") options="--max-staleness --publish-only" ;;
        "feed follow") options="--once" ;;
        "feed push") options="--password-file" ;;
        "feed checkpoint") options="--as --password-file" ;;
        "request sign") options="--as --grant --password-file --valid-for -H --header --body" ;;
        "request verify") options="--trusted-issuer --permission --project --view --require --replay-cache -H --header --body" ;;
        "identity create") options="--agent --delegated-by --email --usage --password-file --no-password --allow-confusable" ;;
        "identity export") options="-o --output" ;;
        "identity delete") options="--yes" ;;
        "identity rename") options="--allow-confusable" ;;
        "trust add") options="--checkpoints-by" ;;
        "identity import") options="--allow-confusable"; [[ $cur == -* ]] || { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
        "grant ") options="--permission --server --project --view --expires-in --expires --no-expiry --allow-expired --software-agent --password-file --publish" ;;
        "revoke ") options="--all --reason --password-file" ;;
        "check ") options="--server --project --view --issuer --cert" ;;
        "verify ") options="--issuer --key" ;;
        "grants ") options="--long" ;;
        "active ") options="--issuer" ;;
        "export ") options="-o --output --revocation" ;;
        "prune ") options="--expired-for --dry-run" ;;
        "import ") options="--publish"; [[ $cur == -* ]] || { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
        "admit "|"canonicalize ") COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --json --help" -- "$cur"))
    elif [[ $command == verify ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o default -F _quorix quorix
