# Installation: the headers, the host library and the C++ interface with their CMake package
# (skiff::host, skiff::skiff) and pkg-config file, and the skiff program with its man page and completions when cli/ builds
# one. The library file itself is
# installed by frame/ into SKIFF_LIBRARY_INSTALL_DIR. Included once every folder has made
# its targets.
include(CMakePackageConfigHelpers)

# The host's test controls are for this tree's tests only.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/skiff DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  PATTERN testing.h EXCLUDE)

set_target_properties(skiffhost PROPERTIES EXPORT_NAME host)
install(TARGETS skiffhost skiffcpp EXPORT skiffTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The transfer engine, the package's component "engine" (skiff::engine).
install(TARGETS skiffengine EXPORT skiffTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT engine)

if(TARGET skiff)
  install(TARGETS skiff RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cli/skiff.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completions/skiff.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME skiff)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completions/_skiff
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/skiff)
install(EXPORT skiffTargets NAMESPACE skiff:: DESTINATION ${package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/skiffConfig.cmake.in
  ${PROJECT_BINARY_DIR}/skiffConfig.cmake
  INSTALL_DESTINATION ${package_dir}
  PATH_VARS SKIFF_LIBRARY_INSTALL_DIR)
# Versions only grow the vector table, so a client built for 50 or 51 still finds 52.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/skiffConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY AnyNewerVersion)
install(FILES ${PROJECT_BINARY_DIR}/skiffConfig.cmake ${PROJECT_BINARY_DIR}/skiffConfigVersion.cmake
  DESTINATION ${package_dir})

# The .pc file finds its prefix from where it lies, so an installed tree may move.
file(RELATIVE_PATH SKIFF_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SKIFF_PC_PREFIX "${SKIFF_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/skiff.pc.in ${PROJECT_BINARY_DIR}/skiff.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/skiff.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
