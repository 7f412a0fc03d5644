// A broken cluster-utilities library for qmextHPD's tests: it lacks "cu_rel_error_1" and
// "cu_rel_errmsg_1", so the first one missing in the order of look-up is "cu_rel_error_1".
extern "C" {
int cu_get_cluster_info_1(void*) { return 1; }
int cu_get_error_1(void**) { return 1; }
int cu_get_errmsg_1(void*, char**) { return 1; }
}
