// The central-manager file: "Qmill_CM" in a machine's log directory, holding the name of the
// machine that currently acts as central manager and nothing else (no line end). The master
// writes it when it learns which machine is the central manager and removes it when it sets up
// its central-manager tracking; the tools and the graphical interface read it.
//
// The path is the directory, a slash and the file name, and must fit in 4096 characters. A
// writer replaces the file in one step (a temporary file in the same directory, then rename), so
// a reader sees the old name or the new one, never a part. Readers take at most the first 256
// bytes and keep every byte they read. Any thread may call these; they keep no state.
#ifndef QM_CMFILE_H
#define QM_CMFILE_H

constexpr const char* QM_CM_FILE_NAME = "Qmill_CM";
constexpr int QM_CM_FILE_PATH_MAX = 4096;
constexpr int QM_CM_FILE_READ_MAX = 256;

// Writes the name (mode 0644): 0, or -1 with errno set (a null or empty directory or name, a
// path too long, or a failed write; the old file then stays as it was).
int write_cm_rec(const char* directory, const char* name);
// Removes the file: 0 (also when there was none), or -1 with errno set.
int remove_cm_rec(const char* directory);
// The name in the file as a heap copy the caller frees with free(), or null when the directory
// is null or empty or the file cannot be opened or read. An empty file gives an empty text.
char* read_cm_rec(const char* directory);

#endif
