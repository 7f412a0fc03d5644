// libhc_cu.so, the stand-in of the cluster-technology layer's cluster utilities
// (qm/HivecoreUtilities.h): the cluster comes from the scenario file of libhc_mc.so, which this
// library needs, and so does the error of the last failed call of either library.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qm/HivecoreUtilities.h"

extern "C" {
int hcfake_cluster(std::string* name, std::string* id, int* rc);
void hcfake_last_error(int* code, std::string* text);
}

namespace {

// Copies the text into the record's 64-byte field: a text of 64 bytes or more fills it, cut,
// without a terminating zero.
void fill(char* field, const std::string& text) {
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), kClusterInfoTextBytes));
}

}  // namespace

extern "C" {

int cu_get_cluster_info_1(cu_cluster_info_t* info) {
  if (info == nullptr) return 1;
  std::memset(info, 0, sizeof *info);
  std::string name, id;
  int rc = 0;
  if (hcfake_cluster(&name, &id, &rc) != 0) return rc;
  fill(info->cu_cluster_id, id);
  fill(info->cu_cluster_name, name);
  return 0;
}

int cu_get_error_1(cu_error_t** error) {
  if (error == nullptr) return 1;
  std::string text;
  auto* made = static_cast<cu_error_t*>(std::calloc(1, sizeof(cu_error_t)));
  hcfake_last_error(&made->cu_error_id, &text);
  made->cu_error_text = strdup(text.c_str());
  *error = made;
  return 0;
}

int cu_get_errmsg_1(cu_error_t* error, char** message) {
  if (error == nullptr || message == nullptr) return 1;
  *message = strdup(error->cu_error_text != nullptr ? error->cu_error_text : "");
  return 0;
}

void cu_rel_errmsg_1(char* message) { std::free(message); }

void cu_rel_error_1(cu_error_t* error) {
  if (error == nullptr) return;
  std::free(error->cu_error_text);
  std::free(error);
}

}  // extern "C"
