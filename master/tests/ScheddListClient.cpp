// A client of the master's schedd list: one request 15 over one TCP connection with a MUNGE
// credential of this process; prints "schedd <name>" for each name of the answer and "end".
//
//   qm_master_schedd_list_client --port N [--munge-socket PATH]
// Exit status 0 when the answer came, 1 when it did not, 2 for bad options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TestProgram.h"
#include "TestSockets.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"
#include "qm/Version.h"
#include "util/SimpleVector.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) {
      port = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--munge-socket") == 0) {
      MungeCredential::set_socket(argv[i + 1]);
    } else {
      return 2;
    }
  }
  if (port <= 0) return 2;
  int fd = test_sockets::connect_tcp(port);
  if (fd < 0) return 1;
  QmStream stream(new FileDesc(fd));
  if (!write_signed_header(stream, 15, local_host_name()) || !stream.endofrecord(1)) return 1;
  stream.decode();
  Element* reply = nullptr;
  if (!stream.skiprecord() || !Element::route_decode(stream, reply) || reply == nullptr) return 1;
  Vector<string> names;
  int ok = reply->to_vector(names);
  reply->deallocate();
  if (!ok) return 1;
  for (int i = 0; i < names.size(); ++i) printf("schedd %s\n", names[i].chars());
  printf("end\n");
  return 0;
}
