# GoogleTest wiring: one executable per area, each test registered with CTest under a label.

find_package(GTest REQUIRED)
include(GoogleTest)

# The skip for a missing prerequisite, which fails where CI runs ("Testing/MissingPrerequisite.hpp"),
# for every test executable.
add_library(tesk_test_prerequisite INTERFACE)
target_include_directories(tesk_test_prerequisite INTERFACE ${PROJECT_SOURCE_DIR}/Support/Tests)

# Listing a sanitized executable's tests takes far longer than gtest_discover_tests' default 5 s on
# a machine whose cores others keep busy, and a list that times out fails the whole ctest run:
# every gtest_discover_tests call passes DISCOVERY_TIMEOUT ${TESK_TEST_LISTING_TIMEOUT}.
set(TESK_TEST_LISTING_TIMEOUT 120)

# tesk_add_gtest(NAME name LABEL unit|integration|ui SOURCES ... LIBS ...)
function(tesk_add_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tesk_options
    tesk_test_prerequisite)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${TESK_TEST_LISTING_TIMEOUT}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
