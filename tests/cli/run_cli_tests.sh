#!/bin/sh
# Runs the command-line tests of the built updater; each case runs in a
# private PID and mount namespace of its own.
exec python3 "$(dirname "$0")/cli_test.py" "$@"
