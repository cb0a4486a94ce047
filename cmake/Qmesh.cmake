# Adds every directory below ROOT (ROOT included) that holds a CMakeLists.txt,
# stopping the descent at each one found: a package adds its own children.
function(qmesh_add_packages root)
  if(EXISTS ${root}/CMakeLists.txt)
    add_subdirectory(${root})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      qmesh_add_packages(${child})
    endif()
  endforeach()
endfunction()

# Adds the subdirectories of the current package that are packages themselves.
function(qmesh_add_subpackages)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      qmesh_add_packages(${child})
    endif()
  endforeach()
endfunction()

# qmesh_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
# One GoogleTest binary; each test case becomes one CTest test.
include(GoogleTest)
function(qmesh_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # A GoogleTest skip shows as a skip in CTest, not as a pass. An empty
  # LABELS would take the next word as its value, so it comes only when set.
  set(props TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
endfunction()
