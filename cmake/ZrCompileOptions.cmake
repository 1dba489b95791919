# Warning flags and sanitizers shared by every target of the project.
add_library(zr_options INTERFACE)
target_compile_options(zr_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  # Designated initializers leave defaulted members out on purpose.
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports -Wrestrict false positives inside libstdc++'s string code at -O2 and above.
  target_compile_options(zr_options INTERFACE -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the locking rules written with the annotations of Support/ThreadSafety.h.
  target_compile_options(zr_options INTERFACE -Wthread-safety)
endif()
if(ZR_WERROR)
  target_compile_options(zr_options INTERFACE -Werror)
endif()

if(ZR_SANITIZE)
  string(REPLACE "," ";" _zr_sanitizers "${ZR_SANITIZE}")
  foreach(_s IN LISTS _zr_sanitizers)
    target_compile_options(zr_options INTERFACE -fsanitize=${_s})
    target_link_options(zr_options INTERFACE -fsanitize=${_s})
  endforeach()
  target_compile_options(zr_options INTERFACE -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()

if(ZR_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZR_BUILD_FUZZ needs clang (configure with CXX=clang++)")
  endif()
endif()

# zr_fuzz_coverage(): instruments the targets of the calling folder for libFuzzer's coverage
# (only the fuzz targets link the libFuzzer main). The engine and the fuzz targets call it;
# the tests do not: nothing fuzzes them, and it made their code a third slower to build.
function(zr_fuzz_coverage)
  if(ZR_BUILD_FUZZ)
    set_property(DIRECTORY APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# zr_in_units(<target>): the target is built eight sources to a unit (CMake's unity build). The
# sources of a target instantiate the same Asio, JSON, GoogleTest, Qt and standard templates,
# which a unit parses, instantiates and optimises once instead of once per source: the core
# takes about a third of the compiler time, and CI builds everything three times. A source's
# own helpers therefore carry names of their own (a source's log is named after the file).
# Sources with options of their own (see below) are built alone, as before; scripts/lint checks
# every source on its own.
function(zr_in_units target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # GCC takes an included source for a header and then warns of a class whose member's type
  # lives in an unnamed namespace; in a unit that namespace is still the source's own.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# zr_unoptimised_under_sanitizers(<sources...>): Beast's WebSocket and HTTP templates make
# these sources the slowest to build by far; under a sanitizer one takes minutes at -O1 and
# less than half of that unoptimised, and the sanitizer builds compile the suite twice.
# What they check does not change with the optimisation level.
function(zr_unoptimised_under_sanitizers)
  if(ZR_SANITIZE)
    # Not with the precompiled headers, which are built at the target's level.
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O0 SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# zr_qml_cache_precompiled_headers(<target>): Qt compiles each QML file of a module into a C++
# source, and every one of them parses the same QtQml headers, which was most of its build
# time; they are parsed once for the module instead.
function(zr_qml_cache_precompiled_headers target)
  target_precompile_headers(${target} PRIVATE
    <QtQml/qqmlprivate.h> <QtQml/qqmlengine.h> <QtQml/qqmlcomponent.h> <QtQml/qqmlcontext.h>
    <QtQml/qjsengine.h> <QtQml/qjsvalue.h> <QtQml/qjsprimitivevalue.h> <QtCore/qdatetime.h>
    <QtCore/qobject.h> <QtCore/qstring.h> <QtCore/qstringlist.h> <QtCore/qurl.h> <QtCore/qvariant.h>
    <cmath> <limits> <type_traits>)
endfunction()
