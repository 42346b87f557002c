// The entry routine: the start-up stages in order, then the flushing, for ever.
#include "settings.h"
#include "startup.h"

int main(int argc, char *argv[]) {
    parse_options(argc, argv);
    check_root(argv[0]);
    detach();
    flush_loop();
}
