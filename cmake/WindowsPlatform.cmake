# The Windows platform layer (included by the top-level CMakeLists.txt when WIN32): the
# system's own services only, no libcurl, OpenSSL or libsecret.
#   HTTP         WinHTTP                 src/platform/win/WinHttpTransport.cpp
#   credentials  Credential Manager      src/platform/win/WinCredentialStore.cpp
#   digest       BCrypt (MD5)            src/platform/win/WinDigest.cpp
#   files        %LOCALAPPDATA%, %APPDATA%, the wide-character file API
#                                        src/platform/win/WinFiles.cpp, WinDefaults.cpp

# nlohmann/json is header-only: a native build's package serves, but its include directory
# (/usr/include when cross-compiling on Debian) must not reach the cross compiler, which would
# then read the build machine's C library headers. Only its own directory is exposed.
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(PALVORA_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp
    PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(_palvora_json_root ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${_palvora_json_root})
  file(CREATE_LINK ${PALVORA_NLOHMANN_JSON_INCLUDE}/nlohmann ${_palvora_json_root}/nlohmann
       SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_palvora_json_root})
endif()

set(PALVORA_PLATFORM_SOURCES
  src/platform/win/WinCRuntime.cpp
  src/platform/win/WinCredentialStore.cpp
  src/platform/win/WinDefaults.cpp
  src/platform/win/WinDigest.cpp
  src/platform/win/WinFiles.cpp
  src/platform/win/WinHttpTransport.cpp
  src/platform/win/WinText.cpp)
# winhttp: HTTP; advapi32: the Credential Manager and access lists; bcrypt: MD5; shell32 and
# ole32: the known folders.
set(PALVORA_PLATFORM_LIBRARIES winhttp advapi32 bcrypt shell32 ole32)
# The wide-character API throughout, and Windows 7's declarations at least.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
