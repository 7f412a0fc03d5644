// qmuserproxy: the schedd's helper that works as the owner of a job.
#include "UserProxy.h"

int main(int argc, char** argv) {
  QmUserProxy* proxy = new QmUserProxy;
  proxy->main(argc, argv);
  delete proxy;
  return 0;
}
