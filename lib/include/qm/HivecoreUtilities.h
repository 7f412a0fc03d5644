// The cluster utilities of the cluster-technology layer: its second client library "libhc_cu.so"
// in the directory HIVECORE_LIB_DIR, beside "libhc_mc.so" (qm/Hivecore.h). C linkage; every
// symbol names its interface version:
//
//   int  cu_get_cluster_info_1(cu_cluster_info_t* info)    0 with the record filled
//   int  cu_get_error_1(cu_error_t** error)                 the error of the layer's last failed call
//   int  cu_get_errmsg_1(cu_error_t* error, char** message) its text
//   void cu_rel_errmsg_1(char* message)                     releases the text
//   void cu_rel_error_1(cu_error_t* error)                  releases the error
//
// The cluster information record holds the cluster's ID at byte 0 and its name at byte 64, each
// a string of at most 64 bytes (a string that fills its 64 bytes has no terminating zero); the
// name "IW" says that the machine is an Independent Workstation, in no peer domain.
#ifndef QM_HIVECOREUTILITIES_H
#define QM_HIVECOREUTILITIES_H

extern "C" {

constexpr int kClusterInfoTextBytes = 64;

typedef struct cu_cluster_info {
  char cu_cluster_id[kClusterInfoTextBytes];
  char cu_cluster_name[kClusterInfoTextBytes];
  char cu_reserved[128];
} cu_cluster_info_t;

typedef struct cu_error {
  int cu_error_id;
  char* cu_error_text;
} cu_error_t;

}

#endif
