# Types <line>, a Tab and Enter into an interactive zsh whose completion finds _skiff in
# <folder>, where skiff only prints its arguments, and waits until <text> shows on the screen:
# a list of candidates, or "ARGS<...>" with the arguments the completed line ran with. The
# caller bounds the wait.
#   zsh -f zsh_complete.zsh <folder> <line> <text>
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "PS1='> '; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'skiff() { print -r -- "ARGS""<$*>" }'
zpty -w -n shell "$2"
zpty -r -m shell screen "*${3}*" >/dev/null
zpty -d shell
