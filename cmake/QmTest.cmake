# qm_test(NAME LABEL unit|e2e [TIMEOUT s] [COST n] [NAMESPACE] [TEST_HOSTS] [RELEASE]
#         [RESOURCE_LOCK lock] SOURCES ... [LIBS ...])
# One GoogleTest executable; every test case becomes a CTest test with the label and time-out.
# RELEASE: an end-to-end target that the optimised build runs too: its label is e2e-release
# (`ctest -L e2e` takes it with the others; `make check-release` runs the labels unit and
# e2e-release).
# COST: how long a case takes, for the order in which `ctest -j` starts them when it has no
# timings of its own yet (a fresh tree): the costly ones first, so none starts last and alone.
# TEST_HOSTS: each case runs a cluster of test hosts (scripts/scratch-hosts) and takes one slot of
# the CTest resource `test_hosts`; scripts/run-tests gives ctest a resource file with as many
# slots as the machine runs such clusters side by side. Without that file ctest runs them as any
# other case.
# RESOURCE_LOCK: no two cases holding the same lock run at once under `ctest -j`.
# Sanitizer reports make the reporting process exit non-zero. NAMESPACE runs each case (and the
# listing of the cases) under `unshare --mount --net`: mounts and network of its own
# (tests/support/PrivateDisplay.h).
include(GoogleTest)

# The sanitizers' options of every case, given through `env` in front of the test program (the
# discovery of the cases keeps one entry of a list property, so ENVIRONMENT cannot carry three).
set(QM_TEST_ENV
  "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=23:detect_leaks=1:strict_string_checks=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=24"
  "LSAN_OPTIONS=exitcode=23")

function(qm_test name)
  cmake_parse_arguments(T "NAMESPACE;TEST_HOSTS;RELEASE" "LABEL;TIMEOUT;COST;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_COST)
    set(T_COST 1)
    if(T_LABEL STREQUAL "e2e")
      set(T_COST 10)
    endif()
  endif()
  set(label ${T_LABEL})
  if(T_RELEASE)
    set(label ${T_LABEL}-release)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qm_test_support GTest::gtest_main GTest::gmock)
  set(launcher /usr/bin/env ${QM_TEST_ENV})
  if(T_NAMESPACE)
    list(APPEND launcher /usr/bin/unshare --mount --net)
  endif()
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  set(extra_properties COST ${T_COST})
  if(T_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_TEST_HOSTS)
    list(APPEND extra_properties RESOURCE_GROUPS test_hosts:1)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT} ${extra_properties})
endfunction()

# The code of the tests themselves (every target defined in a tests/ folder) is not optimised in
# the sanitizer build: the sanitizers instrument it all the same, the programs and libraries under
# test keep the build's optimisation, and the test sources, which are most of the build's
# compiling, then compile in about a third of the time.
function(qm_unoptimised_test_code directory)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    qm_unoptimised_test_code(${subdirectory})
  endforeach()
  if(NOT directory MATCHES "/tests(/|$)")
    return()
  endif()
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY")
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    endif()
  endforeach()
endfunction()
