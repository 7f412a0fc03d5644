// qmfavoruser: gives the jobs of the listed users the highest priority in the queue or, with -u,
// takes it back. For administrators only.
//
//   qmfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>
//
// Exit status: 0 after -?, -H, -v or a request that was sent; 1 otherwise.
#include <cstdlib>

#include "FavorTool.h"

using namespace jobtools;

namespace {

constexpr int kSet = 11;

const Message kUsage = {kSet, 1, "%1$s: Usage: qmfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"};
const Message kHelp = {kSet, 2,
                       "%1$s: Usage: qmfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n\n"
                       QM_TOOL_STANDARD_HELP
                       "        -u  Unfavors previously favored users, reordering their jobs by the\n"
                       "            priority they had before.\n\n"
                       "        userlist\n"
                       "            Blank-delimited names of the users whose jobs get the highest\n"
                       "            priority.\n\n"};
const FavorTexts kTexts = {
    {kSet, 3, "%1$s: Favoruser command has been sent to the central manager.\n"},
    {kSet, 4, "%1$s: 4071-225 Favoruser command has not been sent to the central manager.\n"},
    {8, 36,
     "%1$s: 4071-193  %2$s is enabled for this Quarrymill cluster. Only members of the  %3$s group %4$s are "
     "permitted to issue this command.\n"},
};

[[noreturn]] void usage(int status) {
  say(kUsage);
  exit(status);
}

[[noreturn]] void extended_usage() {
  say(kHelp);
  exit(0);
}

int init_params() { return 0; }

// The user list; a later operand run replaces an earlier one.
struct UserOperands {
  char** users = nullptr;
  void read(ToolFrame& frame, QmGetOpt& parser) {
    if (char** names = frame.read_users(parser)) {
      free_strings(users);
      users = names;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmfavoruser";
  MyName = name;
  static UserOperands operands;
  favor_main<QmFavoruserCommand>(argc, argv, {usage, extended_usage, init_params}, kTexts, operands,
                                 [](int type) -> QmFavoruserParms* {
                                   static QmFavoruserParms* parms = new QmFavoruserParms(0);
                                   if (parms->setQmFavoruserParms(type, operands.users) != 0) return nullptr;
                                   return parms;
                                 });
}
