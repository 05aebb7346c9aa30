# SPDX-License-Identifier: Apache-2.0
# fish completion for qz-pwr-mgmt, as bash's completes it
#
# The command word comes first; after it, the options that command uses,
# the mode names after --mode, the wake-up sources after --enable and
# --disable and file names after --output, also after "=" ("--mode=co").
# No other argument is a file.

# The command word of the line, when its first argument is one.
function __qz_pwr_mgmt_command
    set -l words (commandline -opc)
    set -q words[2]; and contains -- $words[2] info set wakeupctl verify; and echo $words[2]
end

# Whether the word being completed is the first argument.
function __qz_pwr_mgmt_first
    test (count (commandline -opc)) -eq 1
end

# Whether the line's command word is one of the given ones ("" for none).
function __qz_pwr_mgmt_in
    contains -- "$(__qz_pwr_mgmt_command)" $argv
end

complete -c qz-pwr-mgmt -f
complete -c qz-pwr-mgmt -n __qz_pwr_mgmt_first -a info -d 'Show current power mode'
complete -c qz-pwr-mgmt -n __qz_pwr_mgmt_first -a set -d 'Affect system performance and power usage'
complete -c qz-pwr-mgmt -n __qz_pwr_mgmt_first -a wakeupctl -d 'Control the wakeup sources'
complete -c qz-pwr-mgmt -n __qz_pwr_mgmt_first -a verify -d 'Check, changing nothing, that every mode can be entered and left'

complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in set' -s m -l mode -x -a 'active conservation standby' -d 'Power mode'
# A number of seconds, 30 to 864000: nothing to offer.
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in set' -s s -l seconds -x -d 'Seconds until the wake-up'
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in set' -s n -l dry-run -d 'Does everything, but suspend'
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in wakeupctl' -s e -l enable -x -a 'RTC0 LAN1 LAN2' -d 'Enable a wakeup source'
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in wakeupctl' -s d -l disable -x -a 'RTC0 LAN1 LAN2' -d 'Disable a wakeup source'
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in info wakeupctl verify' -l json -d 'Print as JSON'
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in info' -l prometheus -d 'Print info as Prometheus metrics'
complete -c qz-pwr-mgmt -n '__qz_pwr_mgmt_in info' -l output -r -F -d 'Write the metrics into this file, whole'
complete -c qz-pwr-mgmt -s h -l help -d 'Display help'
complete -c qz-pwr-mgmt -s v -l version -d 'Display version'
