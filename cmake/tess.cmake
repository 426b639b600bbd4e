# tess_unit_test(name SOURCES... LIBS...): one gtest binary, registered with ctest.
function(tess_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TESS_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tess_test_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)
endfunction()

# Precompiled headers: the library headers nearly every file parses (nlohmann json, the
# standard containers; gtest for the tests) are compiled once per build and reused by every
# target, so a clean build parses them twice instead of once a file. Boost.Beast/Asio is
# left out: one file includes it. TESS_PCH=OFF builds without (to check includes are complete).
option(TESS_PCH "Reuse one precompiled header across the targets" ON)
set(TESS_PCH_HEADERS <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread> <vector>)

function(_tess_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tess_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every target below the top folder that compiles C++ (libraries and programs).
function(_tess_compiled_targets out)
  _tess_targets_below(${PROJECT_SOURCE_DIR} all)
  set(compiled)
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND compiled ${t})
    endif()
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()

# Called once, after every folder is added: each C++ target takes the shared header.
function(tess_apply_pch)
  if(NOT TESS_PCH)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/tess_pch.cpp "// precompiled header host\n")
  add_library(tess_pch OBJECT ${CMAKE_BINARY_DIR}/tess_pch.cpp)
  target_link_libraries(tess_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(tess_pch PRIVATE ${TESS_PCH_HEADERS})
  if(TESS_TESTS)
    add_library(tess_pch_test OBJECT ${CMAKE_BINARY_DIR}/tess_pch.cpp)
    target_link_libraries(tess_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(tess_pch_test PRIVATE ${TESS_PCH_HEADERS} <gtest/gtest.h>)
  endif()
  _tess_compiled_targets(targets)
  foreach(t ${targets})
    if(t MATCHES "^tess_pch")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    # GTK's flags (-pthread among them) differ from the shared header's: clang refuses it there.
    if(links MATCHES "PkgConfig::WEBKITGTK")
      continue()
    endif()
    if(TESS_TESTS AND links MATCHES "tess_test_main|GTest::")
      target_precompile_headers(${t} REUSE_FROM tess_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM tess_pch)
    endif()
  endforeach()
endfunction()

# Unity builds (CMAKE_UNITY_BUILD, on in the presets): a target's files are compiled in batches,
# so the templates they share (json, gtest, asio) are parsed and optimised once a batch
# instead of once a file. The files below keep file-local names that clash with a
# neighbour's, or use a name a system header defines as a macro (AF_MAX); they compile alone.
set(TESS_UNITY_ALONE
  backends/sennheiser_g3/g3_client.cpp backends/shure/shure_scan.cpp console/scene_feeds.cpp
  host/file_dialog.cpp host/firewall.cpp host/problem_report.cpp monitor/monitor_routes.cpp
  show/key_moves_test.cpp show/scene_key_moves_test.cpp sim/shure/shure_unit.cpp
  tests/access/borrowed_trust_test.cpp)

function(tess_apply_unity)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  _tess_compiled_targets(targets)
  foreach(t ${targets})
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      if(rel IN_LIST TESS_UNITY_ALONE)
        set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# The compiled targets split into the test programs (with what only they link) and the rest.
function(_tess_split_targets tests_out others_out)
  _tess_compiled_targets(targets)
  set(tests)
  set(others)
  foreach(t ${targets})
    get_target_property(links ${t} LINK_LIBRARIES)
    if(t STREQUAL "tess_pch_test" OR links MATCHES "tess_test_main|tess_test_support|GTest::")
      list(APPEND tests ${t})
    else()
      list(APPEND others ${t})
    endif()
  endforeach()
  set(${tests_out} ${tests} PARENT_SCOPE)
  set(${others_out} ${others} PARENT_SCOPE)
endfunction()

# TESS_FUZZ: coverage for the code the fuzz targets run (every target but the tests, which
# then build and run as fast as in a plain sanitizer build); only the fuzz targets link the
# fuzzer main. The shared header of the non-test targets takes the same flag, as it must.
function(tess_apply_fuzz_coverage)
  if(NOT TESS_FUZZ)
    return()
  endif()
  _tess_split_targets(tests others)
  foreach(t ${others})
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endfunction()

# Optimised builds compile the test programs at -Og: the code under test comes from the
# libraries at full optimisation, and -O2 on gtest's expanded bodies took twice as long to
# compile for nothing the tests measure. The test header takes the same flag, or it would not fit.
function(tess_apply_test_opt)
  _tess_split_targets(tests others)
  foreach(t ${tests})
    target_compile_options(${t} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>)
  endforeach()
endfunction()
