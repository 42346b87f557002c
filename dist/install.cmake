# What a distribution installs: the daemon, its manual page, its systemd unit and its
# documentation; and the Debian package made of them.
include(GNUInstallDirs)

set(CORVEL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed: relative to the install prefix, or absolute")

# The project's version is written by hand only in project(); the manual page takes it
# from there, and the changelog's newest entry must agree.
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvel.8.in ${PROJECT_BINARY_DIR}/corvel.8 @ONLY)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^corvel \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "dist/changelog's newest entry is not for ${PROJECT_VERSION}: ${changelog_top}")
endif()

# Compressed here rather than by the packager, without a timestamp, so that every build
# of the same source installs the same bytes.
foreach(doc ${PROJECT_BINARY_DIR}/corvel.8 ${CMAKE_CURRENT_LIST_DIR}/changelog)
    get_filename_component(name ${doc} NAME)
    add_custom_command(OUTPUT ${name}.gz
                       COMMAND gzip -9nc ${doc} > ${name}.gz
                       DEPENDS ${doc} VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS corvel.8.gz changelog.gz)

install(TARGETS corvel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_BINARY_DIR}/corvel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The unit names the daemon by its installed path, known for certain only at install time:
# cpack installs under its own prefix, `cmake --install --prefix` under another. So the
# installed copy is corrected in place.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvel.service DESTINATION ${CORVEL_SYSTEMD_UNITDIR})
# An install directory as the install step sees it: relative ones under the prefix then in use.
function(corvel_installed_path out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
corvel_installed_path(installed_sbin ${CMAKE_INSTALL_SBINDIR})
corvel_installed_path(installed_unit ${CORVEL_SYSTEMD_UNITDIR})
install(CODE "
    set(unit_file \"\$ENV{DESTDIR}${installed_unit}/corvel.service\")
    file(READ \"\${unit_file}\" unit)
    string(REPLACE \"/usr/sbin/corvel\" \"${installed_sbin}/corvel\" unit \"\${unit}\")
    file(WRITE \"\${unit_file}\" \"\${unit}\")
")

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What Debian's own helpers (dh_installsystemd) would add for a service: enable and start
# it on first install, restart it on upgrade, stop it on removal, forget it on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A reproducible package: every timestamp in it is the newest changelog entry's, unless
# whoever runs cpack sets SOURCE_DATE_EPOCH. cpack reads the variable when it runs, so it is
# set there, by the project's cpack configuration.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_dates REGEX "^ -- .*  ")
list(GET changelog_dates 0 changelog_newest)
string(REGEX REPLACE "^ -- .*  " "" changelog_date "${changelog_newest}")
execute_process(COMMAND date -u -d "${changelog_date}" +%s OUTPUT_VARIABLE CORVEL_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in
               ${PROJECT_BINARY_DIR}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-project.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvel)
set(CPACK_PACKAGE_VENDOR "The corvel developers")
set(CPACK_PACKAGE_CONTACT "The corvel developers <corvel-devel@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flush dirty file-system buffers at fixed intervals")
set(CPACK_PACKAGE_DESCRIPTION "corvel is a tiny daemon that asks the kernel, at a fixed interval and for as
long as it runs, to write dirty file-system buffers out to disk, so that data
written reaches the device at the next flush whatever the kernel's own
writeback settings. It is useful with laptop mode or long
vm.dirty_expire_centisecs, on embedded boards with flash storage, and on
machines that may lose power.

On current kernels it calls sync(2) every 30 seconds by default; the
interval is set on the command line. It reads and writes no files and needs
user ID 0 but no capability.")
include(CPack)
