# What a distribution installs: the daemon, its options checker, its manual page, its
# systemd unit with the file of options the unit reads, and the user's documentation.
# debian/ packages this install.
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

# The manual page names the files where this configuration installs them.
corvel_installed_paths("${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_SBINDIR}" "${CORVEL_SYSTEMD_UNITDIR}"
                       "${CMAKE_INSTALL_SYSCONFDIR}")
set(CORVEL_UNIT_FILE ${corvel_unit_dir}/corvel.service)
set(CORVEL_DEFAULT_FILE ${corvel_default_dir}/corvel)
set(CORVEL_CHECK_OPTIONS ${corvel_checker})
# The checker speaks for the daemon as the init systems start it, by its installed path.
set(CORVEL_DAEMON_PATH ${corvel_sbin}/corvel)
target_compile_definitions(check-options PRIVATE "CORVEL_DAEMON=\"${CORVEL_DAEMON_PATH}\"")
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvel.8.in ${PROJECT_BINARY_DIR}/corvel.8 @ONLY)

# Compressed here, without a timestamp, so that every build of the same source installs
# the same bytes.
add_custom_command(OUTPUT corvel.8.gz
                   COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/corvel.8 > corvel.8.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/corvel.8 VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS corvel.8.gz)

install(TARGETS corvel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Beside the scripts that run it, not on PATH: it is for them (and for an administrator
# checking options by hand), not a command of its own.
install(TARGETS check-options RUNTIME DESTINATION lib/corvel)
install(FILES ${PROJECT_BINARY_DIR}/corvel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/other-systems.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the daemon and its options file by their installed paths, known for
# certain only at install time (`cmake --install --prefix` may change the prefix): the
# installed copy is corrected in place, and the options file goes where it says. An options
# file that is already there is the administrator's and is kept, as the package keeps its
# conffile; the install says so, and still lists it among the installed files.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvel.service DESTINATION ${CORVEL_SYSTEMD_UNITDIR})
install(CODE "
    include(\"${CMAKE_CURRENT_LIST_DIR}/paths.cmake\")
    corvel_installed_paths(\"\${CMAKE_INSTALL_PREFIX}\" \"${CMAKE_INSTALL_SBINDIR}\"
                           \"${CORVEL_SYSTEMD_UNITDIR}\" \"${CMAKE_INSTALL_SYSCONFDIR}\")
    # The checker's name for the daemon was compiled in when the build was configured.
    if(NOT \"\${corvel_sbin}/corvel\" STREQUAL \"${CORVEL_DAEMON_PATH}\")
        message(WARNING \"check-options names the daemon ${CORVEL_DAEMON_PATH}, as configured, in its messages, but it is installed as \${corvel_sbin}/corvel: configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} for them to agree\")
    endif()
    set(options_file \"\$ENV{DESTDIR}\${corvel_default_dir}/corvel\")
    if(EXISTS \"\${options_file}\")
        message(STATUS \"Keeping: \${options_file} (already there, perhaps edited; this version's defaults: ${PROJECT_SOURCE_DIR}/debian/corvel.default)\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${corvel_default_dir}/corvel\")
    else()
        file(INSTALL DESTINATION \"\${corvel_default_dir}\" TYPE FILE RENAME corvel
             FILES \"${PROJECT_SOURCE_DIR}/debian/corvel.default\")
    endif()
    set(unit_file \"\$ENV{DESTDIR}\${corvel_unit_dir}/corvel.service\")
    file(READ \"\${unit_file}\" unit)
    string(REPLACE \"/usr/sbin/corvel\" \"\${corvel_sbin}/corvel\" unit \"\${unit}\")
    string(REPLACE \"/etc/default/corvel\" \"\${corvel_default_dir}/corvel\" unit \"\${unit}\")
    file(WRITE \"\${unit_file}\" \"\${unit}\")
")

# own-daemon serves the unit's start and both init scripts (Debian's LSB script, OpenRC's):
# it finds this system's daemon and starts one. The unit names it, and the checker, by
# their installed paths.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/own-daemon DESTINATION lib/corvel)
# A user's own bound, timed beside the running daemon: run by hand, as root, not by a
# service, so it is no command on PATH.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/corvel-bound DESTINATION lib/corvel)
install(CODE "
    set(unit_file \"\$ENV{DESTDIR}\${corvel_unit_dir}/corvel.service\")
    file(READ \"\${unit_file}\" unit)
    string(REPLACE \"/usr/lib/corvel/\" \"\${CMAKE_INSTALL_PREFIX}/lib/corvel/\" unit \"\${unit}\")
    file(WRITE \"\${unit_file}\" \"\${unit}\")
    set(own_daemon \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/corvel/own-daemon\")
    file(READ \"\${own_daemon}\" text)
    string(REPLACE \"DAEMON=/usr/sbin/corvel\" \"DAEMON=\${corvel_sbin}/corvel\" text \"\${text}\")
    file(WRITE \"\${own_daemon}\" \"\${text}\")
")
