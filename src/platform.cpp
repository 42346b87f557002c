// The part of the platform layer that the C library does not provide.
#include "platform.h"

#include "kernel_release.h"

#include <sys/syscall.h>
#include <sys/utsname.h>

namespace platform {

long bdflush(int function, long data) {
#ifdef SYS_bdflush
    struct utsname name {};
    if (::uname(&name) != 0 || !kernel_release::bdflush_is_safe(name.release))
        return -1;
    return ::syscall(SYS_bdflush, function, data);
#else
    // x86-64, arm64 and the other newer ports never had the call.
    static_cast<void>(function);
    static_cast<void>(data);
    return -1;
#endif
}

} // namespace platform
