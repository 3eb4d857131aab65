# Clang builds check the lock rules (the annotations of common/palvora/common/ThreadSafety.h) with
# -Wthread-safety as errors. At configure time the check proves itself on
# tests/lockrules/probe.cpp: the probe compiles cleanly, and each of its breaches fails.
list(APPEND PALVORA_WARNINGS -Wthread-safety -Werror=thread-safety)

set(_palvora_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/lockrules/probe.cpp)
set(_palvora_probe_flags -Wthread-safety -Werror=thread-safety)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
try_compile(_palvora_probe_clean SOURCES ${_palvora_probe}
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_SOURCE_DIR}/common"
  COMPILE_DEFINITIONS ${_palvora_probe_flags}
  CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
  OUTPUT_VARIABLE _palvora_probe_output)
if(NOT _palvora_probe_clean)
  message(FATAL_ERROR "the lock rules probe does not compile cleanly:\n${_palvora_probe_output}")
endif()
foreach(breach RANGE 1 6)
  try_compile(_palvora_probe_breach SOURCES ${_palvora_probe}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_SOURCE_DIR}/common"
    COMPILE_DEFINITIONS ${_palvora_probe_flags} -DPALVORA_BREACH=${breach}
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE _palvora_probe_output)
  if(_palvora_probe_breach)
    message(FATAL_ERROR "breach ${breach} of tests/lockrules/probe.cpp compiles: the lock rules "
                        "are not checked")
  endif()
  if(NOT _palvora_probe_output MATCHES "-Wthread-safety")
    message(FATAL_ERROR "breach ${breach} of tests/lockrules/probe.cpp fails for another reason "
                        "than the lock rules:\n${_palvora_probe_output}")
  endif()
endforeach()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
message(STATUS "Lock rules: checked by clang (-Wthread-safety)")
