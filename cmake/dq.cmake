# Build helpers shared by every folder: one static library per source folder
# (all .cpp files in it), and one test binary per *_test.cpp file.

# dq_module(NAME [libs...]): a static library of the folder's .cpp files.
function(dq_module name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# dq_tests([libs...]): every *_test.cpp of the folder becomes a GoogleTest binary
# registered with ctest under its folder's path.
function(dq_tests)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(target ${prefix}_${n})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE DQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${rel}/${n} COMMAND ${target})
    set_tests_properties(${rel}/${n} PROPERTIES TIMEOUT 900)
  endforeach()
endfunction()

# dq_version_files(TARGET IN OUT [IN OUT...]): a target that writes each OUT
# from IN with @DQ_VERSION@ replaced by the version. It runs on every build, so
# the commit named in a development version follows the checkout, and touches
# an OUT only when its text changes.
function(dq_version_files target)
  set(outs)
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest in out)
    list(APPEND outs ${out})
  endwhile()
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DFILES=${files} -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
    BYPRODUCTS ${outs}
    VERBATIM)
endfunction()
