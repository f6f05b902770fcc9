# The tree as another project's subproject: only its libraries are configured and built.
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)
file(REMOVE_RECURSE ${WORK_DIR} ${WORK_DIR}-fetched)
run_checked("configuring a project that adds karvi as a subproject"
            ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${WORK_DIR} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DKARVI_SOURCE_DIR=${SOURCE_DIR})
run_checked("building it" ${CMAKE_COMMAND} --build ${WORK_DIR} -j 2)
# FetchContent adds the tree the same way; configuring shows what it brings.
run_checked("configuring a project that fetches karvi with FetchContent"
            ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${WORK_DIR}-fetched
            -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DKARVI_SOURCE_DIR=${SOURCE_DIR}
            -DUSE_FETCHCONTENT=ON)
expect_consumer_runs("the subproject's consumer" ${WORK_DIR}/consumer ${WORK_DIR})
