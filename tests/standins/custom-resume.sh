#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The operator's script: only leaves its trace in the call log.
. @STATE@/standins/calls.sh
log_call "$@"
exit 0
