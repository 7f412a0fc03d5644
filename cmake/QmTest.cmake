# qm_test(NAME LABEL unit|e2e [TIMEOUT s] [NAMESPACE] [RESOURCE_LOCK lock] SOURCES ... [LIBS ...])
# One GoogleTest executable; every test case becomes a CTest test with the label and time-out.
# RESOURCE_LOCK: no two cases holding the same lock run at once under `ctest -j`.
# Sanitizer reports make the reporting process exit non-zero. NAMESPACE runs each case (and the
# listing of the cases) under `unshare --mount --net`: mounts and network of its own
# (tests/support/PrivateDisplay.h).
include(GoogleTest)

set(QM_TEST_ENV
  "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=23:detect_leaks=1:strict_string_checks=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=24"
  "LSAN_OPTIONS=exitcode=23")

function(qm_test name)
  cmake_parse_arguments(T "NAMESPACE" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qm_test_support GTest::gtest_main GTest::gmock)
  if(T_NAMESPACE)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/unshare --mount --net)
  endif()
  set(lock_property)
  if(T_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${QM_TEST_ENV}" ${lock_property})
endfunction()
