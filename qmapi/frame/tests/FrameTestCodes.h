// The transaction codes of the frame's test daemon and client, beside the frame's own base rows
// (111, 112, 36). Echo has the transaction layer's test form, so that layer's test client is
// answered too.
#ifndef QM_FRAME_TESTS_FRAMETESTCODES_H
#define QM_FRAME_TESTS_FRAMETESTCODES_H

constexpr int kFrameEchoCode = 200;         // int v -> int v + 1, string user, int administrator
constexpr int kFrameVersionOfCode = 210;    // string machine -> int its last known protocol version
constexpr int kFrameConfigValueCode = 211;  // -> int MACHINE_UPDATE_INTERVAL, int readings so far
constexpr int kFrameLogLineCode = 212;      // string text -> logs "testd says: <text>", int 1
constexpr int kFrameSaveLogsCode = 213;     // -> int the save-logs flag
constexpr int kFrameShutdownCode = 214;     // shutdown() from inside the transaction, then exit(0)

#endif
