# Cross build for 64-bit ARM Linux with Debian's crossbuild-essential-arm64 and the arm64
# development libraries installed through multiarch (scripts/setup arm64):
#
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Test programs run through qemu-aarch64 (Debian's qemu-user), which finds the arm64 loader
# and libraries where multiarch put them. libsecret's arm64 development files come from a
# sysroot that scripts/setup unpacks into build/arm64-sysroot (PALVORA_ARM64_SYSROOT).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-aarch64-run")

# Headers and libraries from the multiarch directories; programs (pkg-config, python3) from
# the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

get_filename_component(_palvora_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(PALVORA_ARM64_SYSROOT "${_palvora_source_dir}/build/arm64-sysroot" CACHE PATH
    "Where scripts/setup arm64 unpacked libsecret's arm64 development files")
# pkg-config reads only arm64 package files: the multiarch ones and the sysroot's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${PALVORA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
