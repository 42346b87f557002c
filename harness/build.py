"""corvel built on this machine with the compilers of harness.compilers: configured and
built with CMake for the machine's own architecture or another (the tests', the
benchmarks' and .ci/run's builds), its staged install, its static builds, and the static
programs the guests run beside it."""

import pathlib
import re
import tempfile

from harness.compilers import PROGRAM_FLAGS, STATIC_OPTIONS, compiler, compiler_env
from harness.mirror import arch
from harness.process import run
from harness.source import BUILD, SOURCE


def staged_install(dest, prefix, build=BUILD, component=None):
    """`build` installed for `prefix` below `dest`: all that a plain install installs, or
    `component` alone (openrc, which a plain install leaves out). Returns the prefix there."""
    chosen = ["--component", component] if component else []
    result = run("cmake", "--install", str(build), "--prefix", prefix, *chosen, env={"DESTDIR": str(dest)})
    assert result.returncode == 0, result.stderr
    return dest / prefix.lstrip("/")


def static_program(source, out, *flags, target=None):
    """One C++ source file built into a static program (or, with "-c", an object) for
    `target`; a warning fails the build, as it does the project's."""
    cxx, _ = compiler(target)
    result = run(*cxx, *PROGRAM_FLAGS, *flags, "-o", str(out), str(source))
    if result.returncode != 0 or "warning:" in result.stderr:
        raise RuntimeError(f"building {source} for {target or arch()}:\n{result.stdout}{result.stderr}")
    return out


def cannot_build_for(target):
    """Why nothing can be built for `target` here (the compiler's first complaint), or None."""
    try:
        with tempfile.TemporaryDirectory(prefix="corvel-probe-") as tmp:
            probe = pathlib.Path(tmp) / "probe.cpp"
            probe.write_text("#include <cstdio>\nint main() { std::puts(\"\"); }\n")
            static_program(probe, pathlib.Path(tmp) / "probe", target=target)
    except (RuntimeError, FileNotFoundError) as e:
        lines = [line for line in str(e).splitlines()[1:] if line.strip()] or [str(e)]
        return lines[0]
    return None


def corvel_build(out, *options, env=None):
    """corvel configured in the build directory `out` with the given cmake options, the
    tests off, and built; a failure or a compiler warning raises. (The program, what
    configuring printed.)"""
    said = ""
    for step in (["cmake", "-S", str(SOURCE), "-B", str(out), "-DBUILD_TESTING=OFF", *options],
                 ["cmake", "--build", str(out), "--target", "corvel"]):
        result = run(*step, env=env)
        if result.returncode != 0 or "warning:" in result.stdout + result.stderr:
            raise RuntimeError(" ".join(step) + "\n" + result.stdout + result.stderr)
        said = said or result.stdout
    return out / "corvel", said


def corvel_for(out, target, *options):
    """corvel for `target` (as compiler() names it) configured with the given cmake options
    in the build directory `out`, the tests off, and built as corvel_build() builds."""
    return corvel_build(out, *compiler(target)[1], *options, env=compiler_env(target))


def static_corvel(out, target=None, link_first=None):
    """The static build of corvel for `target` in the build directory `out`, configured as
    a user would: (the program, what its configuration says it links against: "musl" or
    "glibc"). `link_first`, a source file, is compiled and linked in ahead of the C
    library, so that what it defines stands in for the library's own."""
    _, options = compiler(target)
    if link_first:
        out.mkdir(parents=True, exist_ok=True)
        substitute = static_program(link_first, out / "link-first.o", "-c", target=target)
        linker = [f for f in options if f.startswith("-DCMAKE_EXE_LINKER_FLAGS=")]
        options = [f for f in options if f not in linker]
        base = linker[0].split("=", 1)[1] + " " if linker else ""
        options.append(f"-DCMAKE_EXE_LINKER_FLAGS={base}{substitute}")
    binary, said = corvel_build(out, *STATIC_OPTIONS, *options, env=compiler_env(target))
    return binary, re.search(r"corvel: static, against (\w+)", said).group(1)


if __name__ == "__main__":
    # python3 -m harness.build [--for ARCH] [--static] DIR [cmake options]: for the scripts
    # (bench/run, .ci/run) that build the way the tests do, for the Debian architecture ARCH
    # (i386, armhf; the machine's own without it), statically linked with --static; prints
    # the program's path. A compiler warning fails it.
    import sys

    args = sys.argv[1:]
    target = None
    if args[:1] == ["--for"]:
        target, args = args[1], args[2:]
    static = args[:1] == ["--static"]
    if static:
        args = args[1:]
    print(corvel_for(pathlib.Path(args[0]), target, *(STATIC_OPTIONS if static else ()), *args[1:])[0])
