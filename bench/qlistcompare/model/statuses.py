"""The exit statuses of the commands."""

OK = 0
# A build asked for not measured, a file not written or read, a report not printed.
FAILED = 1
COULD_NOT_PRINT = FAILED
# A bad command line, or outputs refused before anything runs.
REFUSED = 2
# All that was asked was done, and a row has the verdict --fail-on names.
GATE = 3
# All that was asked was done and no row has that verdict, but --fail-on
# could not judge a row it reads, or a session was cut short: a CI job must
# not pass on that.
CANNOT_TELL = 4
