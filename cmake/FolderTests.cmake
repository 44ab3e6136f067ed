# Tests laid out by convention in one folder: every helpers/*.cpp is a helper
# program that the tests start as a process of its own, and every *_test.cpp is
# one GoogleTest program that depends on all the helpers. Tests of what only one
# system has are in posix/*_test.cpp or win32/*_test.cpp, and their helpers in
# helpers/posix/ or helpers/win32/, built there alone.
include(GoogleTest)

# Every test's name in CTest starts with the name of the folder whose tests these
# are (platform/tests: "platform."; router/channel/tests: "channel.";
# router/tests/program: "router."), so that `ctest -R '^platform\.'` selects one
# folder.
#
# folder_tests(HELPER_LIBS <libs...> TEST_LIBS <libs...>)
function(folder_tests)
  cmake_parse_arguments(ARG "" "" "HELPER_LIBS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/tests(/.*)?$" "" folder "${folder}")
  get_filename_component(prefix "${folder}" NAME)
  if(WIN32)
    set(system_folder win32)
  else()
    set(system_folder posix)
  endif()
  file(GLOB helper_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/helpers/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/helpers/${system_folder}/*.cpp)
  set(helpers)
  foreach(src ${helper_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_HELPER_LIBS})
    list(APPEND helpers ${name})
  endforeach()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${system_folder}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_TEST_LIBS} test_support GTest::gtest_main)
    if(helpers)
      add_dependencies(${name} ${helpers})
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${prefix}." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
