# A build of the library and the programs alone: configured with
# -DBUILD_TESTING=OFF and without Node-API's headers, it looks for none of the
# tests' tools (GoogleTest, Google Benchmark, Node.js, the test endpoint's npm
# packages), leaves Tamsel out with a warning that says why, and keeps the
# library and both programs.
#
# cmake -DSOURCE_DIR=<project> -DWORK=<fresh folder> -DCXX=<compiler> -P configure_without_tests.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK CXX)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
set(build ${WORK}/build)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja
                        -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_TESTING=OFF
                        "-DCMAKE_IGNORE_PATH=${SOURCE_DIR}/addon/node_modules/node-api-headers/include;/usr/include/node"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  file(REMOVE_RECURSE ${WORK})
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
file(READ ${build}/CMakeCache.txt cache)
file(READ ${build}/build.ninja ninja)
file(REMOVE_RECURSE ${WORK})

string(FIND "${out}" "Tamsel is not built: Node-API's headers (node_api.h)" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no warning that Tamsel is left out:\n${out}")
endif()
foreach(looked_for GTest_DIR benchmark_DIR NODE_EXECUTABLE "NODE:" RELIABILITY_NODE)
  string(FIND "${cache}" "\n${looked_for}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "configure looked for ${looked_for}, which only the tests need")
  endif()
endforeach()
foreach(target "build router/brannock" "build uploader/cindral" "libprocesscom.a" "libprocesscom.so")
  string(FIND "${ninja}" "${target}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the build lacks ${target}")
  endif()
endforeach()
foreach(test_tool "Tamsel.node" "participant" "_test")
  string(FIND "${ninja}" "${test_tool}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the build has ${test_tool}")
  endif()
endforeach()
