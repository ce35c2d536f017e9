#!/usr/bin/env bash
# Checks the bash completion script against the program: every command and
# identity subcommand it offers exists (its --help succeeds), and a few
# completions come out as expected.
# Usage: bash_completion.sh quorix.bash PATH_TO_QUORIX
set -euo pipefail
source "$1"
quorix=$2
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    _quorix
    echo "${COMPREPLY[*]}"
}
expect() {
    local got=$1 want=$2
    if [[ $got != "$want" ]]; then
        echo "completion: expected '$want', got '$got'" >&2
        exit 1
    fi
}
expect "$(complete_line quorix ide)" "identity"
expect "$(complete_line quorix identity cr)" "create"
expect "$(complete_line quorix --store /tmp ch)" "check"
expect "$(complete_line quorix grant alice bot --no-)" "--no-expiry"
expect "$(complete_line quorix grant alice bot --permission man)" "manage_views manage_tags"
expect "$(complete_line quorix revoke --a)" "--all"
expect "$(complete_line quorix prune --d)" "--dry-run"
expect "$(complete_line quorix export ID --rev)" "--revocation"
expect "$(complete_line quorix request s)" "sign"
expect "$(complete_line quorix request verify --trusted)" "--trusted-issuer"
expect "$(complete_line quorix feed f)" "follow"
expect "$(complete_line quorix feed follow --o)" "--once"
expect "$(complete_line quorix trust r)" "remove"
expect "$(complete_line quorix trust add alice --ch)" "--checkpoints-by"
expect "$(complete_line quorix import --pu)" "--publish"
expect "$(complete_line quorix --cr)" "--create"
expect "$(complete_line quorix identity import --allow)" "--allow-confusable"
for command in $(complete_line quorix ""); do
    [[ $command == -* ]] && continue
    "$quorix" "$command" --help > /dev/null
done
for group in identity request feed trust; do
    for sub in $(complete_line quorix $group ""); do
        [[ $sub == -* ]] && continue
        "$quorix" $group "$sub" --help > /dev/null
    done
done
# Every option offered is one the command's help names.
for line in "grant a b" "revoke" "check" "verify" "export" "prune" "identity create" "identity export" "identity import" "request sign" "request verify" "feed add" "feed follow" "trust add" "import"; do
    help=$("$quorix" $line --help)
    for option in $(complete_line quorix $line -); do
        [[ $option == --json || $option == --help ]] && continue
        if ! grep -q -- "$option" <<<"$help"; then
            echo "completion offers $option for '$line', which its help does not name" >&2
            exit 1
        fi
    done
done
echo "completion passed"
