// The start-up unit's stages, in the order the entry routine runs them; each either returns
// or ends the process.
#pragma once

// The arguments the intervals were last read from; nullptr for one left at its default.
struct interval_arguments {
    const char *sync;
    const char *flush;
};

// Fills the settings from the command line; refuses a bad option, an interval that is not
// positive and any operand, with one line on standard error and status 1. What it returns
// is for the options checker, which says how each interval's argument was read.
interval_arguments parse_options(int argc, char *argv[]);

// Returns when the effective user is root; otherwise one sync, the refusal, status 1.
void check_root(const char *progname);

// Returns only in the process that is to flush, detached from its caller; the caller gets
// status 0 at once.
void detach();

// Closes every descriptor from `lowest` up, however high the limit.
void close_from(unsigned lowest);
