# Debian packages from a shared build (cpack -G DEB): libpalvora0 (the shared library),
# libpalvora-dev (headers, the .so link, the CMake package, the .pc file) and palvora-emulator.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so the library lands in /usr/lib/<multiarch>.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palvora)
set(CPACK_PACKAGE_VENDOR "Palvora")
set(CPACK_PACKAGE_CONTACT "Palvora SDK developers <sdk@palvora.local>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${PALVORA_DOMAIN}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET palvora-emulator)
  list(APPEND CPACK_COMPONENTS_ALL emulator)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies of the binaries come from dpkg-shlibdeps; libpalvora0 ships a shlibs file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpalvora0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Palvora client library\n The shared library applications use to talk to the Palvora service.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpalvora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libpalvora0 (= ${PROJECT_VERSION}), nlohmann-json3-dev (>= 3.10)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Palvora client library: development files\n Headers, the CMake package (find_package(palvora)) and the pkg-config file.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME palvora-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
  "Local stand-in for the Palvora service\n Speaks the service's HTTP protocol on loopback and keeps its data in SQLite.")

include(CPack)
