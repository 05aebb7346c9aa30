# SPDX-License-Identifier: Apache-2.0
# What a real zsh offers when TAB is pressed after each LINE: an interactive
# zsh on a pseudo-terminal, its completion system started with DIR first on
# fpath, as a user's zsh starts it.  Each match that a completion function
# adds (through compadd) is printed, on one line per LINE, blank-separated;
# "(no answer)" when zsh did not answer within 5 s.
#
#   zsh -f tests/zsh_complete.zsh DIR LINE...
zmodload zsh/zpty || exit 2
dir=$1
shift
zpty qz zsh -f -i
zpty -w qz "PS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w qz 'typeset -ga qz_hits'
# compadd as the completion functions call it, also noting the words that
# match what is typed; the calls that only ask (-O, -A, -D) go through.
zpty -w qz 'compadd() { if (( ${@[(I)-[OAD]*]} )); then builtin compadd "$@"; return; fi;' \
	'local -a got; builtin compadd -O got "$@"; qz_hits+=("${(@)got}"); builtin compadd "$@"; }'
# TAB completes, prints the matches between markers that the echo of the
# typed text cannot hold, and empties the line for the next one.
zpty -w qz 'qz-complete() { qz_hits=(); zle complete-word; print -rl -- "<q""z>" "${(@)qz_hits}" "</q""z>"; BUFFER=; }'
zpty -w qz 'zle -N qz-complete; bindkey "^I" qz-complete'
for line; do
	zpty -w -n qz "$line"$'\t'
	out= waits=0
	while zpty -r -t qz chunk || { sleep 0.01; (( ++waits < 500 )) }; do
		out+=$chunk
		[[ $out == *'</qz>'* ]] && break
	done
	if [[ $out != *'<qz>'*'</qz>'* ]]; then
		print -r -- "(no answer)"
		continue
	fi
	out=${${out##*<qz>}%%</qz>*}
	print -r -- ${=${out//$'\r'/}}
done
zpty -d qz
