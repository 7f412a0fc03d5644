// qm_e2e_record: writes on standard output the bytes of one transaction record as a peer would
// send it over a stream connection (the record mark, a MUNGE-signed header of the code from this
// machine as root, the body), for the end-to-end tests that feed daemons bad records. The body is
// chosen by --body:
//   huge  a context of the sub_type whose one item is a string array claiming 0x7FFFFFFF values
//   cut   a context of the sub_type with one item and no end: the record ends inside the element
//   empty no body at all
//
//   qm_e2e_record --munge-socket PATH --code N --sub-type S --body huge|cut|empty
//
// Exit 0 with the bytes written, 2 on a usage error, 1 when the record could not be made.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestProgram.h"

namespace {

constexpr int kContext = 17;
constexpr int kArray = 13;
constexpr int kString = 55;
constexpr int kItemCode = 22001;  // any specification code: the decoder reads the element first

int usage() {
  std::fprintf(stderr, "usage: qm_e2e_record --munge-socket PATH --code N --sub-type S --body huge|cut|empty\n");
  return 2;
}

bool write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestClientOptions options;
  int code = -1, sub_type = -1;
  std::string body;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (options.take(option, argv[i + 1])) continue;
    if (option == "--code") {
      code = std::atoi(argv[i + 1]);
    } else if (option == "--sub-type") {
      sub_type = std::atoi(argv[i + 1]);
    } else if (option == "--body") {
      body = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (code < 0 || sub_type < 0 || (body != "huge" && body != "cut" && body != "empty")) return usage();
  StderrLog stderr_log("qm_e2e_record");

  datum buffer{nullptr, 0};
  bool made = false;
  {
    QmStream memory(&buffer, NetStream::ENCODE);
    made = write_signed_header(memory, code, local_host_name()) != 0;
    std::vector<int> words;
    if (body == "huge") words = {kContext, sub_type, kItemCode, kArray, kString, 0x7FFFFFFF};
    if (body == "cut") words = {kContext, sub_type, kItemCode, kString, 64};
    for (int word : words) made = made && memory.route(word) != 0;
    made = made && memory.endofrecord(1) != 0 && buffer.dptr != nullptr;
  }
  std::string record;
  if (made) {
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(buffer.dsize);
    for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>((mark >> shift) & 0xFF);
    record.append(buffer.dptr, static_cast<size_t>(buffer.dsize));
  }
  std::free(buffer.dptr);
  if (!made) {
    std::fprintf(stderr, "qm_e2e_record: the record could not be made\n");
    return 1;
  }
  return write_all(record) ? 0 : 1;
}
