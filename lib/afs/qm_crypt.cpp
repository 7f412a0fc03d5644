// The AFS token object: CDMF masking of a token's session key and ticket, and the two calls into
// the AFS client. DES as in FIPS 46; the CDMF key shortening as published.
#define QM_LOG_OUT_OF_LINE 1  // dprintfx comes from the program that links the object

#include "QmCrypt.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <array>

#include "AfsClient.h"

#include "qm/DebugFlags.h"
#include "qm/Log.h"

namespace qm_crypt {

namespace {

// --- FIPS 46 tables ---------------------------------------------------------------------------

constexpr unsigned char kSboxes[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// The permutation P (1-based input bit for each output bit, bit 1 the most significant).
constexpr unsigned char kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4,  25};

// sbtab[n][x]: S-box n+1 of the 6-bit input x (its first bit the most significant), passed
// through P, in the rounds' representation of a half block (rotated left by one bit).
constexpr std::array<std::array<uint32_t, 64>, 8> make_sbtab() {
  std::array<std::array<uint32_t, 64>, 8> table{};
  for (int box = 0; box < 8; ++box) {
    for (int x = 0; x < 64; ++x) {
      int row = ((x >> 4) & 2) | (x & 1);
      int column = (x >> 1) & 15;
      uint32_t before = static_cast<uint32_t>(kSboxes[box][row * 16 + column]) << (28 - 4 * box);
      uint32_t after = 0;
      for (int bit = 0; bit < 32; ++bit) {
        if (before & (0x80000000u >> (kPermutation[bit] - 1))) after |= 0x80000000u >> bit;
      }
      table[box][x] = (after << 1) | (after >> 31);
    }
  }
  return table;
}
constexpr std::array<std::array<uint32_t, 64>, 8> sbtab = make_sbtab();

// Permuted choice 1 (0-based key bits) and the cumulative left rotations of the 16 rounds.
constexpr unsigned char kPc1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42,
                                    34, 26, 18, 10, 2,  59, 51, 43, 35, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53,
                                    45, 37, 29, 21, 13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};
constexpr unsigned char kRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
// The key selection of the schedule (permuted choice 2, 0-based) and its bit masks.
constexpr unsigned char kseltab[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                                       25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                                       50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};
constexpr uint32_t masks[24] = {0x800000, 0x400000, 0x200000, 0x100000, 0x80000, 0x40000, 0x20000, 0x10000,
                                0x8000,   0x4000,   0x2000,   0x1000,   0x800,   0x400,   0x200,   0x100,
                                0x80,     0x40,     0x20,     0x10,     0x8,     0x4,     0x2,     0x1};
constexpr unsigned char kByteBits[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// The tail masks: the first r bytes of a block, r = 1..7, as its two words.
constexpr uint32_t kTailMasks[8][2] = {{0, 0},
                                       {0xFF000000u, 0},
                                       {0xFFFF0000u, 0},
                                       {0xFFFFFF00u, 0},
                                       {0xFFFFFFFFu, 0},
                                       {0xFFFFFFFFu, 0xFF000000u},
                                       {0xFFFFFFFFu, 0xFFFF0000u},
                                       {0xFFFFFFFFu, 0xFFFFFF00u}};

// The CDMF mask of the shortened key: 0x0E in the even bytes, 0xFE in the odd ones.
constexpr unsigned char kCdmfMask[8] = {0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE};

uint32_t load(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void store(uint32_t word, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(word >> 24);
  bytes[1] = static_cast<unsigned char>(word >> 16);
  bytes[2] = static_cast<unsigned char>(word >> 8);
  bytes[3] = static_cast<unsigned char>(word);
}

uint32_t round_function(uint32_t half, const uint32_t* keys) {
  uint32_t work = ((half << 28) | (half >> 4)) ^ keys[0];
  uint32_t value = sbtab[6][work & 0x3f] | sbtab[4][(work >> 8) & 0x3f] | sbtab[2][(work >> 16) & 0x3f] |
                   sbtab[0][(work >> 24) & 0x3f];
  work = half ^ keys[1];
  value |= sbtab[7][work & 0x3f] | sbtab[5][(work >> 8) & 0x3f] | sbtab[3][(work >> 16) & 0x3f] |
           sbtab[1][(work >> 24) & 0x3f];
  return value;
}

// DES of the block held as two words (the initial and final permutations as bit swaps).
void des_words(const uint32_t* keys, uint32_t& left_word, uint32_t& right_word) {
  uint32_t left = left_word, right = right_word, work;
  work = ((left >> 4) ^ right) & 0x0f0f0f0fu;
  right ^= work;
  left ^= work << 4;
  work = ((left >> 16) ^ right) & 0x0000ffffu;
  right ^= work;
  left ^= work << 16;
  work = ((right >> 2) ^ left) & 0x33333333u;
  left ^= work;
  right ^= work << 2;
  work = ((right >> 8) ^ left) & 0x00ff00ffu;
  left ^= work;
  right ^= work << 8;
  right = (right << 1) | (right >> 31);
  work = (left ^ right) & 0xaaaaaaaau;
  left ^= work;
  right ^= work;
  left = (left << 1) | (left >> 31);
  for (int round = 0; round < 8; ++round) {
    left ^= round_function(right, keys);
    keys += 2;
    right ^= round_function(left, keys);
    keys += 2;
  }
  right = (right << 31) | (right >> 1);
  work = (left ^ right) & 0xaaaaaaaau;
  left ^= work;
  right ^= work;
  left = (left << 31) | (left >> 1);
  work = ((left >> 8) ^ right) & 0x00ff00ffu;
  right ^= work;
  left ^= work << 8;
  work = ((left >> 2) ^ right) & 0x33333333u;
  right ^= work;
  left ^= work << 2;
  work = ((right >> 16) ^ left) & 0x0000ffffu;
  left ^= work;
  right ^= work << 16;
  work = ((right >> 4) ^ left) & 0x0f0f0f0fu;
  left ^= work;
  right ^= work << 4;
  left_word = right;
  right_word = left;
}

// The round keys in the order of the rounds (decrypt: the reverse), as the rounds take them:
// per round the four 6-bit groups of S-boxes 1, 3, 5, 7 in the first word, of 2, 4, 6, 8 in the
// second.
void build_round_keys(const unsigned char key[8], bool decrypt, uint32_t* keys) {
  unsigned char chosen[56], rotated[56];
  uint32_t raw[32];
  for (int j = 0; j < 56; ++j) chosen[j] = (key[kPc1[j] >> 3] & kByteBits[kPc1[j] & 7]) != 0;
  for (int i = 0; i < 16; ++i) {
    int m = decrypt ? (15 - i) << 1 : i << 1;
    raw[m] = raw[m + 1] = 0;
    for (int j = 0; j < 28; ++j) {
      int l = j + kRotations[i];
      rotated[j] = chosen[l < 28 ? l : l - 28];
    }
    for (int j = 28; j < 56; ++j) {
      int l = j + kRotations[i];
      rotated[j] = chosen[l < 56 ? l : l - 28];
    }
    for (int j = 0; j < 24; ++j) {
      if (rotated[kseltab[j]]) raw[m] |= masks[j];
      if (rotated[kseltab[j + 24]]) raw[m + 1] |= masks[j];
    }
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t first = raw[2 * i], second = raw[2 * i + 1];
    keys[2 * i] = (first & 0x00fc0000u) << 6 | (first & 0x00000fc0u) << 10 | (second & 0x00fc0000u) >> 10 |
                  (second & 0x00000fc0u) >> 6;
    keys[2 * i + 1] = (first & 0x0003f000u) << 12 | (first & 0x0000003fu) << 16 | (second & 0x0003f000u) >> 4 |
                      (second & 0x0000003fu);
  }
}

void des_with_key(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
  uint32_t keys[32];
  build_round_keys(key, false, keys);
  des_block(keys, in, out);
}

// The process's key cache: the last key and the schedule of its shortened form.
struct CdmfCache {
  unsigned char last_key[8];
  bool have_key = false;
  KeySchedule schedule;
};
CdmfCache cdmf_cache;

constexpr int kTicketOffset = 24;
constexpr int kTicketLengthOffset = 20;
constexpr int kSessionKeyOffset = 8;

int ticket_length(const unsigned char* token) {
  int length = 0;
  memcpy(&length, token + kTicketLengthOffset, sizeof length);
  return length;
}

}  // namespace

// Fixed DES keys of the CDMF key shortening, and the chaining value of every chain.
const unsigned char K1[8] = {0xC4, 0x08, 0xB0, 0x54, 0x0B, 0xA1, 0xE0, 0xAE};
const unsigned char K3[8] = {0xEF, 0x2C, 0x04, 0x1C, 0xE6, 0x38, 0x2F, 0xE6};
const unsigned char chain[8] = {0x51, 0x6D, 0x69, 0x6C, 0x6C, 0x43, 0x42, 0x43};
int schedule_builds = 0;

void des_block(const uint32_t* round_keys, const unsigned char in[8], unsigned char out[8]) {
  uint32_t left = load(in), right = load(in + 4);
  des_words(round_keys, left, right);
  store(left, out);
  store(right, out + 4);
}

void initktab(const unsigned char key[8], KeySchedule& schedule) {
  build_round_keys(key, false, schedule.encrypt);
  build_round_keys(key, true, schedule.decrypt);
}

void shortnkey(unsigned char key[8]) {
  unsigned char cleared[8], encrypted[8];
  for (int i = 0; i < 8; ++i) cleared[i] = key[i] & 0xFE;
  des_with_key(K1, cleared, encrypted);
  for (int i = 0; i < 8; ++i) cleared[i] = (encrypted[i] ^ cleared[i]) & kCdmfMask[i];
  des_with_key(K3, cleared, key);
}

void encstring(int direction, const KeySchedule& schedule, const unsigned char chaining[8], int length,
               unsigned char* data) {
  if (length <= 0) return;
  const int blocks = length / 8;
  const int tail = length % 8;
  // The keystream of the tail: the DES of the last whole cipher block, or of the chaining value.
  // When unmasking, the cipher block is taken before the blocks are decrypted.
  unsigned char keystream[8];
  if (tail > 0 && direction != 1) {
    des_block(schedule.encrypt, blocks > 0 ? data + 8 * (blocks - 1) : chaining, keystream);
  }
  if (direction == 1) {
    uint32_t previous_left = load(chaining), previous_right = load(chaining + 4);
    for (int b = 0; b < blocks; ++b) {
      unsigned char* block = data + 8 * b;
      uint32_t left = load(block) ^ previous_left, right = load(block + 4) ^ previous_right;
      des_words(schedule.encrypt, left, right);
      store(left, block);
      store(right, block + 4);
      previous_left = left;
      previous_right = right;
    }
    if (tail > 0) des_block(schedule.encrypt, blocks > 0 ? data + 8 * (blocks - 1) : chaining, keystream);
  } else {
    for (int b = blocks - 1; b >= 0; --b) {
      unsigned char* block = data + 8 * b;
      const unsigned char* before = b > 0 ? block - 8 : chaining;
      uint32_t left = load(block), right = load(block + 4);
      des_words(schedule.decrypt, left, right);
      store(left ^ load(before), block);
      store(right ^ load(before + 4), block + 4);
    }
  }
  if (tail > 0) {
    unsigned char padded[8] = {0};
    unsigned char* rest = data + 8 * blocks;
    memcpy(padded, rest, static_cast<size_t>(tail));
    uint32_t left = load(padded) ^ (load(keystream) & kTailMasks[tail][0]);
    uint32_t right = load(padded + 4) ^ (load(keystream + 4) & kTailMasks[tail][1]);
    store(left, padded);
    store(right, padded + 4);
    memcpy(rest, padded, static_cast<size_t>(tail));
  }
}

void cdmf(int direction, const unsigned char key[8], const unsigned char chaining[8], int length, unsigned char* data) {
  if (!cdmf_cache.have_key || memcmp(cdmf_cache.last_key, key, 8) != 0) {
    memcpy(cdmf_cache.last_key, key, 8);
    cdmf_cache.have_key = true;
    unsigned char working[8];
    memcpy(working, key, 8);
    shortnkey(working);
    initktab(working, cdmf_cache.schedule);
    ++schedule_builds;
  }
  encstring(direction, cdmf_cache.schedule, chaining, length, data);
}

void cdmf_crypt(unsigned char* token, int direction) {
  // The key: the start time and the end time, each as a 4-byte big-endian number.
  unsigned char key[8];
  int32_t start = 0, end = 0;
  memcpy(&start, token, 4);
  memcpy(&end, token + 4, 4);
  store(static_cast<uint32_t>(start), key);
  store(static_cast<uint32_t>(end), key + 4);
  cdmf(direction, key, chain, 8, token + kSessionKeyOffset);
  cdmf(direction, key, chain, ticket_length(token), token + kTicketOffset);
}

}  // namespace qm_crypt

namespace {

unsigned char* raw(qm_ktc_token* token) { return reinterpret_cast<unsigned char*>(token); }

bool ticket_length_valid(const qm_ktc_token* token) {
  return token->ticketLen >= 0 && token->ticketLen <= QM_KTC_TICKET_MAX;
}

// The callers' token into the AFS client's layout: the 24 leading bytes and the ticket.
void to_client_token(const qm_ktc_token* token, ktc_token* client) {
  memset(client, 0, sizeof *client);
  memcpy(client, token, 24 + static_cast<size_t>(token->ticketLen));
}

const char* cell_of(const ktc_principal* principal) { return principal != nullptr ? principal->cell : ""; }

}  // namespace

extern "C" int afs_GetToken(struct ktc_principal* server, qm_ktc_token* token, struct ktc_principal* client) {
  ktc_token* fetched = new ktc_token;
  int rc = ktc_GetToken(server, fetched, static_cast<int>(sizeof(qm_ktc_token)), client);
  int saved_errno = errno;
  dprintfx(D_AFS, 0, "afs_GetToken Service=%s, rc=%d, errno =%d.\n", cell_of(server), rc, saved_errno);
  int answer = 0;
  if (rc == 0 && fetched->ticketLen >= 0 && fetched->ticketLen <= QM_KTC_TICKET_MAX) {
    memcpy(token, fetched, 24 + static_cast<size_t>(fetched->ticketLen));
    qm_crypt::cdmf_crypt(raw(token), 1);
    answer = 1;
  } else if (rc == 0) {
    dprintfx(D_AFS, 0, "afs_GetToken Service=%s: the ticket length %d is outside 0 to %d.\n", cell_of(server),
             fetched->ticketLen, QM_KTC_TICKET_MAX);
  }
  explicit_bzero(fetched, sizeof *fetched);
  delete fetched;
  return answer;
}

extern "C" int afs_SetToken(struct ktc_principal* server, qm_ktc_token* token, struct ktc_principal* client) {
  // The end time is a 32-bit count of seconds; the comparison is made in 64 bits.
  long long end = static_cast<long long>(static_cast<uint32_t>(token->endTime));
  if (static_cast<long long>(time(nullptr)) >= end) return 3;
  if (!ticket_length_valid(token)) return 2;
  qm_crypt::cdmf_crypt(raw(token), 0);
  ktc_token* handed = new ktc_token;
  to_client_token(token, handed);
  qm_crypt::cdmf_crypt(raw(token), 1);
  int rc = ktc_SetToken(server, handed, client, 0);
  int saved_errno = errno;
  explicit_bzero(handed, sizeof *handed);
  delete handed;
  dprintfx(D_AFS, 0, "afs_SetToken Service=%s, rc=%d, errno =%d.\n", cell_of(server), rc, saved_errno);
  return rc == 0 ? 1 : 2;
}

extern "C" int afs_LockToken(void* /*unused*/, qm_ktc_token* token) {
  if (!ticket_length_valid(token)) return 0;
  qm_crypt::cdmf_crypt(raw(token), 1);
  return token->ticketLen / 4;
}

extern "C" int afs_UnLockToken(void* /*unused*/, qm_ktc_token* token) {
  if (!ticket_length_valid(token)) return 0;
  qm_crypt::cdmf_crypt(raw(token), 0);
  return token->ticketLen / 4;
}
