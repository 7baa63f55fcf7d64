# One static library per src/ module, named webgate_<module>, with src/ as include root.
# The sources are the module's *.cpp files; a module folder without any yet defines nothing.
function(webgate_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(webgate_${name} STATIC ${sources})
  target_include_directories(webgate_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(webgate_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One executable per test file. A unit test is tests/unit/<module>[_<topic>]_test.cpp and
# links webgate_<module> (and webgate_<module>_testdeps when the module defines it); a
# kernel test lives in tests/kernel and runs as root inside a private network namespace of
# its own (unshare --net), never in the host's.
function(webgate_add_test file label)
  get_filename_component(test_name ${file} NAME_WE)
  string(REGEX MATCH "^[a-z]+" module ${test_name})
  if(NOT TARGET webgate_${module})
    message(STATUS "skipping ${test_name}: module ${module} has no library yet")
    return()
  endif()
  add_executable(${test_name} ${file})
  # GoogleTest macros declare names that named-parameter lambdas would shadow.
  target_compile_options(${test_name} PRIVATE -Wno-shadow)
  target_link_libraries(${test_name} PRIVATE webgate_${module} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(TARGET webgate_${module}_testdeps)
    target_link_libraries(${test_name} PRIVATE webgate_${module}_testdeps)
  endif()
  target_compile_definitions(${test_name} PRIVATE
    WEBGATE_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    WEBGATE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    WEBGATE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(label STREQUAL "kernel")
    # 77, ctest's "skipped", comes only from a run without root; as root in-netns.sh turns
    # any skip into a failure.
    add_test(NAME ${test_name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/kernel/in-netns.sh $<TARGET_FILE:${test_name}>)
    set_tests_properties(${test_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  else()
    add_test(NAME ${test_name} COMMAND ${test_name})
    set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
  endif()
  set_tests_properties(${test_name} PROPERTIES LABELS ${label})
endfunction()
