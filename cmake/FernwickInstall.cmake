# What `cmake --install <build> --prefix <p>` puts under <p>: the library with its SONAME
# links, its header, a pkg-config file, a CMake package, and the tool in bin/ (which
# looks for its Service folder in <p>/Service).
include(CMakePackageConfigHelpers)

set(FERNWICK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Fernwick")

install(TARGETS Fernwick EXPORT FernwickTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/Fernwick/Fernwick.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Fernwick")
install(EXPORT FernwickTargets NAMESPACE Fernwick:: DESTINATION "${FERNWICK_CMAKE_DIR}")

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/FernwickConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/FernwickConfig.cmake" INSTALL_DESTINATION "${FERNWICK_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/FernwickConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/FernwickConfig.cmake" "${PROJECT_BINARY_DIR}/FernwickConfigVersion.cmake"
  DESTINATION "${FERNWICK_CMAKE_DIR}")

# The pkg-config file names the prefix the install goes to, which `--prefix` may choose
# only at install time; so it is written then. The library's own dependencies stand under
# Libs.private: a host links only -lFernwick and needs no development package of them.
set(FERNWICK_PC_PREFIX "@FERNWICK_PC_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/fernwick.pc.in" "${PROJECT_BINARY_DIR}/fernwick.pc.in" @ONLY)
install(CODE "
  set(FERNWICK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/fernwick.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${PROJECT_BINARY_DIR}/fernwick.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
")

install(TARGETS ZorvGetFileInfo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
