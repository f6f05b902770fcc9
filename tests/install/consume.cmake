# consume(PREFIX WORK): builds and runs consumers against the karvi installed under PREFIX:
# CMake consumers asking for C++14 (raised to C++17 by the package), C++17 and C++20 (kept), and
# a plain Makefile that takes its flags from pkg-config. Expects CONSUMER_DIR, MAKEFILE_DIR,
# GENERATOR, CXX and SANITIZE (a sanitized build installs sanitized libraries: the consumer needs
# the same runtime).

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumer_runs what program libdir)
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  run_checked("${what}" ${program})
  unset(ENV{LD_LIBRARY_PATH})
  if(NOT run_output MATCHES "ResourceProperties; dynamic_list=0")
    message(FATAL_ERROR "${what} printed: ${run_output}")
  endif()
endfunction()

function(consume prefix work)
  set(flags "")
  if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
  endif()
  file(GLOB_RECURSE pcfiles ${prefix}/*/karvi.pc)
  list(LENGTH pcfiles count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one karvi.pc under ${prefix}: ${pcfiles}")
  endif()
  get_filename_component(pcdir ${pcfiles} DIRECTORY)
  get_filename_component(libdir ${pcdir} DIRECTORY)
  file(READ ${pcfiles} pc)
  if(pc MATCHES "-std=")
    message(FATAL_ERROR "karvi.pc forces a language standard:\n${pc}")
  endif()

  # standard asked for | least __cplusplus it must get
  foreach(case "14;201703L" "17;201703L" "20;202002L")
    list(GET case 0 standard)
    list(GET case 1 expected)
    set(build ${work}/cmake-cxx${standard})
    run_checked("configuring the C++${standard} consumer"
                ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
                -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
                -DCMAKE_CXX_STANDARD=${standard} -DEXPECTED_STD=${expected}
                "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
    run_checked("building the C++${standard} consumer" ${CMAKE_COMMAND} --build ${build})
    expect_consumer_runs("the C++${standard} consumer" ${build}/consumer ${libdir})
  endforeach()

  # pkg-config's paths come from where the .pc file is, not from where the build meant to go.
  set(ENV{PKG_CONFIG_PATH} ${pcdir})
  run_checked("pkg-config" pkg-config --cflags --libs karvi)
  if(NOT run_output MATCHES "-I([^ ]+) -L([^ ]+) ")
    message(FATAL_ERROR "pkg-config gives no paths: ${run_output}")
  endif()
  get_filename_component(include_dir ${CMAKE_MATCH_1} REALPATH)
  get_filename_component(link_dir ${CMAKE_MATCH_2} REALPATH)
  get_filename_component(real_prefix ${prefix} REALPATH)
  get_filename_component(real_libdir ${libdir} REALPATH)
  if(NOT include_dir STREQUAL "${real_prefix}/include" OR NOT link_dir STREQUAL real_libdir)
    message(FATAL_ERROR "pkg-config points elsewhere than ${prefix}: ${run_output}")
  endif()
  set(build ${work}/make)
  file(MAKE_DIRECTORY ${build})
  run_checked("the Makefile consumer" make -s -C ${build} -f ${MAKEFILE_DIR}/Makefile
              SOURCE=${CONSUMER_DIR}/main.cpp CXX=${CXX} "LDFLAGS=${flags}"
              "CXXFLAGS=${flags}")
  unset(ENV{PKG_CONFIG_PATH})
  expect_consumer_runs("the Makefile consumer" ${build}/consumer ${libdir})
endfunction()
