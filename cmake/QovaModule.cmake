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
  # Suites that send real X input or grab keys on the shared display take
  # the display lock, as the end-to-end tests do, so they never run at once.
  set(_props TIMEOUT 120)
  if(name IN_LIST QOVA_DISPLAY_SUITES)
    list(APPEND _props RESOURCE_LOCK x_display)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# qova_app_module(NAME [DEPS mod...] [LIBS target...]): the module in the
# calling folder of src/ as the static library qova_mod_NAME, built from
# every .cpp in the folder (recursively). It links the platform layers, the
# listed modules (qova_mod_<mod>) and any further targets.
function(qova_app_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qova_mod_${name} STATIC ${_srcs})
  target_include_directories(qova_mod_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qova_mod_${name} PUBLIC
    qova_platform_base qova_platform_rt qova_platform_net qova_platform_os qova_platform_shell)
  foreach(_d ${M_DEPS})
    target_link_libraries(qova_mod_${name} PUBLIC qova_mod_${_d})
  endforeach()
  if(M_LIBS)
    target_link_libraries(qova_mod_${name} PUBLIC ${M_LIBS})
  endif()
  if(QOVA_TEST_BUILD)
    target_compile_definitions(qova_mod_${name} PUBLIC QOVA_TEST_BUILD=1)
  endif()
  set_property(GLOBAL APPEND PROPERTY QOVA_APP_MODULES qova_mod_${name})
endfunction()
