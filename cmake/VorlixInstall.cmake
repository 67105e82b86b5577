# What `cmake --install` lays out: the programs, the desktop entry, the application icon for
# the hicolor theme, the manual pages and the package's documents. Included at the end of the
# top-level list, after every program's folder, so `if(TARGET ...)` sees them all.

include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VORLIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VORLIX_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# Sizes of the PNG icons; the scalable SVG covers the rest.
set(VORLIX_ICON_SIZES 16 22 24 32 48 64 128 256)

install(TARGETS vorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A listed AI server's system service is eased by a root helper that the template unit runs;
# the polkit rule lets the local, active user start that unit's instances and nothing else.
install(TARGETS vorlix-ease-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vorlix)
install(FILES ${VORLIX_PACKAGING_DIR}/60-vorlix.rules
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/rules.d)
# The unit names the helper where it is installed, and lies in the system manager's own folder
# for package units under the prefix (not the multiarch library folder). Both are taken at
# install time, so `cmake --install --prefix` moves the unit and its ExecStart together.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${VORLIX_PACKAGING_DIR}/vorlix-ease@.service)
install(CODE "
    set(vorlix_libexec \"${CMAKE_INSTALL_LIBEXECDIR}\")
    if(NOT IS_ABSOLUTE \"\${vorlix_libexec}\")
        set(vorlix_libexec \"\${CMAKE_INSTALL_PREFIX}/\${vorlix_libexec}\")
    endif()
    file(READ \"${VORLIX_PACKAGING_DIR}/vorlix-ease@.service\" vorlix_unit)
    string(REPLACE \"/usr/libexec/vorlix/vorlix-ease-helper\"
        \"\${vorlix_libexec}/vorlix/vorlix-ease-helper\" vorlix_unit \"\${vorlix_unit}\")
    file(WRITE \"${VORLIX_PACKAGING_OUT}/unit/vorlix-ease@.service\" \"\${vorlix_unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        FILES \"${VORLIX_PACKAGING_OUT}/unit/vorlix-ease@.service\")
")
if(TARGET vorlix-bar)
    install(TARGETS vorlix-bar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The checker's manual page, written from its own help so it lists what the program does.
add_custom_command(
    OUTPUT ${VORLIX_PACKAGING_OUT}/vorlix.1.gz
    COMMAND Python3::Interpreter ${VORLIX_PACKAGING_DIR}/man/vorlix-man.py
        $<TARGET_FILE:vorlix> ${PROJECT_VERSION} ${VORLIX_PACKAGING_OUT}/vorlix.1
    COMMAND gzip -9nf ${VORLIX_PACKAGING_OUT}/vorlix.1
    DEPENDS vorlix ${VORLIX_PACKAGING_DIR}/man/vorlix-man.py
    COMMENT "Writing the vorlix(1) manual page from vorlix --help"
    VERBATIM)
set(vorlix_documents ${VORLIX_PACKAGING_OUT}/vorlix.1.gz)
install(FILES ${VORLIX_PACKAGING_OUT}/vorlix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright notice and changelog. The contact and the address come from the
# application's information list, so the package names the same site as the app.
if(NOT DEFINED VORLIX_SUPPORT_ADDRESS)
    set(VORLIX_SUPPORT_ADDRESS "support@vorlix.app")
endif()
if(NOT DEFINED VORLIX_UPDATE_SITE_DOMAIN)
    set(VORLIX_UPDATE_SITE_DOMAIN "vorlix.app")
endif()
set(VORLIX_PACKAGE_CONTACT "Vorlix <${VORLIX_SUPPORT_ADDRESS}>")
set(VORLIX_PACKAGE_HOMEPAGE "https://${VORLIX_UPDATE_SITE_DOMAIN}")
# Honours SOURCE_DATE_EPOCH, so a rebuild of the same source gives the same changelog.
string(TIMESTAMP VORLIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${VORLIX_PACKAGING_DIR}/copyright.in ${VORLIX_PACKAGING_OUT}/copyright @ONLY)
configure_file(${VORLIX_PACKAGING_DIR}/changelog.in ${VORLIX_PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
    OUTPUT ${VORLIX_PACKAGING_OUT}/changelog.gz
    COMMAND gzip -9nkf ${VORLIX_PACKAGING_OUT}/changelog
    DEPENDS ${VORLIX_PACKAGING_OUT}/changelog
    VERBATIM)
list(APPEND vorlix_documents ${VORLIX_PACKAGING_OUT}/changelog.gz)
# Under the package's name, which is lower case where the project's is not.
install(FILES ${VORLIX_PACKAGING_OUT}/copyright ${VORLIX_PACKAGING_OUT}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlix)

if(TARGET vorlix-menubar)
    install(TARGETS vorlix-menubar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

    # The menu entry starts the installed program by the same Exec line the Open at Login
    # entry writes for it (its absolute path), so the two agree and a desktop that copies the
    # menu entry into autostart gets an entry the app reads as its own. That line carries the
    # path as it stands only when it needs no quoting.
    set(VORLIX_DESKTOP_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/vorlix-menubar)
    if(NOT VORLIX_DESKTOP_EXEC MATCHES "^[A-Za-z0-9/._+-]+$")
        message(FATAL_ERROR "The install prefix must be a plain path for the desktop entry's "
            "Exec line: ${VORLIX_DESKTOP_EXEC}")
    endif()
    configure_file(${VORLIX_PACKAGING_DIR}/vorlix-menubar.desktop.in
        ${VORLIX_PACKAGING_OUT}/vorlix-menubar.desktop @ONLY)
    install(FILES ${VORLIX_PACKAGING_OUT}/vorlix-menubar.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

    # The application icon, drawn by the app's own drawing code at build time.
    add_executable(vorlix-icons ${VORLIX_PACKAGING_DIR}/icons/VorlixIcons.cpp
        ${VORLIX_PACKAGING_DIR}/icons/SvgRecorder.cpp)
    target_link_libraries(vorlix-icons PRIVATE vorlix_menubar)
    set(icon_root ${VORLIX_PACKAGING_OUT}/icons/hicolor)
    set(icon_files ${icon_root}/scalable/apps/vorlix-menubar.svg)
    foreach(size IN LISTS VORLIX_ICON_SIZES)
        list(APPEND icon_files ${icon_root}/${size}x${size}/apps/vorlix-menubar.png)
    endforeach()
    add_custom_command(
        OUTPUT ${icon_files}
        COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:vorlix-icons> ${icon_root} ${VORLIX_ICON_SIZES}
        DEPENDS vorlix-icons
        COMMENT "Drawing the application icon (SVG and PNG)"
        VERBATIM)
    list(APPEND vorlix_documents ${icon_files})
    install(DIRECTORY ${icon_root}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

    add_custom_command(
        OUTPUT ${VORLIX_PACKAGING_OUT}/vorlix-menubar.1.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${VORLIX_PACKAGING_DIR}/man/vorlix-menubar.1
            ${VORLIX_PACKAGING_OUT}/vorlix-menubar.1
        COMMAND gzip -9nf ${VORLIX_PACKAGING_OUT}/vorlix-menubar.1
        DEPENDS ${VORLIX_PACKAGING_DIR}/man/vorlix-menubar.1
        VERBATIM)
    list(APPEND vorlix_documents ${VORLIX_PACKAGING_OUT}/vorlix-menubar.1.gz)
    install(FILES ${VORLIX_PACKAGING_OUT}/vorlix-menubar.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

add_custom_target(vorlix-install-files ALL DEPENDS ${vorlix_documents})
