# Each product folder is one library made of every source file in it, so adding a
# file to a folder needs no edit of a shared build file. Its headers are seen only
# by the folder itself and by the libraries that link it: the folder is staged
# under its root-relative path in a directory of its own in the build tree (one
# symbolic link), and that directory is the library's only include path. The
# source root itself is on no product library's include path, so including a
# header of a layer that is not linked below fails to compile.
function(velmarine_folder_library name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  velmarine_stage_headers(${name} ${CMAKE_CURRENT_SOURCE_DIR} _stage)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${_stage})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_stage})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# Stages <folder> as <build>/layers/<name>/<folder relative to the root> and
# returns the staging directory in <out>.
function(velmarine_stage_headers name folder out)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${folder})
  set(_stage ${PROJECT_BINARY_DIR}/layers/${name})
  get_filename_component(_parent ${_stage}/${_rel} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  if(NOT IS_SYMLINK ${_stage}/${_rel})
    file(CREATE_LINK ${folder} ${_stage}/${_rel} SYMBOLIC)
  endif()
  set(${out} ${_stage} PARENT_SCOPE)
endfunction()

# What lives around the product (tests, the lab, tools, benchmarks, fuzz
# harnesses) reaches across folders by root-relative paths and sees the whole tree.
add_library(velmarine_source_root INTERFACE)
target_include_directories(velmarine_source_root INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

# One GoogleTest binary per test folder.
function(velmarine_test_binary name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} velmarine_source_root GTest::gtest GTest::gmock GTest::gtest_main)
  if(UPDATER_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${UPDATER_TEST_COMPILE_OPTIONS})
  endif()
  target_compile_definitions(${name} PRIVATE
    UPDATER_BIN="$<TARGET_FILE:Updater>"
    TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # NO_PRETTY_VALUES: a parameterised test is named by its parameter's name alone,
  # never by a dump of the parameter's bytes, which holds addresses, differs from
  # build to build and breaks the test timings ctest keeps to start the slowest first.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()
