# Where the installed files end up for an install prefix, by GNUInstallDirs' rules: a
# relative directory is under the prefix, and the configuration directory of /usr is /etc
# and that of /opt/<name> is /etc/opt/<name>. Used when configuring (for the manual page)
# and again when installing, since `cmake --install --prefix` may choose another prefix.
# Sets corvel_sbin, corvel_unit_dir, corvel_default_dir and corvel_checker (the options
# checker's path) in the caller.
function(corvel_installed_paths prefix sbindir unitdir sysconfdir)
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
    set(corvel_sbin "${sbindir}" PARENT_SCOPE)
    set(corvel_unit_dir "${unitdir}" PARENT_SCOPE)
    set(corvel_default_dir "${sysconfdir}/default" PARENT_SCOPE)
    set(corvel_checker "${prefix}/lib/corvel/check-options" PARENT_SCOPE)
endfunction()
