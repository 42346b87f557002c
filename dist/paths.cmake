# What configuring and installing share: where the installed files end up for an install
# prefix, the files made from templates that name them, and the install of a file of
# options. Used when configuring (for the manual page and the build directory's copies)
# and again when installing, since `cmake --install --prefix` may choose another prefix.

# Where the installed files end up for an install prefix, by GNUInstallDirs' rules: a
# relative directory is under the prefix, and the configuration directory of /usr is /etc
# and that of /opt/<name> is /etc/opt/<name>. Sets, in the caller, the names the templates
# use: CORVEL_DAEMON_PATH, CORVEL_LIBDIR (own-daemon's and the options checker's
# directory), CORVEL_CHECK_OPTIONS, CORVEL_UNIT_DIR, CORVEL_SYSCONFDIR and
# CORVEL_DEFAULT_FILE (the options file of the unit and the LSB script). The unit and the
# scripts take these paths as single words, unquoted, so a path with a space or a shell or
# systemd character in it would name another file: such a prefix or directory is refused.
function(corvel_installed_paths prefix sbindir unitdir sysconfdir)
    foreach(dir prefix sbindir unitdir sysconfdir)
        if(NOT "${${dir}}" MATCHES "^[A-Za-z0-9_./+-]*$")
            message(FATAL_ERROR "corvel installs its unit and scripts naming their files by path, unquoted: "
                                "the install's ${dir} \"${${dir}}\" may hold only letters, digits and _ . / + -")
        endif()
    endforeach()
    foreach(dir sbindir unitdir)
        if(IS_ABSOLUTE "${${dir}}")
            set(${dir} "${${dir}}")
        else()
            set(${dir} "${prefix}/${${dir}}")
        endif()
    endforeach()
    if(IS_ABSOLUTE "${sysconfdir}")
    elseif(sysconfdir STREQUAL "etc" AND prefix MATCHES "^/(usr/?)?$")
        set(sysconfdir /etc)
    elseif(sysconfdir STREQUAL "etc" AND prefix MATCHES "^/opt/[^/]+/?$")
        string(REGEX REPLACE "/$" "" sysconfdir "/etc${prefix}")
    else()
        set(sysconfdir "${prefix}/${sysconfdir}")
    endif()
    set(CORVEL_DAEMON_PATH "${sbindir}/corvel" PARENT_SCOPE)
    set(CORVEL_LIBDIR "${prefix}/lib/corvel" PARENT_SCOPE)
    set(CORVEL_CHECK_OPTIONS "${prefix}/lib/corvel/check-options" PARENT_SCOPE)
    set(CORVEL_UNIT_DIR "${unitdir}" PARENT_SCOPE)
    set(CORVEL_SYSCONFDIR "${sysconfdir}" PARENT_SCOPE)
    set(CORVEL_DEFAULT_FILE "${sysconfdir}/default/corvel" PARENT_SCOPE)
endfunction()

# The installed files that name others by their installed paths, made in `dir` from their
# templates with the paths corvel_installed_paths() set: the systemd unit, own-daemon and
# OpenRC's script.
function(corvel_made_from_templates dir)
    set(dist ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    configure_file(${dist}/corvel.service.in ${dir}/corvel.service @ONLY)
    configure_file(${dist}/own-daemon.in ${dir}/own-daemon @ONLY)
    configure_file(${dist}/openrc/corvel.in ${dir}/openrc/corvel @ONLY)
endfunction()

# Installs the options file `source` as `dir`/corvel unless one is already there: that one
# is the administrator's, perhaps edited, and is kept, as the package keeps its conffile.
# The install says so, and still lists it among the installed files (the manifest a removal
# goes by). Only when installing.
function(corvel_install_options source dir)
    if(EXISTS "$ENV{DESTDIR}${dir}/corvel")
        message(STATUS "Keeping: $ENV{DESTDIR}${dir}/corvel (already there, perhaps edited; this version's defaults: ${source})")
        set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dir}/corvel" PARENT_SCOPE)
    else()
        file(INSTALL DESTINATION "${dir}" TYPE FILE RENAME corvel FILES "${source}")
        set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
    endif()
endfunction()
