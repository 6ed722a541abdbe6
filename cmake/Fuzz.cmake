# The fuzz build (preset "fuzz"): every library compiled with libFuzzer's coverage and with the
# address and undefined-behaviour sanitizers, so a fault anywhere below a harness stops it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (configure with --preset fuzz)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only to compilers announcing the whole of C++20 concepts; clang
# 16 implements what std::expected needs but still announces the older level.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
# GCC's libbacktrace (which the crash stacks use) keeps its header among GCC's own; clang gets that
# one header, not GCC's whole folder of compiler headers.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include/backtrace.h
                OUTPUT_VARIABLE GCC_BACKTRACE_HEADER OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${GCC_BACKTRACE_HEADER}")
  message(FATAL_ERROR "backtrace.h of GCC not found")
endif()
configure_file(${GCC_BACKTRACE_HEADER} ${CMAKE_BINARY_DIR}/gcc-include/backtrace.h COPYONLY)
include_directories(SYSTEM ${CMAKE_BINARY_DIR}/gcc-include)

# A harness: fuzz/<name>/harness.cpp, linked with libFuzzer's main and the given libraries.
function(varnix_fuzzer name)
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}/harness.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN} varnix_warnings)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
