// The daemon's words, as the program has them: its lines on standard error ("%s" the name
// it was invoked by) and its one message to the system log, under its identifier. The
// same words are the tests' contract in harness/messages.py; a change here is made there
// too, or the tests that hold the binary to that contract fail.
#pragma once

namespace messages {

constexpr char usage[] = "Usage: %s [-S] [-s secs] [-f secs]\n";
constexpr char not_positive[] = "%s: argument must be positive integer.\n";
constexpr char not_root[] = "%s: should only be run by root.\n";

constexpr char log_identifier[] = "corvel";
constexpr char fall_back[] = "Switching to sync(2) instead of bdflush(2)";

} // namespace messages
