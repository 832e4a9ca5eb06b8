# fish completion for q9 (installed as share/fish/vendor_completions.d/q9.fish)
set -l q9_commands open status pause resume forget report help

complete -c q9 -f
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -l open -d 'run the tracker and open the dashboard'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -l login -d 'run the tracker quietly'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a open -d 'open the dashboard in your browser'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a status -d "what Q9 records now and today's total"
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a pause -d 'stop recording for a while'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a resume -d 'record again'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a forget -d 'remove what was recorded lately'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a report -d 'totals of a day, week, month or year'
complete -c q9 -n "not __fish_seen_subcommand_from $q9_commands" -a help -d 'show the usage'

complete -c q9 -n "__fish_seen_subcommand_from open" -l print -s p -d 'show the link instead'
complete -c q9 -n "__fish_seen_subcommand_from status" -l json -d 'the status object'
complete -c q9 -n "__fish_seen_subcommand_from status" -l waybar -d "the object waybar's custom module reads"
complete -c q9 -n "__fish_seen_subcommand_from status" -l follow -d 'a line each time it changes'
complete -c q9 -n "__fish_seen_subcommand_from pause" -a '15m 1h 90s tomorrow forever'
complete -c q9 -n "__fish_seen_subcommand_from forget" -a '5m 15m 1h'
complete -c q9 -n "__fish_seen_subcommand_from report" -a 'day week month year'
complete -c q9 -n "__fish_seen_subcommand_from report" -l date -x -d 'a day in the period (YYYY-MM-DD)'
complete -c q9 -n "__fish_seen_subcommand_from report" -l by -x -a 'category app website tag' -d 'totals by'
complete -c q9 -n "__fish_seen_subcommand_from report" -l format -x -a 'text json csv' -d 'output format'
complete -c q9 -n "__fish_seen_subcommand_from report" -l device -x -d "another device's time"
