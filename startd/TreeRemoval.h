// Removal of a step's leftovers as their owner: a directory tree or one file, named by an entry
// of a directory.
//
// The removal runs in a child process that drops to the owner (setgroups, setgid, setuid, each
// checked) and then walks the tree with openat/unlinkat, never following a symbolic link: a link
// is unlinked, its target untouched, and an entry that is not a real directory is never entered.
// The daemon's own effective user does not change. The child runs on the daemon's memory
// without a copy (ProcessManager::startSharing) and writes none of it: it allocates nothing,
// calls the kernel alone, reads directories with getdents64 into its own stack's buffers and
// writes its log lines into a file of memory, which the caller reads and logs once the child
// has ended. The caller's control lock is released from before the child's start until the
// child has been reaped (a BlockingSection), and held again on return. The calling thread takes
// no signal until the child has ended, so an identity change of another thread through the C
// library would wait for the removal; the daemon keeps its effective user 0 (setEuid(0) changes
// nothing then), so none comes meanwhile.
//
// When the directory that holds the entry is the daemon's own (the execute or the terminated
// directory) and the owner may not change it, the child empties the tree and the daemon unlinks
// the name itself: an unlink never follows a link, and rmdir removes only an empty directory.
#ifndef QM_STARTD_TREEREMOVAL_H
#define QM_STARTD_TREEREMOVAL_H

#include <string>
#include <vector>

namespace startd {

struct RemovalRequest {
  std::string parent;      // the directory that holds the entry
  std::string name;        // the entry, one path component
  unsigned owner = 0;      // the user who removes it
  bool tree = false;       // a directory tree (else one file)
  bool daemon_parent = false;  // parent is the daemon's own directory
};

// 0 when the entry is gone, -1 otherwise; lines gets the log lines of the walk (without
// newlines), in order.
int remove_as_owner(const RemovalRequest& request, std::vector<std::string>& lines);

}  // namespace startd

#endif
