// The reservation and step dumps (cmDumps.h).
#include "cmDumps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cm.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/Config.h"
#include "qm/TracedLock.h"

namespace {

int dumps_wanted() {
  return param_has_value_ic("PRINT_BTREE_INFO", "true") || param_has_value_ic("PRINT_BTREE_INFO_CM", "true");
}

// The dump file, emptied, private to the daemon's user; a symbolic link at the path is refused.
FILE* open_dump(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}

// Calls fn for every member in the path's order, through a cursor of its own (the caller holds
// the path's lock, shared or exclusive).
template <class T, class K, class Fn>
void for_each_member(BTreeManager<T, K>& path, Fn fn) {
  typename BTreeManager<T, K>::Path cursor(0, 5);
  for (void* object = path.tree_path.locate_first(cursor); object != nullptr;
       object = path.tree_path.locate_next(cursor)) {
    fn(static_cast<T*>(object));
  }
}

// Each member's text form, made afresh, and a newline.
template <class T, class K>
void write_texts(FILE* file, BTreeManager<T, K>& path) {
  for_each_member(path, [file](T* member) {
    string text;
    member->to_string(text);
    text += "\n";
    fputs(text.chars(), file);
  });
}

}  // namespace

void print_cmReservation(char* path) {
  static const char kFn[] = "void print_cmReservation(char*)";
  if (!dumps_wanted() || cm::thecm == nullptr) return;
  FILE* file = open_dump(path);
  if (file == nullptr) return;
  BTreeManager<cmReservation, string>& reservations = cm::thecm->global_reservation_path;
  TracedLock::lock_read(reservations, "global_reservation_path.lock", kFn);
  write_texts(file, reservations);
  fclose(file);
  TracedLock::unlock(reservations, "global_reservation_path.lock", kFn);
}

void print_cmStep(char* path) {
  if (!dumps_wanted() || cm::thecm == nullptr) return;
  FILE* file = open_dump(path);
  if (file == nullptr) return;
  BTreeManager<cmStep, cmStep>& orphans = cm::thecm->orphanpath;
  orphans.p();
  for_each_member(orphans, [file](cmStep* step) { fprintf(file, "orphanpath: %s\n", step->id().chars()); });
  fputs("\n\n", file);
  orphans.v();
  BTreeManager<cmStep, string>& steps = cm::thecm->global_steppath;
  steps.p();
  write_texts(file, steps);
  fclose(file);
  steps.v();
}
