// Every call the flush loop makes into the kernel and the system log. The unit tests put a
// header of the same name first on the include path and drive the real loop against a
// scripted kernel and clock; in the program these are the C library's own functions.
#pragma once

#include <syslog.h>
#include <unistd.h>

namespace platform {

using ::closelog;
using ::openlog;
using ::sleep;
using ::sync;
using ::syslog;

// Asks the kernel to write some dirty buffers (the Linux bdflush call). Negative when the
// kernel refuses, when the platform has no such call, or when making it would be unsafe.
long bdflush(int function, long data);

} // namespace platform
