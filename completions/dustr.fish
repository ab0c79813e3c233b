# fish completion for dustr: its options, and directories for the paths.

complete -c dustr -f -a '(__fish_complete_directories (commandline -ct))'
complete -c dustr -s l -l list -d 'List the empty directories; remove nothing'
complete -c dustr -s n -l dry-run -d 'Say what would be removed; remove nothing'
complete -c dustr -s k -l keep-top -d 'Keep each named directory itself'
complete -c dustr -s v -l verbose -d 'Print each directory as it is entered'
complete -c dustr -s d -d 'Print a level trace and, at the end, a summary'
complete -c dustr -l json -d 'Write every event as a JSON object on a line of its own'
complete -c dustr -s 0 -l null -d 'Write only the paths of the result, each ended by NUL'
complete -c dustr -s h -l help -d 'Print the help and end'
complete -c dustr -l version -d 'Print the version and end'
