// The password and group databases as the programs ask them: an entry is looked up once per
// process and remembered, since one start of a command asks for the same user (the product user,
// the caller) from several facilities (configuration, network settings, job command file), and
// each asking reads the database files again.
//
// The remembered entries live as long as the process; a daemon sees a changed entry after its
// restart (group_name_now asks every time). An entry larger than the first buffer is asked again
// with a larger one, up to 1 MiB. Every function is safe to call from any thread (one mutex
// guards the entries; the lookup itself runs outside it).
#ifndef QM_USERDATABASE_H
#define QM_USERDATABASE_H

#include <sys/types.h>

#include <string>

struct UserEntry {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// The entry of the user name (found false when the database has none, or the name is empty).
UserEntry user_entry_named(const std::string& name);
// The entry of the uid (found false when the database has none).
UserEntry user_entry_of(uid_t uid);
// The name of the group (found false: empty).
std::string group_name_of(gid_t gid, bool& found);
// The same asked of the database at every call and not remembered, for a daemon that must see a
// changed group at once.
std::string group_name_now(gid_t gid, bool& found);

#endif
