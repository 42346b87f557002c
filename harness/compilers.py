"""The one table of the compilers and their options, for each Debian architecture corvel
is built for: this machine's compilers for it (the tests', the benchmarks' and .ci/run's
builds), those of its cached root (the release's, the boards' static builds), and what a
static build adds."""

import dataclasses
import os

from harness.mirror import arch
from harness.source import SOURCE


@dataclasses.dataclass(frozen=True)
class Target:
    gnu: str                  # the GNU triplet of the compilers in its root (Debian's
                              # crossbuild-essential for another architecture)
    processor: str            # the processor CMake is told of there
    here: bool = False        # whether this machine's compilers build for it
    here_cxx: tuple = ()      # their command (none: the machine's own compiler, CXX)
    here_flags: tuple = ()    # the compiler's flags for it
    here_options: tuple = ()  # the CMake options that say the same


TARGETS = {
    "amd64": Target("x86_64-linux-gnu", "x86_64"),
    "arm64": Target("aarch64-linux-gnu", "aarch64"),
    # The toolchain file names the cross compiler and the cross libraries' root.
    "armhf": Target("arm-linux-gnueabihf", "armv7l", True, ("clang++", "--target=arm-linux-gnueabihf"), (),
                    (f"-DCMAKE_TOOLCHAIN_FILE={SOURCE / 'cmake' / 'armhf-clang.cmake'}",)),
    "i386": Target("i686-linux-gnu", "i686", True, (), ("-m32",),
                   ("-DCMAKE_CXX_FLAGS=-m32", "-DCMAKE_EXE_LINKER_FLAGS=-m32")),
}

# One C++ file built into a static program (the programs a guest runs beside the daemon);
# a warning fails it, as it fails the project's build.
PROGRAM_FLAGS = ("-static", "-O2", "-Wall", "-Wextra", "-Werror")
# What a static build of corvel adds to its CMake options.
STATIC_OPTIONS = ("-DCORVEL_STATIC=ON", "-DCMAKE_BUILD_TYPE=MinSizeRel")
# A release's static build is stripped besides, since nothing will debug a board's copy.
RELEASE_STATIC_OPTIONS = (*STATIC_OPTIONS, "-DCMAKE_EXE_LINKER_FLAGS=-s")


def machine_cxx():
    return os.environ.get("CXX") or "c++"


def native(target):
    return target in (None, arch())


def compiler(target=None):
    """How this machine's compilers build for `target`, a Debian architecture (None: the
    machine's own): the compiler command, and the CMake options that say the same."""
    if native(target):
        return [machine_cxx()], []
    found = TARGETS.get(target)
    if found is None or not found.here:
        raise ValueError(f"no compiler here for {target}")
    return [*(found.here_cxx or (machine_cxx(),)), *found.here_flags], list(found.here_options)


def compiler_env(target=None):
    """The environment for configuring a build for `target`: CXX, the compiler the options
    of compiler(target) go with; a cross build takes its compiler from the toolchain file
    alone."""
    found = TARGETS.get(target)
    return {"CXX": machine_cxx()} if native(target) or (found and found.here and not found.here_cxx) else {}


def root_compiler(target):
    """The C++ compiler of `target`'s cached root."""
    return f"{TARGETS[target].gnu}-g++"


def root_options(target):
    """The CMake options of a build for `target` in its cached root: none for the
    machine's own architecture, else the cross compiler and the system it builds for."""
    if native(target):
        return []
    return ["-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={TARGETS[target].processor}",
            f"-DCMAKE_CXX_COMPILER={root_compiler(target)}"]
