# Build helpers shared by every library and program.
#
#   sluice_library(NAME runtime DEPS language [EXTERNAL simdjson::simdjson])
#     builds sluice_runtime (alias sluice::runtime) from the folder's *.cpp
#     files other than *_test.cpp, and, when tests are on, runtime_test from
#     its *_test.cpp files.
#   sluice_program(NAME sluice-check SRCS main.cpp DEPS check_core)

set(SLUICE_WARNINGS -Wall -Wextra)

# Every test ends within this many seconds, passing or not: a hang fails the
# test instead of stalling the whole suite.
set(SLUICE_TEST_TIMEOUT 180)

if(SLUICE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

add_compile_definitions(SLUICE_VERSION="${PROJECT_VERSION}")

# Tests that need the source or build tree include "sluice_test_paths.h";
# keeping the paths out of the command line lets ccache share every other
# object between checkouts.
configure_file(${CMAKE_CURRENT_LIST_DIR}/sluice_test_paths.h.in
               ${PROJECT_BINARY_DIR}/sluice_test_paths.h @ONLY)

function(sluice_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;EXTERNAL;EXTRA_SRCS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(target sluice_${ARG_NAME})
  add_library(${target} STATIC ${srcs} ${ARG_EXTRA_SRCS})
  add_library(sluice::${ARG_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${target} PRIVATE ${SLUICE_WARNINGS})
  foreach(dep ${ARG_DEPS})
    target_link_libraries(${target} PUBLIC sluice::${dep})
  endforeach()
  if(ARG_EXTERNAL)
    target_link_libraries(${target} PUBLIC ${ARG_EXTERNAL})
  endif()
  if(SLUICE_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${ARG_NAME}_test ${tests})
      target_compile_options(${ARG_NAME}_test PRIVATE ${SLUICE_WARNINGS})
      target_link_libraries(${ARG_NAME}_test PRIVATE ${target} GTest::gtest GTest::gtest_main
                                                     GTest::gmock)
      gtest_discover_tests(${ARG_NAME}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           PROPERTIES TIMEOUT ${SLUICE_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

function(sluice_program)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_compile_options(${ARG_NAME} PRIVATE ${SLUICE_WARNINGS})
  if(NOT SLUICE_SANITIZE)
    # First on the link line, so that its malloc is the one every library finds.
    target_link_libraries(${ARG_NAME} PRIVATE mimalloc)
  endif()
  foreach(dep ${ARG_DEPS})
    target_link_libraries(${ARG_NAME} PRIVATE sluice::${dep})
  endforeach()
  # Programs land together in bin/ so they can find each other.
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()
