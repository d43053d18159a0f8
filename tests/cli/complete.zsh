#!/usr/bin/env zsh
# SPDX-License-Identifier: Apache-2.0
# complete.zsh FUNCTION_DIR: the completions zsh offers for each command line
# read from standard input (the cursor at its end): every match, one a line,
# as the whole word it makes, then a line "<<done>>". An interactive zsh in
# a pseudo-terminal (zpty) runs the real completion system, compinit with
# FUNCTION_DIR first in $fpath; a widget bound to Tab completes the line, and
# a compadd that wraps the builtin prints each match it is given.
emulate -L zsh
zmodload zsh/zpty || exit 77
local directory=$1 setup=${TMPDIR:-/tmp}/complete-zsh-setup.$$

cat >$setup <<'SETUP'
PS1='' RPS1='' PS2=''
zle_bracketed_paste=()
unsetopt auto_list list_ambiguous auto_menu
setopt no_beep
fpath=($UDISK_FUNCTIONS $fpath)
autoload -Uz compinit && compinit -u -D

# The words compadd is given and the prefixes it is told to put before them.
compadd() {
    local arg rest letter value i=1 ipre='' hpre='' apre='' hsuf=''
    while (( i <= $# )); do
        arg=${@[i]}
        [[ $arg == -(|-) ]] && break
        [[ $arg == -?* ]] || break
        rest=${arg#-}
        while [[ -n $rest ]]; do
            letter=${rest[1]} rest=${rest[2,-1]}
            # Options that only ask for the matches are the completion system's own business.
            if [[ $letter == [OAD] ]]; then
                builtin compadd "$@"
                return
            fi
            [[ PSpsiIWdJVXxrRFMEo == *$letter* ]] || continue
            if [[ -n $rest ]]; then
                value=$rest rest=''
            else
                (( i++ ))
                value=${@[i]}
            fi
            case $letter in
            P) apre=$value ;;
            p) hpre=$value ;;
            s) hsuf=$value ;;
            i) ipre=$value ;;
            esac
        done
        (( i++ ))
    done
    local -a matches
    builtin compadd -O matches "$@"
    local match
    for match in $matches; do
        print -r -- "<<match>>$IPREFIX$ipre$hpre$apre$match$hsuf"
    done
    builtin compadd "$@"
}

_udisk_test_complete() {
    zle -I
    print -r -- '<<begin>>'
    zle complete-word
    print -r -- '<<done>>'
    BUFFER=''
}
zle -N _udisk_test_complete
bindkey '^I' _udisk_test_complete
SETUP

zpty udisk env UDISK_FUNCTIONS=$directory zsh -f -i
local out line
zpty -w udisk "source ${(q)setup}; print '<<rea''dy>>'"
zpty -r udisk out '*<<ready>>*'
rm -f $setup
while IFS= read -r line; do
    zpty -w -n udisk "$line"$'\t'
    zpty -r udisk out '*<<done>>*'
    for line in ${(f)out}; do
        [[ $line == *'<<match>>'* ]] && print -r -- ${${line#*<<match>>}%$'\r'}
    done
    print -r -- '<<done>>'
done
zpty -d udisk
