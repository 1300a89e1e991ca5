# vindo_check_headers(<dir> <target>...): every .hpp under <dir> is compiled alone (included twice
# in one file, so a missing #pragma once shows too), with the include paths and definitions of
# <target>s. Only whether it compiles matters: each is checked for syntax and types without
# generating code (about a tenth cheaper), and without the sanitizer and debug options, which
# change the code made, not what compiles. Built by check_headers, which is not part of the default
# build; scripts/test runs it.
if(NOT TARGET check_headers)
  add_custom_target(check_headers)
endif()

function(vindo_check_headers dir)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.hpp)
  # The shell's test headers take definitions from their own test programs.
  list(FILTER headers EXCLUDE REGEX "/node_modules/|^${PROJECT_SOURCE_DIR}/shell/[^/]+/tests/")
  if(NOT headers)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "check_headers_${dir}" name)
  set(sources)
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
    string(MAKE_C_IDENTIFIER "${rel}" stem)
    set(source ${CMAKE_BINARY_DIR}/check_headers/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${sources})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${ARGN})
  # Without a compiler launcher (no ccache) the list must not end in an empty item, which the
  # build would run as a command.
  set(launcher "${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh" ${CMAKE_CXX_COMPILER_LAUNCHER})
  set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "" CXX_COMPILER_LAUNCHER "${launcher}")
  target_compile_options(${name} PRIVATE ${VINDO_WARNINGS} -Wsubobject-linkage -g0)
  add_dependencies(check_headers ${name})
endfunction()
