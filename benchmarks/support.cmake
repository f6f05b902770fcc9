# The helper programs and code that the benchmarks and the fault tests share: the raw floor, the
# benchmark service and its server process, the load client, process and /proc helpers.
# Included from benchmarks/ and from tests/robustness/; made once whichever comes first.
if(NOT TARGET karvi_benchsupport)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(karvi_benchsupport STATIC ${dir}/rawframe.cpp ${dir}/bulkfloor.cpp ${dir}/pinning.cpp ${dir}/process.cpp
                                        ${dir}/procstats.cpp ${dir}/benchservice.cpp
                                        ${dir}/tap.cpp)
  target_include_directories(karvi_benchsupport PUBLIC ${dir})
  target_link_libraries(karvi_benchsupport PUBLIC karvi Threads::Threads)
  karvi_warnings(karvi_benchsupport)

  add_executable(karvi-bench-server ${dir}/benchserver.cpp)
  target_link_libraries(karvi-bench-server PRIVATE karvi_benchsupport)
  karvi_warnings(karvi-bench-server)

  add_executable(karvi-bench-client ${dir}/loadclient.cpp)
  target_link_libraries(karvi-bench-client PRIVATE karvi_benchsupport)
  karvi_warnings(karvi-bench-client)

  # Where the programs that use them find the two helpers.
  target_compile_definitions(karvi_benchsupport PUBLIC
    KARVI_BENCH_SERVER="$<TARGET_FILE:karvi-bench-server>"
    KARVI_BENCH_CLIENT="$<TARGET_FILE:karvi-bench-client>")
endif()
