# Installing from a build tree where nothing has been built yet (as after a
# build of some targets only) copies nothing: it fails, names what is missing
# and the build to run, and leaves the prefix as it was.
#
# cmake -DSOURCE_DIR=<project> -DWORK=<fresh folder> -DCXX=<compiler> -P install_before_build.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK CXX)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
set(build ${WORK}/build)
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja
                        -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_TESTING=OFF
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE_RECURSE ${WORK})
if(result EQUAL 0)
  message(FATAL_ERROR "the install of an unbuilt tree succeeded:\n${out}")
endif()
foreach(expected "Nothing was installed" "libprocesscom.a" "brannock" "cmake --build ${build}")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not name \"${expected}\":\n${out}")
  endif()
endforeach()
if(out MATCHES "Installing:|Up-to-date:")
  message(FATAL_ERROR "files were copied before the refusal:\n${out}")
endif()
