# Cross-builds for Windows x86-64 with Debian's mingw-w64 (the POSIX thread model, so that
# std::thread and std::mutex work):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Programs built this way run on Windows, or on the build machine under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PALVORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PALVORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PALVORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PALVORA_MINGW_TRIPLE}-windres)

# Libraries and headers come from the cross sysroot only; programs run at build time are the
# build machine's own. Header-only packages of the build machine (nlohmann/json) are found
# through their CMake package files, which name no library.
set(CMAKE_FIND_ROOT_PATH /usr/${PALVORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes linked in, so the programs need no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Programs cross-built here run under Wine (try_run, and ctest's CROSSCOMPILING_EMULATOR).
find_program(PALVORA_WINE NAMES wine wine64)
if(PALVORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PALVORA_WINE})
endif()
