# What a distribution installs: the daemon, its options checker, its manual page, its
# systemd unit with the file of options the unit reads, and the user's documentation; and,
# when asked for, OpenRC's script with its own options. debian/ packages this install.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/paths.cmake)

set(CORVEL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed: relative to the install prefix, or absolute")

set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
# The manual page's date is the newest changelog entry's, as the package's timestamps are.
file(STRINGS ${changelog} changelog_dates REGEX "^ -- .*  ")
list(GET changelog_dates 0 changelog_newest)
string(REGEX REPLACE "^ -- .*  " "" changelog_date "${changelog_newest}")
execute_process(COMMAND date -u -d "${changelog_date}" +%Y-%m-%d OUTPUT_VARIABLE CORVEL_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})

# The manual page and the files made from templates into the build directory (the unit
# that the tests check among them) name the files where this configuration installs them.
corvel_installed_paths("${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_SBINDIR}" "${CORVEL_SYSTEMD_UNITDIR}"
                       "${CMAKE_INSTALL_SYSCONFDIR}")
set(CORVEL_UNIT_FILE ${CORVEL_UNIT_DIR}/corvel.service)
# The checker speaks for the daemon as the init systems start it, by its installed path.
target_compile_definitions(check-options PRIVATE "CORVEL_DAEMON=\"${CORVEL_DAEMON_PATH}\"")
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvel.8.in ${PROJECT_BINARY_DIR}/corvel.8 @ONLY)
corvel_made_from_templates(${PROJECT_BINARY_DIR})

# Compressed here, without a timestamp, so that every build of the same source installs
# the same bytes.
add_custom_command(OUTPUT corvel.8.gz
                   COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/corvel.8 > corvel.8.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/corvel.8 VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS corvel.8.gz)

# Where this install puts the files, for its own prefix, and a refusal of a prefix they could
# not name, before anything is installed.
set(corvel_paths_at_install "
    include(\"${CMAKE_CURRENT_LIST_DIR}/paths.cmake\")
    corvel_installed_paths(\"\${CMAKE_INSTALL_PREFIX}\" \"${CMAKE_INSTALL_SBINDIR}\"
                           \"${CORVEL_SYSTEMD_UNITDIR}\" \"${CMAKE_INSTALL_SYSCONFDIR}\")
")
install(CODE "${corvel_paths_at_install}")
install(TARGETS corvel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Beside the scripts that run it, not on PATH: it is for them (and for an administrator
# checking options by hand), not a command of its own.
install(TARGETS check-options RUNTIME DESTINATION lib/corvel)
install(FILES ${PROJECT_BINARY_DIR}/corvel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/other-systems.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit, own-daemon and OpenRC's script name the daemon, the checker, own-daemon and the
# options file by their installed paths, which are known for certain only at install time
# (`cmake --install --prefix` may change the prefix, and the checker then warns, its name
# for the daemon compiled in): each install makes them from their templates again for its
# own prefix, in a directory of its own (installs side by side, into other destinations or
# of another component, make none of the same files), installs them and removes that
# directory. The options go where the unit and the scripts read them; the copy an
# administrator may have edited is kept. Each template and options file sits here, beside
# this file that installs it, since this install is what reads them: the Debian package
# takes them from it, the options file a conffile as debhelper makes everything under /etc
# (debian/ holds no corvel.default, which dh_installinit would install over it).
set(corvel_install_paths "${corvel_paths_at_install}
    string(SHA1 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}:\${CMAKE_INSTALL_COMPONENT}\")
    set(made \"${PROJECT_BINARY_DIR}/installing-\${destination}\")
    corvel_made_from_templates(\"\${made}\")
")
install(CODE "${corvel_install_paths}
    # The checker's name for the daemon was compiled in when the build was configured.
    if(NOT \"\${CORVEL_DAEMON_PATH}\" STREQUAL \"${CORVEL_DAEMON_PATH}\")
        message(WARNING \"check-options names the daemon ${CORVEL_DAEMON_PATH}, as configured, in its messages, but it is installed as \${CORVEL_DAEMON_PATH}: configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} for them to agree\")
    endif()
    corvel_install_options(\"${CMAKE_CURRENT_LIST_DIR}/corvel.default\" \"\${CORVEL_SYSCONFDIR}/default\")
    file(INSTALL DESTINATION \"\${CORVEL_UNIT_DIR}\" TYPE FILE FILES \"\${made}/corvel.service\")
    # It serves the unit's start and both init scripts (Debian's LSB script, OpenRC's): it
    # finds this system's daemon and starts one.
    file(INSTALL DESTINATION \"\${CORVEL_LIBDIR}\" TYPE PROGRAM FILES \"\${made}/own-daemon\")
    file(REMOVE_RECURSE \"\${made}\")
")

# A user's own bound, timed beside the running daemon: run by hand, as root, not by a
# service, so it is no command on PATH. It names no installed path.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/corvel-bound DESTINATION lib/corvel)

# OpenRC's script and its options, for the systems whose init it is (Alpine, Gentoo), only
# when asked for: `cmake --install build --component openrc` puts them in the configuration
# directory's init.d and conf.d, where openrc-run looks (/etc for the prefix /usr). Debian
# runs its LSB script under OpenRC too, and its package leaves them out.
install(CODE "${corvel_install_paths}
    file(INSTALL DESTINATION \"\${CORVEL_SYSCONFDIR}/init.d\" TYPE PROGRAM FILES \"\${made}/openrc/corvel\")
    corvel_install_options(\"${CMAKE_CURRENT_LIST_DIR}/openrc/corvel.confd\" \"\${CORVEL_SYSCONFDIR}/conf.d\")
    file(REMOVE_RECURSE \"\${made}\")
" COMPONENT openrc EXCLUDE_FROM_ALL)
