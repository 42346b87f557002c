# A statically linked corvel for small and embedded systems: against musl when musl's
# settings file for gcc is installed (Debian's musl-tools), else against glibc.
# That file is per target: Debian's musl-tools has one for the machine's own
# architecture, so a build for another (-m32, a cross compiler) must not pick it up. The
# target is the compiler's library architecture, with musl for gnu (x86_64-linux-gnu ->
# x86_64-linux-musl); where that is not known, the target is taken for foreign.
set(musl_dirs "")
if(CMAKE_LIBRARY_ARCHITECTURE)
    string(REGEX REPLACE "-gnu[a-z]*$" "-musl" musl_arch "${CMAKE_LIBRARY_ARCHITECTURE}")
    set(musl_dirs /usr/lib/${musl_arch})
    if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "${CMAKE_SYSTEM_PROCESSOR}-linux-gnu")
        list(APPEND musl_dirs /usr/lib/musl/lib /usr/local/musl/lib)
    endif()
endif()
find_file(corvel_musl_settings musl-gcc.specs PATHS ${musl_dirs} NO_DEFAULT_PATH NO_CACHE)

# The options checker goes with the daemon, linked the same way, so that it runs wherever
# the daemon does.
foreach(program ${corvel_programs})
    # Nothing is loaded at run time, so there is nothing to relocate: no PIE. Unused code
    # of the program's own is dropped; the identification string is marked to be kept.
    set_target_properties(${program} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${program} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${program} PRIVATE -static -Wl,--gc-sections)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # CMake links a non-PIE program with -no-pie, which clang calls unused beside -static.
        target_link_options(${program} PRIVATE -Wno-unused-command-line-argument)
    endif()
endforeach()

if(corvel_musl_settings AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(STATUS "corvel: static, against musl (${corvel_musl_settings})")
    # The settings file points the compiler at musl's headers alone. The program uses only
    # the C library, but through libstdc++'s thin wrappers (<cstdio> and the like), so
    # their directories go back on the path.
    set(cxx_wrapper_dirs ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    list(FILTER cxx_wrapper_dirs INCLUDE REGEX "/c\\+\\+/")
    list(TRANSFORM cxx_wrapper_dirs PREPEND "-isystem")
    foreach(program ${corvel_programs})
        target_compile_options(${program} PRIVATE -specs=${corvel_musl_settings} ${cxx_wrapper_dirs}
            # libstdc++'s configuration header asks which glibc this is; musl is none.
            "-D__GLIBC_PREREQ(major,minor)=0")
        # musl write-protects nothing after start-up in a static program, so RELRO would
        # only cost a page of its own (the data segment would straddle a page boundary).
        target_link_options(${program} PRIVATE -specs=${corvel_musl_settings} -Wl,-z,norelro)
    endforeach()
else()
    message(STATUS "corvel: static, against glibc (no settings file of musl's for gcc found)")
endif()
