// A uname() that reports a 2.4 kernel, linked into one static build of corvel ahead of the
// C library's own. The program's guard then takes the kernel for one on which the
// buffer-flush call is safe and makes the call: on a kernel where that call ends the
// caller, the vm test shows what the guard prevents. The guard itself is not touched.
#include <cstring>
#include <sys/utsname.h>

// glibc declares uname as not throwing, musl does not: the definition must say the same.
#ifndef __THROW
#define __THROW
#endif

extern "C" int uname(struct utsname *name) __THROW {
    std::memset(name, 0, sizeof *name);
    std::strcpy(name->sysname, "Linux");
    std::strcpy(name->release, "2.4.37");
    return 0;
}
