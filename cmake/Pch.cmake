# Precompiled headers. Most of a file's compile time here is the standard
# library, fmt and GoogleTest parsed again for every file; they are compiled
# once, into one header for product code and one for tests, and every C++
# target uses the one that fits what it links. QMESH_PCH=OFF builds without.
option(QMESH_PCH "Compile the common headers once for the whole tree" ON)

set(qmesh_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h>)

function(qmesh_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qmesh_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every package is added.
function(qmesh_use_pch)
  if(NOT QMESH_PCH)
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/pch/empty.cpp)
  file(WRITE ${empty} "")
  list(TRANSFORM qmesh_pch_std PREPEND "$<$<COMPILE_LANGUAGE:CXX>:" OUTPUT_VARIABLE std)
  list(TRANSFORM std APPEND ">")
  add_library(qmesh_pch_product STATIC ${empty})
  target_link_libraries(qmesh_pch_product PRIVATE fmt::fmt)
  target_precompile_headers(qmesh_pch_product PRIVATE ${std})
  add_library(qmesh_pch_test STATIC ${empty})
  target_link_libraries(qmesh_pch_test PRIVATE fmt::fmt GTest::gmock GTest::gtest)
  target_precompile_headers(qmesh_pch_test PRIVATE ${std}
    "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h>>" "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
  qmesh_pch_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$"
       OR t MATCHES "^qmesh_pch_")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    if(NOT sources)
      continue()
    endif()
    # CMake adds -Winvalid-pch: a file the header does not fit (one built
    # without fmt's definitions) would fail the build, so such targets go
    # without.
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs MATCHES "qmesh_|fmt")
      continue()
    endif()
    if(libs MATCHES "GTest::|gtest|gmock")
      target_precompile_headers(${t} REUSE_FROM qmesh_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM qmesh_pch_product)
    endif()
  endforeach()
endfunction()
