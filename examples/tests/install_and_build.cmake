# Installs the project into a fresh prefix and builds the examples against what
# was installed, as a user would: with find_package(processcom), shared and
# static, and with pkg-config (processcom, processcom-static).
#
# cmake -DBUILD_DIR=<project build> -DWORK=<fresh folder> -DEXAMPLES_SOURCE=<examples/>
#       -DCXX=<compiler> [-DCXX_FLAGS=<flags for compiling and linking>]
#       -DPKG_CONFIG=<pkg-config> -P install_and_build.cmake
# Leaves the programs in <WORK>/cmake-shared, cmake-static, pkg-config-shared and
# pkg-config-static, and makes sure that the static ones need no libprocesscom.so.
#
# For the Windows build, -DTOOLCHAIN_FILE=<its toolchain> instead of CXX and
# PKG_CONFIG: the CMake package only (cmake-shared and cmake-static), built with
# the same cross toolchain. The programs show there themselves what they need:
# the shared ones have brannock.exe beside them, the static ones run without.
cmake_minimum_required(VERSION 3.25)
set(required BUILD_DIR WORK EXAMPLES_SOURCE CXX PKG_CONFIG)
if(TOOLCHAIN_FILE)
  set(required BUILD_DIR WORK EXAMPLES_SOURCE)
endif()
foreach(var ${required})
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(kind shared static)
  set(link_static OFF)
  if(kind STREQUAL "static")
    set(link_static ON)
  endif()
  if(TOOLCHAIN_FILE)
    # A cross build looks for packages below its system's root only: the
    # package is named by its folder.
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
                  -Dprocesscom_DIR=${prefix}/lib/cmake/processcom)
  else()
    set(toolchain -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
  endif()
  run(${CMAKE_COMMAND} -S ${EXAMPLES_SOURCE} -B ${WORK}/cmake-${kind} -G Ninja ${toolchain}
      -DPROCESSCOM_EXAMPLES_STATIC=${link_static})
  run(${CMAKE_COMMAND} --build ${WORK}/cmake-${kind})
endforeach()

if(TOOLCHAIN_FILE)
  return()
endif()

# The package's pkg-config files, and no other.
set(ENV{PKG_CONFIG_LIBDIR} "")
file(GLOB_RECURSE pc_files ${prefix}/*.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
foreach(kind shared static)
  set(package processcom)
  if(kind STREQUAL "static")
    set(package processcom-static)
  endif()
  foreach(query cflags libs)
    execute_process(COMMAND ${PKG_CONFIG} --${query} ${package} RESULT_VARIABLE result
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "pkg-config --${query} ${package} failed")
    endif()
    separate_arguments(${query} UNIX_COMMAND "${flags}")
  endforeach()
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir ${package}
                  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(MAKE_DIRECTORY ${WORK}/pkg-config-${kind})
  foreach(example router client)
    run(${CXX} -std=c++17 ${extra} ${cflags} ${EXAMPLES_SOURCE}/${example}.cpp
        -o ${WORK}/pkg-config-${kind}/example_${example} ${libs} -Wl,-rpath,${libdir})
  endforeach()
endforeach()

# What each program loads: the shared library, or nothing of the package.
foreach(way cmake-shared cmake-static pkg-config-shared pkg-config-static)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${WORK}/${way}/example_client
       RESOLVED_DEPENDENCIES_VAR loads DIRECTORIES ${prefix}/lib)
  list(FILTER loads INCLUDE REGEX "libprocesscom")
  if(way MATCHES "shared$" AND NOT loads)
    message(FATAL_ERROR "${way}/example_client does not load libprocesscom.so")
  elseif(way MATCHES "static$" AND loads)
    message(FATAL_ERROR "${way}/example_client loads ${loads}")
  endif()
endforeach()
