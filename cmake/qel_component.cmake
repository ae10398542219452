# qel_component(<name> [DEPS <targets>...])
# One static library qel_api_<name> from every .cpp under src/<name>/,
# with include paths starting at src/.
function(qel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(qel_api_${name} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(qel_api_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qel_api_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qel_component_tests(<name> [DEPS <targets>...])
# One GoogleTest executable qel_<name>_tests from tests/cpp/<name>/*_test.cpp.
function(qel_component_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/${name}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(qel_${name}_tests ${sources})
  target_link_libraries(qel_${name}_tests PRIVATE qel_api_${name} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(qel_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()
