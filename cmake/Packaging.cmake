# Debian packages from a shared build (cpack -G DEB): libpalvora0 (the shared library),
# libpalvora-dev (headers, the .so link, the CMake package, the .pc file) and palvora-emulator.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so the library lands in /usr/lib/<multiarch>.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palvora)
set(CPACK_PACKAGE_VENDOR "Palvora")
# A host lintian accepts as a mail domain (.local is not one); .example is reserved for
# addresses that stand for a real one.
set(CPACK_PACKAGE_CONTACT "Palvora SDK developers <sdk@palvora.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${PALVORA_DOMAIN}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each description is a summary line, then the text; CPack indents the lines after the first.
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET palvora-emulator)
  list(APPEND CPACK_COMPONENTS_ALL emulator)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The three packages come from one source, which their changelog names.
set(CPACK_DEBIAN_PACKAGE_SOURCE palvora)
# Library dependencies of the binaries come from dpkg-shlibdeps; libpalvora0 ships a shlibs file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpalvora0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Palvora client library\nThe shared library applications use to talk to the Palvora service:\ncontent objects and their searches, users and sign-in, photos and push\nnotifications, with requests run in the background.")
# dpkg runs ldconfig through this trigger. (CPack still adds postinst and postrm scripts that
# call ldconfig themselves, which is redundant but harmless: lintian warns about it.)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/debian/runtime/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/debian/runtime/triggers")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpalvora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libpalvora0 (= ${PROJECT_VERSION}), nlohmann-json3-dev (>= 3.10)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Palvora client library: development files\nHeaders, the CMake package (find_package(palvora)) and the pkg-config file\nfor building applications against the Palvora client library.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME palvora-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
  "Local stand-in for the Palvora service\nSpeaks the service's HTTP protocol on loopback and keeps its data in SQLite,\nso that applications can be run and tested without the hosted service; an\ninspector page in the browser shows what it holds.")

# What Debian asks of every package: a copyright file and a changelog in
# /usr/share/doc/PACKAGE (compressed with gzip -9n, so without a time stamp), and a manual page
# for each program. The changelog's date honours SOURCE_DATE_EPOCH.
find_program(PALVORA_GZIP gzip)
string(TIMESTAMP PALVORA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(palvora_debian "${CMAKE_CURRENT_BINARY_DIR}/debian")
file(WRITE "${palvora_debian}/changelog"
  "palvora (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Palvora SDK ${PROJECT_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${PALVORA_PACKAGE_DATE}\n")
# Gzips `file` into `out` (configure time; the inputs are written above or kept in cmake/).
function(palvora_gzip file out)
  execute_process(COMMAND "${PALVORA_GZIP}" -9nc "${file}" OUTPUT_FILE "${out}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
endfunction()
if(PALVORA_GZIP)
  palvora_gzip("${palvora_debian}/changelog" "${palvora_debian}/changelog.gz")
  palvora_gzip("${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/palvora-emulator.1"
    "${palvora_debian}/palvora-emulator.1.gz")
  set(palvora_doc_packages runtime libpalvora0 development libpalvora-dev)
  if(TARGET palvora-emulator)
    list(APPEND palvora_doc_packages emulator palvora-emulator)
    install(FILES "${palvora_debian}/palvora-emulator.1.gz"
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulator)
  endif()
  while(palvora_doc_packages)
    list(POP_FRONT palvora_doc_packages component package)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright" "${palvora_debian}/changelog.gz"
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endwhile()
else()
  message(WARNING "gzip not found: the Debian packages will lack their changelog and manual page")
endif()

include(CPack)
