// The AFS token object (qm_crypt.o): a user's AFS token fetched from and handed back to the AFS
// client, with its secret parts masked in memory in between.
//
// A program links qm_crypt.o together with the AFS client library (libafsauthent, libafsrpc)
// and the common library (for dprintfx). The four functions below have C linkage.
//
// The token at this interface is the 368-byte layout the callers hold (qm_ktc_token): start and
// end time, the 8-byte session key, the key version, the ticket length and a ticket of at most
// 344 bytes. The AFS client's own struct ktc_token has a larger ticket field; the object
// converts at its two calls into the AFS client.
//
// The masking is obfuscation, not protection: the key is made from the token's own start and end
// time (which stay in the clear) and the chaining value is a constant of the object, so anyone
// holding a masked token can unmask it. It keeps the session key and the ticket out of plain
// sight in memory and in core files, in the format the outside callers share. Nothing here logs
// token bytes.
//
// The key cache is process state without a lock: the functions must not run in two threads at
// the same time.
#ifndef QM_LIB_AFS_QMCRYPT_H
#define QM_LIB_AFS_QMCRYPT_H

#include <stdint.h>

struct ktc_principal;

// The callers' token, 368 bytes; the first 24 lie at the AFS client's offsets.
constexpr int QM_KTC_TICKET_MAX = 344;
struct qm_ktc_token {
  int32_t startTime;
  int32_t endTime;
  unsigned char sessionKey[8];
  short kvno;
  int ticketLen;
  char ticket[QM_KTC_TICKET_MAX];
};
static_assert(sizeof(qm_ktc_token) == 368, "the callers' token layout");

extern "C" {
// ktc_GetToken(server, token, 368, client) into the AFS client's token, of which the 24 leading
// bytes and the ticket are copied into token, then masked: 1. 0 when the AFS client refused
// (token untouched) or gave a ticket length outside 0..344 (token untouched). Logs
// "afs_GetToken Service=<cell>, rc=<rc>, errno =<errno>." under D_AFS.
int afs_GetToken(struct ktc_principal* server, qm_ktc_token* token, struct ktc_principal* client);
// 3 when the token's end time has come (nothing changed, the AFS client not called); 2 for a
// ticket length outside 0..344 (nothing changed, not called); else unmasks the token, calls
// ktc_SetToken(server, token, client, 0) with it in the AFS client's layout, masks it again and
// logs "afs_SetToken Service=<cell>, rc=<rc>, errno =<errno>." under D_AFS: 1 when the AFS
// client took it, else 2.
int afs_SetToken(struct ktc_principal* server, qm_ktc_token* token, struct ktc_principal* client);
// Masks (Lock) or unmasks (UnLock) the token in place: the number of whole 4-byte words of the
// ticket; 0 and nothing changed for a ticket length outside 0..344. The first argument is not
// used.
int afs_LockToken(void* unused, qm_ktc_token* token);
int afs_UnLockToken(void* unused, qm_ktc_token* token);
}

// The masking's parts, for the object's tests (not part of the callers' interface).
namespace qm_crypt {
// The DES key schedule: 16 rounds of two words, encryption order then decryption order.
struct KeySchedule {
  uint32_t encrypt[32];
  uint32_t decrypt[32];
};
// FIPS 46 DES of one 8-byte block (first byte most significant) with the round keys.
void des_block(const uint32_t* round_keys, const unsigned char in[8], unsigned char out[8]);
// The DES key schedule of an 8-byte key (parity bits ignored).
void initktab(const unsigned char key[8], KeySchedule& schedule);
// The CDMF key shortening, in place.
void shortnkey(unsigned char key[8]);
// CBC over the whole blocks of data, the tail XORed with the DES of the last cipher block (or of
// the chaining value); direction 1 masks, 0 unmasks.
void encstring(int direction, const KeySchedule& schedule, const unsigned char chaining[8], int length,
               unsigned char* data);
// cdmf: the schedule of the key, rebuilt only when the key differs from the last one, then
// encstring.
void cdmf(int direction, const unsigned char key[8], const unsigned char chaining[8], int length, unsigned char* data);
// Masks (1) or unmasks (0) the session key and the ticket of a token given as its raw bytes.
void cdmf_crypt(unsigned char* token, int direction);

extern const unsigned char K1[8];
extern const unsigned char K3[8];
extern const unsigned char chain[8];
// How many key schedules cdmf has built in this process.
extern int schedule_builds;
}  // namespace qm_crypt

#endif
