#!/bin/sh
# The operator's script: only leaves its trace in the call log.
. /run/qz-sandbox/calls.sh
log_call "$@"
exit 0
