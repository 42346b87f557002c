# What a distribution installs: the daemon, its manual page, its systemd unit and its
# documentation; and the Debian package made of them.
include(GNUInstallDirs)

set(CORVEL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed: relative to the install prefix, or absolute")

# Compressed here rather than by the packager, without a timestamp, so that every build
# of the same source installs the same bytes.
foreach(doc corvel.8 changelog)
    add_custom_command(OUTPUT ${doc}.gz
                       COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/${doc} > ${doc}.gz
                       DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${doc} VERBATIM)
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
written is on the device within one interval whatever the kernel's own
writeback settings. It is useful with laptop mode or long
vm.dirty_expire_centisecs, on embedded boards with flash storage, and on
machines that may lose power.

On current kernels it calls sync(2) every 30 seconds by default; the
interval is set on the command line. It reads and writes no files and needs
user ID 0 but no capability.")
include(CPack)
