# A Result that is dropped fails the build. dropped_result.cpp is compiled
# with the flags every target gets (-Werror among them): once as it is, where
# it consumes its Results in every allowed way and must compile, and once per
# way of dropping one, where the compiler must refuse it for exactly that.
get_property(_qova_flags DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
set(_qova_source ${CMAKE_CURRENT_LIST_DIR}/dropped_result.cpp)
set(_qova_compile ${CMAKE_CXX_COMPILER} ${CMAKE_CXX23_STANDARD_COMPILE_OPTION} ${_qova_flags} -fsyntax-only
  -I${CMAKE_SOURCE_DIR} ${_qova_source})

add_test(NAME Result.ConsumedCompiles COMMAND ${_qova_compile})
foreach(_way VOID VALUE ERROR MEMBER CALLABLE IN_LAMBDA)
  string(TOLOWER ${_way} _name)
  add_test(NAME Result.DroppedFailsTheBuild/${_name} COMMAND ${_qova_compile} -DQOVA_DROP_${_way})
  # The refusal itself, as an error: a wrong include path or flag fails
  # differently and does not pass.
  set_tests_properties(Result.DroppedFailsTheBuild/${_name} PROPERTIES
    PASS_REGULAR_EXPRESSION "error: ignoring returned value of type [^ ]*qova::base::Result<[^\n]*-Werror=unused-result")
endforeach()
