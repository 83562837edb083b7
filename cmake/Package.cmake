# dovrel_package(<name> [DEPS targets...] [TEST_DEPS targets...] [NO_PCH]
#                [EMBED <folder> EMBED_AS <namespace>::<function>])
#
# A package under base/, research/ or selfhost/ needs a README.md in its folder (its design notes).
# Builds the folder's *.cc files (not *_test.cc, *_fuzz.cc, *_main.cc, main.cc) into a static library <name>,
# and its *_test.cc files into one GoogleTest binary <name>_test registered with CTest. Tests see
# DOVREL_BIN_DIR (where the programs are) and DOVREL_SOURCE_DIR as compile definitions. The
# library uses the shared precompiled header (cmake/pch.h) unless NO_PCH; the tests always use
# the test one (cmake/test_pch.h) and are compiled with DOVREL_TEST_OPT.
# EMBED builds every file below <folder> (relative to the source root) into the library, answered by
# `std::span<const base::EmbeddedFile> <namespace>::<function>()` (base/embed.h, cmake/Embed.cmake).
function(dovrel_package name)
  cmake_parse_arguments(P "NO_PCH" "EMBED;EMBED_AS" "DEPS;TEST_DEPS" ${ARGN})
  # A package's design notes live beside its code, where a change to the code meets them.
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(base|research|selfhost)(/|$)" AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
    message(FATAL_ERROR "dovrel_package(${name}): ${rel}/README.md is missing: say what the package is for")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(P_EMBED)
    if(NOT P_EMBED_AS MATCHES "^(.+)::([A-Za-z_][A-Za-z0-9_]*)$")
      message(FATAL_ERROR "dovrel_package(${name}): EMBED_AS must be <namespace>::<function>")
    endif()
    set(embed_ns ${CMAKE_MATCH_1})
    set(embed_fn ${CMAKE_MATCH_2})
    set(embed_dir ${CMAKE_SOURCE_DIR}/${P_EMBED})
    # CONFIGURE_DEPENDS: a file added or removed below the folder reconfigures, so the list is current.
    file(GLOB_RECURSE embed_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${embed_dir}/*)
    set(embed_out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embed.cc)
    add_custom_command(OUTPUT ${embed_out}
      COMMAND ${CMAKE_COMMAND} -DDIR=${embed_dir} -DOUT=${embed_out} -DNAMESPACE=${embed_ns}
              -DFUNCTION=${embed_fn} -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
      DEPENDS ${embed_files} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
      COMMENT "Embedding ${P_EMBED}" VERBATIM)
    list(APPEND srcs ${embed_out})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${P_DEPS})
  if(srcs AND NOT P_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM dovrel_pch)
  endif()
  if(srcs)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${DOVREL_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      DOVREL_BIN_DIR="${DOVREL_BIN_DIR}" DOVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${name}_test PRIVATE ${DOVREL_TEST_FLAGS})
    target_precompile_headers(${name}_test REUSE_FROM dovrel_test_pch)
    # Test files share GoogleTest's and the package's headers; compiling them in batches parses
    # those once per batch instead of once per file.
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ${DOVREL_UNITY} UNITY_BUILD_BATCH_SIZE 8)
    # Sanitized builds run several times slower: a test gets three times as long there.
    set(timeout 300)
    if(DOVREL_SANITIZE OR DOVREL_TSAN)
      set(timeout 900)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()

# dovrel_fuzz(<name> SOURCE <file> DEPS targets...): a libFuzzer target, built only with DOVREL_FUZZ.
function(dovrel_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  if(DOVREL_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    # `dovrel_fuzzers` builds the fuzz targets alone (for the short run in `make test`).
    if(NOT TARGET dovrel_fuzzers)
      add_custom_target(dovrel_fuzzers)
    endif()
    add_dependencies(dovrel_fuzzers ${name})
  endif()
endfunction()

# dovrel_program(<name> [SOURCE file] DEPS targets...): a program in build/bin, from main.cc by default.
function(dovrel_program name)
  cmake_parse_arguments(G "" "SOURCE" "DEPS" ${ARGN})
  if(NOT G_SOURCE)
    set(G_SOURCE main.cc)
  endif()
  add_executable(${name} ${G_SOURCE})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${G_DEPS})
endfunction()
