# bash completion for q9 (installed as share/bash-completion/completions/q9)
_q9() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  # The command is the first word after the start flags.
  local i=1 command=""
  while [ "$i" -lt "$COMP_CWORD" ]; do
    case ${COMP_WORDS[i]} in
      --open|--login) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
    i=$((i + 1))
  done
  local words
  case $command in
    "") words="open status pause resume forget report help --open --login" ;;
    open) words="--print" ;;
    status) words="--json --waybar --follow" ;;
    pause) words="15m 1h 90s tomorrow forever" ;;
    forget) words="5m 15m 1h" ;;
    report)
      case $prev in
        --by) words="category app website tag" ;;
        --format) words="text json csv" ;;
        --date) words=$(date +%F 2>/dev/null) ;;
        --device) words="" ;;
        *) words="day week month year --date --by --format --device" ;;
      esac
      ;;
    *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _q9 q9
