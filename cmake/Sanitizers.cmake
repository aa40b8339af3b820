# TMD_SANITIZE builds every target with one set of clang sanitizers: the
# plug-in is loaded with dlopen and finds the sanitizer run time only in the
# process that loads it, so that process and the plug-in are built alike.
#   address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
#   fuzzer   libFuzzer's coverage with ASan and UBSan, for the targets in fuzz/
# Every report ends the process: UBSan does not recover, ASan and TSan halt
# on their first error (sanitize/runtime_options.cpp).
set(TMD_SANITIZE "" CACHE STRING "Sanitizers for every target: address, thread, fuzzer or empty")
set_property(CACHE TMD_SANITIZE PROPERTY STRINGS "" address thread fuzzer)

if(TMD_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TMD_SANITIZE needs clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(TMD_SANITIZE STREQUAL "address")
    set(TMD_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
  elseif(TMD_SANITIZE STREQUAL "thread")
    set(TMD_SANITIZER_FLAGS -fsanitize=thread)
  elseif(TMD_SANITIZE STREQUAL "fuzzer")
    # Everything gets the coverage hooks; only the fuzz targets link
    # libFuzzer's main (fuzz/CMakeLists.txt).
    set(TMD_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  else()
    message(FATAL_ERROR "TMD_SANITIZE must be address, thread or fuzzer, not '${TMD_SANITIZE}'")
  endif()
  add_compile_options(${TMD_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${TMD_SANITIZER_FLAGS})

  # Reports name functions and lines, and the thread suppressions match on
  # function names: both need LLVM's symbolizer of the compiler's version.
  string(REGEX MATCH "^[0-9]+" TMD_CLANG_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(TMD_LLVM_SYMBOLIZER
    NAMES llvm-symbolizer-${TMD_CLANG_MAJOR} llvm-symbolizer
    HINTS /usr/lib/llvm-${TMD_CLANG_MAJOR}/bin)
  if(NOT TMD_LLVM_SYMBOLIZER)
    message(FATAL_ERROR "TMD_SANITIZE needs llvm-symbolizer (Debian package llvm-${TMD_CLANG_MAJOR})")
  endif()

  # Linked into every process that hosts the plug-in (cmake/PluginHost.cmake).
  add_subdirectory(${PROJECT_SOURCE_DIR}/sanitize)
endif()
