#include "KtcDoubles.h"

#include <cstring>

namespace ktc_double {
int get_rc = 0;
ktc_token get_token;
int set_rc = 0;
ktc_token set_token;
int set_flags = -1;
int get_calls = 0;
int set_calls = 0;

void reset() {
  get_rc = 0;
  set_rc = 0;
  set_flags = -1;
  get_calls = 0;
  set_calls = 0;
  std::memset(&get_token, 0, sizeof get_token);
  std::memset(&set_token, 0, sizeof set_token);
}
}  // namespace ktc_double

extern "C" int ktc_GetToken(struct ktc_principal*, struct ktc_token* token, int, struct ktc_principal*) {
  ++ktc_double::get_calls;
  if (ktc_double::get_rc == 0) *token = ktc_double::get_token;
  return ktc_double::get_rc;
}

extern "C" int ktc_SetToken(struct ktc_principal*, struct ktc_token* token, struct ktc_principal*, afs_int32 flags) {
  ++ktc_double::set_calls;
  ktc_double::set_token = *token;
  ktc_double::set_flags = flags;
  return ktc_double::set_rc;
}
