"""What the daemon writes, word for word, with {0} for the name it was invoked by: every
test and check of a message takes it from here."""

USAGE = "Usage: {0} [-S] [-s secs] [-f secs]\n"
NOT_POSITIVE = "{0}: argument must be positive integer.\n"
NOT_ROOT = "{0}: should only be run by root.\n"
# The one message to the system log, as the log receives it (with its identifier).
LOG_MESSAGE = "corvel: Switching to sync(2) instead of bdflush(2)"

# The C library's getopt diagnostics (glibc's words), which come before the usage line.
INVALID = "{0}: invalid option -- '{1}'\n"
MISSING = "{0}: option requires an argument -- '{1}'\n"
