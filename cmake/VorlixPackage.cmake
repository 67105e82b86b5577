# `make package`: one Debian package "vorlix" with everything VorlixInstall.cmake lays out.
# dpkg-shlibdeps works out the library dependencies from the programs themselves, so the
# package asks for exactly the Qt 6 and other libraries they link.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vorlix)
set(CPACK_PACKAGE_CONTACT ${VORLIX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps the computer usable while local AI model servers run")
# One string; dpkg shows the lines as they stand, so none is longer than 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Vorlix watches the load, memory pressure and swap of the machine while local AI\n"
    "model servers (Ollama, the MLX LM server, LM Studio headless, llama.cpp's\n"
    "llama-server) run on it, and under overload slows and then holds those servers\n"
    "until the machine is calm again.\n"
    "\n"
    "The package holds the tray application vorlix-menubar, which shows the\n"
    "protection status, live load and swap and the servers it finds, and the checker\n"
    "vorlix, which runs as a systemd user service and looks every few seconds.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORLIX_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VORLIX_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin (xcb, offscreen) at run time, so no library link names it and
# --no-install-recommends would leave the app unable to open a window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The background checks are a systemd user timer; without systemd the app still shows the
# status and the checker runs by hand.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# prerm lets go of every user's holds before the checker is removed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The package's own test; here rather than in tests/ because it needs the icon sizes and the
# programs defined above.
if(VORLIX_BUILD_TESTS)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${PROJECT_BINARY_DIR}/tests/package)
endif()
