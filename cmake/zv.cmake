# zv_library(NAME [DEPS target...])
#   A static library of every .cpp file of the calling folder.
function(zv_library name)
  cmake_parse_arguments(ZV "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A folder that has no code yet still gives a target to link against.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ZV_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ZV_DEPS} Threads::Threads)
endfunction()

# zv_tests(NAME [DEPS target...])
#   One GoogleTest program of every .cpp file in the calling folder's tests/,
#   with the shared test helpers of testing/ (zv_testing).
function(zv_tests name)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ZV "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ZV_DEPS} zv_testing GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# zv_slurm_tests(TEST...)
#   The named tests of the calling folder (tests found by zv_tests included)
#   run against the single-node Slurm that the slurm_node fixture starts,
#   with SLURM_CONF naming its configuration.
function(zv_slurm_tests)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/zv_slurm_tests.cmake)
  set(text "")
  foreach(t ${ARGN})
    string(APPEND text "set_tests_properties([=[${t}]=] PROPERTIES FIXTURES_REQUIRED slurm_node "
      "ENVIRONMENT [=[SLURM_CONF=${ZV_SLURM_DIR}/slurm.conf]=])\n")
  endforeach()
  file(WRITE ${file} "${text}")
  # Read after the discovered tests' own file, so that these exist by then.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# zv_install(DESTINATION dir TARGET...)
#   Installs the targets in dir below the prefix without the build tree's
#   run path, so that an installed program never takes the tree's modules
#   or helpers.
function(zv_install)
  cmake_parse_arguments(ZV "" "DESTINATION" "" ${ARGN})
  install(TARGETS ${ZV_UNPARSED_ARGUMENTS} DESTINATION ${ZV_DESTINATION})
  foreach(t ${ZV_UNPARSED_ARGUMENTS})
    install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZV_DESTINATION}/$<TARGET_FILE_NAME:${t}>\")")
  endforeach()
endfunction()
