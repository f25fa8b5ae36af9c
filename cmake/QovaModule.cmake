# qova_test_suite(NAME DIR LIBS...): one GoogleTest executable from every
# *_test.cpp in DIR, registered with CTest one case at a time.
function(qova_test_suite name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
