# qmctl against the real master and its daemons on this machine (QmctlClusterWorld.h, on the
# master's DaemonsWorld.h): the administrator's orders, stop, recycle, reconfiguration, purge and
# the class checks (QmctlLiveTest.cpp), and the start daemon's control orders given through the
# master (QmctlStartdLiveTest.cpp).
function(qm_qmctl_live_test name source)
  qm_test(${name} LABEL e2e TIMEOUT 600
    SOURCES ${source}
    LIBS qmapi_frame)
  add_dependencies(${name} qmctl Qmill_master qm_master_stand_in Qmill_negotiator Qmill_schedd Qmill_startd
    Qmill_starter schedd_test_client)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/master/tests ${PROJECT_SOURCE_DIR}/cm/core/tests
    ${PROJECT_SOURCE_DIR}/standin/schedd/tests ${PROJECT_SOURCE_DIR}/startd/tests)
  # The fixtures' headers name every program they may start; these tests start the first eight.
  target_compile_definitions(${name} PRIVATE
    QM_QMCTL="$<TARGET_FILE:qmctl>"
    QM_MASTER_PROGRAM="$<TARGET_FILE:Qmill_master>"
    QM_NEGOTIATOR_PROGRAM="$<TARGET_FILE:Qmill_negotiator>"
    QM_SCHEDD_PROGRAM="$<TARGET_FILE:Qmill_schedd>"
    QM_STARTD_PROGRAM="$<TARGET_FILE:Qmill_startd>"
    QM_STARTER_PROGRAM="$<TARGET_FILE:Qmill_starter>"
    QM_SCHEDD_TEST_CLIENT="$<TARGET_FILE:schedd_test_client>"
    QM_DAEMON_STAND_IN="$<TARGET_FILE:qm_master_stand_in>"
    QM_ORDER_PEER="$<TARGET_FILE:qm_order_peer>"
    QM_COLLECTOR_PEER="$<TARGET_FILE:qm_collector_peer>"
    QM_SCHEDD_SIDE="$<TARGET_FILE:qm_schedd_side>")
endfunction()

qm_qmctl_live_test(qm_qmctl_live_tests QmctlLiveTest.cpp)
qm_qmctl_live_test(qm_qmctl_startd_live_tests QmctlStartdLiveTest.cpp)
