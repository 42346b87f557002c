// The options checker: the daemon's own reading of its command line and nothing after it.
// Given the words the daemon would be started with, it refuses them exactly as the daemon
// would (getopt's diagnostic, the usage line, the argument message; status 1), naming the
// daemon by its installed path, or passes them with status 0. A pass says, one line each,
// how an interval's argument reads where that is not as written ("-s 1O" syncs every
// second). It never syncs, forks, checks the user or waits: whoever runs it before a
// start or a reload gets an answer whatever the disks are doing.
#include "settings.h"
#include "startup.h"

#include <cstdio>

namespace {

// The daemon as the init systems start it: getopt and the daemon's messages name it so.
// Set by the build from the configured install paths.
char daemon_path[] = CORVEL_DAEMON;

// Each line is written in one piece, as the daemon's are, so that a journal reading the
// output as a stream cannot cut a note in two.
char line_buffer[BUFSIZ];

// No result of the output calls below is examined: the notes have nowhere else to go, and
// the status says what matters.

// An argument as C writes a string, between double quotes, so that white space and control
// characters show and the note stays one line.
void print_quoted(const char *text) {
    static_cast<void>(std::fputc('"', stderr));
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        const char *escape = nullptr;
        switch (c) {
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\v':
            escape = "\\v";
            break;
        case '\f':
            escape = "\\f";
            break;
        case '\r':
            escape = "\\r";
            break;
        default:
            break;
        }
        if (escape != nullptr)
            static_cast<void>(std::fputs(escape, stderr));
        else if (c < ' ' || c == 0x7f)
            static_cast<void>(std::fprintf(stderr, "\\%03o", c));
        else
            static_cast<void>(std::fputc(c, stderr));
    }
    static_cast<void>(std::fputc('"', stderr));
}

// A note on the argument `arg` of -`option`, when it reads other than it is written: when
// anything comes before its digits (white space, a sign), anything after them, or the
// number is beyond an interval's range. Only arguments that passed reach here, so the
// value is positive and has digits.
void note(char option, const char *arg) {
    if (arg == nullptr)
        return;
    const interval_reading read = read_interval(arg);
    const bool digits_first = *arg >= '0' && *arg <= '9';
    if (digits_first && *read.rest == '\0' && !read.saturated)
        return;
    static_cast<void>(std::fprintf(stderr, "%s: -%c ", daemon_path, option));
    print_quoted(arg);
    static_cast<void>(std::fprintf(stderr, " reads as %d second%s", static_cast<int>(read.value),
                                   read.value == 1 ? "" : "s"));
    if (read.saturated)
        static_cast<void>(std::fputs(", the largest interval", stderr));
    if (*read.rest != '\0') {
        static_cast<void>(std::fputs(" (", stderr));
        print_quoted(read.rest);
        static_cast<void>(std::fputs(" after the digits is ignored)", stderr));
    }
    static_cast<void>(std::fputc('\n', stderr));
}

} // namespace

int main(int argc, char *argv[]) {
    static_cast<void>(std::setvbuf(stderr, line_buffer, _IOLBF, sizeof line_buffer));
    // Even an empty vector has room for this: its terminating null pointer.
    argv[0] = daemon_path;
    const interval_arguments given = parse_options(argc, argv);
    // In the order the daemon tests the intervals.
    note('s', given.sync);
    note('f', given.flush);
    return 0;
}
