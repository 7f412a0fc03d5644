// qm_query_client: one job query through QmQueryJobs, as a command makes it, for the query's
// process-level tests. It reads the configuration of QMILL_CONFIG like every command, then
// becomes the --as-user user, and prints what the listings would read (QueryView.h):
//
//   qm_query_client [--as-user NAME] [--daemon D] [--host H] [--standard-codes] [--code C]
//                   --flags F [WORD...]
//
// The words go with the flags to one setRequest. First line: "err <e> count <n> admin <a> host
// <h>", then one block per job. Exit 0 when the query answered (err 0 or -6), else 1; 2 for a
// bad command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QueryView.h"
#include "TestUser.h"
#include "qm/ApiProcess.h"
#include "qm/NetSettings.h"
#include "qm/Query.h"
#include "qm/TransActionHeader.h"

int main(int argc, char** argv) {
  std::string as_user, host;
  int daemon = QM_QUERY_CM, flags = 0, code = 31;
  bool standard_codes = false;
  std::vector<char*> words;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool has_value = i + 1 < argc;
    if (option == "--standard-codes") {
      standard_codes = true;
    } else if (option == "--as-user" && has_value) {
      as_user = argv[++i];
    } else if (option == "--daemon" && has_value) {
      daemon = std::atoi(argv[++i]);
    } else if (option == "--host" && has_value) {
      host = argv[++i];
    } else if (option == "--code" && has_value) {
      code = std::atoi(argv[++i]);
    } else if (option == "--flags" && has_value) {
      flags = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
    } else if (option.rfind("--", 0) == 0) {
      std::fprintf(stderr, "qm_query_client: unknown option %s\n", option.c_str());
      return 2;
    } else {
      words.push_back(argv[i]);
    }
  }
  words.push_back(nullptr);
  // The scratch configuration is private to the test's user: read it before becoming the caller.
  NetSettings::set_process_kind(SENDER_COMMAND);
  ApiProcess::create(1);
  if (!as_user.empty() && become_test_user(as_user) != 0) {
    std::fprintf(stderr, "qm_query_client: cannot become user %s\n", as_user.c_str());
    return 2;
  }
  QmQueryJobs query;
  query.setTransactionCode(code);
  if (query.setRequest(flags, words.size() > 1 ? words.data() : nullptr, 0, 0) != 0) return 2;
  if (standard_codes) query.setWantedCodes(kStandardListingCodes, 29);
  int count = 0, err = 0;
  std::string text;
  for (Job* job = query.getObjs(daemon, host.empty() ? nullptr : host.c_str(), &count, &err); job != nullptr;
       job = query.nextObj()) {
    text += query_view::job_view(job);
  }
  std::printf("err %d count %d admin %d host %s\n%s", err, count, query.isAdministrator(), query.cmHost(),
              text.c_str());
  std::fflush(stdout);
  query.freeObjs();
  return err == QM_QUERY_OK || err == QM_QUERY_NO_OBJECTS ? 0 : 1;
}
