// The token object's masking against OpenSSL's DES, and its two AFS calls against the doubles of
// KtcDoubles.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "KtcDoubles.h"
#include "LogCapture.h"
#include "QmCrypt.h"
#include "qm/DebugFlags.h"

namespace {

using Block = std::array<unsigned char, 8>;

Block hex_block(const char* hex) {
  Block block{};
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return block;
}

Block openssl_des(const Block& key, const Block& in, bool encrypt = true) {
  DES_key_schedule schedule;
  DES_cblock raw_key;
  std::memcpy(raw_key, key.data(), 8);
  DES_set_key_unchecked(&raw_key, &schedule);
  DES_cblock input, output;
  std::memcpy(input, in.data(), 8);
  DES_ecb_encrypt(&input, &output, &schedule, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  Block out;
  std::memcpy(out.data(), output, 8);
  return out;
}

Block object_des(const Block& key, const Block& in, bool encrypt = true) {
  qm_crypt::KeySchedule schedule;
  qm_crypt::initktab(key.data(), schedule);
  Block out;
  qm_crypt::des_block(encrypt ? schedule.encrypt : schedule.decrypt, in.data(), out.data());
  return out;
}

Block shortened(const Block& key) {
  Block working = key;
  qm_crypt::shortnkey(working.data());
  return working;
}

std::mt19937 random_source(20261228);

Block random_block() {
  Block block;
  for (unsigned char& byte : block) byte = static_cast<unsigned char>(random_source());
  return block;
}

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random_source());
  return bytes;
}

TEST(Des, KnownAnswerOfFips46) {
  const Block key = hex_block("133457799BBCDFF1");
  EXPECT_EQ(object_des(key, hex_block("0123456789ABCDEF")), hex_block("85E813540F0AB405"));
  EXPECT_EQ(object_des(key, hex_block("85E813540F0AB405"), false), hex_block("0123456789ABCDEF"));
}

TEST(Des, AgreesWithLibcryptoOverRandomKeysAndBlocks) {
  for (int i = 0; i < 10000; ++i) {
    Block key = random_block(), in = random_block();
    ASSERT_EQ(object_des(key, in), openssl_des(key, in)) << "case " << i;
    ASSERT_EQ(object_des(key, in, false), openssl_des(key, in, false)) << "case " << i;
  }
}

TEST(Cdmf, ShortenedKeyIsThePublishedComposition) {
  Block k1, k3;
  std::memcpy(k1.data(), qm_crypt::K1, 8);
  std::memcpy(k3.data(), qm_crypt::K3, 8);
  const unsigned char mask[8] = {0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE};
  for (int i = 0; i < 200; ++i) {
    Block key = random_block();
    Block cleared, middle;
    for (int b = 0; b < 8; ++b) cleared[b] = key[b] & 0xFE;
    Block encrypted = openssl_des(k1, cleared);
    for (int b = 0; b < 8; ++b) middle[b] = (encrypted[b] ^ cleared[b]) & mask[b];
    ASSERT_EQ(shortened(key), openssl_des(k3, middle)) << "case " << i;
  }
}

// encstring against libcrypto's CBC of the whole blocks and the stated tail.
TEST(Cdmf, BlocksAreCbcAndTheTailIsTheKeystreamOfTheLastCipherBlock) {
  const Block key = shortened(random_block());
  qm_crypt::KeySchedule schedule;
  qm_crypt::initktab(key.data(), schedule);
  DES_key_schedule reference;
  DES_cblock raw_key;
  std::memcpy(raw_key, key.data(), 8);
  DES_set_key_unchecked(&raw_key, &reference);
  for (int length : {3, 8, 11, 16, 343, 344}) {
    const std::vector<unsigned char> plain = random_bytes(static_cast<size_t>(length));
    std::vector<unsigned char> masked = plain;
    qm_crypt::encstring(1, schedule, qm_crypt::chain, length, masked.data());

    const int whole = length / 8 * 8;
    std::vector<unsigned char> expected(static_cast<size_t>(length));
    DES_cblock iv;
    std::memcpy(iv, qm_crypt::chain, 8);
    if (whole > 0) DES_ncbc_encrypt(plain.data(), expected.data(), whole, &reference, &iv, DES_ENCRYPT);
    Block last;
    std::memcpy(last.data(), whole > 0 ? expected.data() + whole - 8 : qm_crypt::chain, 8);
    Block keystream = openssl_des(key, last);
    for (int i = whole; i < length; ++i) expected[i] = plain[i] ^ keystream[i - whole];
    EXPECT_EQ(masked, expected) << "length " << length;

    qm_crypt::encstring(0, schedule, qm_crypt::chain, length, masked.data());
    EXPECT_EQ(masked, plain) << "length " << length;
  }
}

// --- Tokens ---------------------------------------------------------------------------------------

qm_ktc_token make_token(int ticket_length, int32_t start, int32_t end) {
  qm_ktc_token token;
  std::vector<unsigned char> bytes = random_bytes(sizeof token);
  std::memcpy(&token, bytes.data(), sizeof token);
  token.startTime = start;
  token.endTime = end;
  token.ticketLen = ticket_length;
  return token;
}

std::vector<unsigned char> bytes_of(const void* data, size_t n) {
  const auto* begin = static_cast<const unsigned char*>(data);
  return std::vector<unsigned char>(begin, begin + n);
}

bool maskable(size_t offset, int ticket_length) {
  return (offset >= 8 && offset < 16) || (offset >= 24 && offset < 24 + static_cast<size_t>(ticket_length));
}

TEST(Token, MaskThenUnmaskRestoresEveryByteAndChangesOnlyKeyAndTicket) {
  // Fixed times: the key comes from them, and with a clock's times a one-byte ticket would now and
  // then be masked into itself (one time in 256).
  const int32_t now = 1700000000;
  for (int length : {0, 1, 7, 8, 9, 10, 11, 343, 344}) {
    qm_ktc_token token = make_token(length, now, now + 3600);
    const std::vector<unsigned char> before = bytes_of(&token, sizeof token);
    EXPECT_EQ(afs_LockToken(nullptr, &token), length / 4) << length;
    const std::vector<unsigned char> masked = bytes_of(&token, sizeof token);
    for (size_t i = 0; i < masked.size(); ++i) {
      if (!maskable(i, length)) {
        ASSERT_EQ(masked[i], before[i]) << "length " << length << " byte " << i;
      }
    }
    EXPECT_NE(std::vector<unsigned char>(masked.begin() + 8, masked.begin() + 16),
              std::vector<unsigned char>(before.begin() + 8, before.begin() + 16));
    if (length > 0) {
      EXPECT_NE(std::vector<unsigned char>(masked.begin() + 24, masked.begin() + 24 + length),
                std::vector<unsigned char>(before.begin() + 24, before.begin() + 24 + length));
    }
    EXPECT_EQ(afs_UnLockToken(nullptr, &token), length / 4) << length;
    EXPECT_EQ(bytes_of(&token, sizeof token), before) << length;
  }
}

TEST(Token, EachTokenIsMaskedWithTheKeyOfItsOwnTimesAndTheScheduleIsReused) {
  qm_ktc_token first = make_token(40, 1000, 2000);
  qm_ktc_token same_times = first;
  qm_ktc_token other_times = first;
  // (Times that differ only in the low bit of a byte give the same DES key: those are its
  // parity bits.)
  other_times.endTime = 3000;
  afs_LockToken(nullptr, &first);  // the cache holds the times 1000 and 2000 now
  const int builds = qm_crypt::schedule_builds;
  afs_LockToken(nullptr, &same_times);
  EXPECT_EQ(qm_crypt::schedule_builds, builds) << "the same times reuse the schedule";
  EXPECT_EQ(bytes_of(&same_times, sizeof same_times), bytes_of(&first, sizeof first));
  afs_LockToken(nullptr, &other_times);
  EXPECT_EQ(qm_crypt::schedule_builds, builds + 1);
  EXPECT_NE(bytes_of(other_times.sessionKey, 8), bytes_of(first.sessionKey, 8));
  // Each unmasks with its own key, also after the other's.
  qm_ktc_token restored = first;
  afs_UnLockToken(nullptr, &restored);
  afs_UnLockToken(nullptr, &other_times);
  EXPECT_EQ(bytes_of(other_times.sessionKey, 8), bytes_of(restored.sessionKey, 8));
  EXPECT_EQ(bytes_of(other_times.ticket, 40), bytes_of(restored.ticket, 40));
}

TEST(Token, TicketLengthOutsideTheFieldChangesNothing) {
  for (int length : {-1, -400, 345, 12000}) {
    qm_ktc_token token = make_token(length, 1000, 2000);
    const std::vector<unsigned char> before = bytes_of(&token, sizeof token);
    EXPECT_EQ(afs_LockToken(nullptr, &token), 0);
    EXPECT_EQ(afs_UnLockToken(nullptr, &token), 0);
    EXPECT_EQ(bytes_of(&token, sizeof token), before);
  }
}

// --- The AFS calls, against the doubles -----------------------------------------------------------

class TokenCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ktc_double::reset();
    std::memset(&server_, 0, sizeof server_);
    std::memset(&client_, 0, sizeof client_);
    std::strcpy(server_.name, "afs");
    std::strcpy(server_.cell, "example.cell");
  }
  // The double's token: the caller's layout's bytes in the AFS client's structure.
  void give(const qm_ktc_token& token) {
    std::memset(&ktc_double::get_token, 0x5A, sizeof ktc_double::get_token);
    std::memcpy(&ktc_double::get_token, &token, 24 + static_cast<size_t>(std::clamp(token.ticketLen, 0, 344)));
    ktc_double::get_token.ticketLen = token.ticketLen;
  }

  ktc_principal server_;
  ktc_principal client_;
  LogCapture log_{D_AFS};
};

TEST_F(TokenCalls, GetTokenMasksWhatTheClientGave) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  qm_ktc_token given = make_token(100, now, now + 3600);
  give(given);
  qm_ktc_token token;
  std::memset(&token, 0xAA, sizeof token);
  EXPECT_EQ(afs_GetToken(&server_, &token, &client_), 1);
  qm_ktc_token expected = given;
  afs_LockToken(nullptr, &expected);
  EXPECT_EQ(bytes_of(&token, 124), bytes_of(&expected, 124));
  EXPECT_EQ(bytes_of(token.ticket + 100, 244), std::vector<unsigned char>(244, 0xAA)) << "beyond the ticket";
  EXPECT_EQ(log_.count_containing("afs_GetToken Service=example.cell, rc=0, errno ="), 1);
}

TEST_F(TokenCalls, GetTokenRefusedOrOverlongLeavesTheTokenUntouched) {
  for (int c = 0; c < 2; ++c) {
    qm_ktc_token given = make_token(c == 0 ? 100 : 345, 1000, 2000);
    give(given);
    ktc_double::get_rc = c == 0 ? 11862791 : 0;
    qm_ktc_token token;
    std::memset(&token, 0xAA, sizeof token);
    EXPECT_EQ(afs_GetToken(&server_, &token, &client_), 0) << c;
    EXPECT_EQ(bytes_of(&token, sizeof token), std::vector<unsigned char>(sizeof token, 0xAA)) << c;
  }
  EXPECT_EQ(log_.count_containing("afs_GetToken Service=example.cell, rc=11862791, errno ="), 1);
}

struct SetCase {
  const char* name;
  int32_t end_from_now;  // the token's end time, from now (0: the end time is 0xFFFFFFFF)
  int ticket_length;
  int client_rc;
  int answer;
  bool reaches_client;
};

class SetTokenCalls : public TokenCalls, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTokenCalls, HandsTheUnmaskedTokenOnAndKeepsTheCallersBytesMasked) {
  const SetCase& c = GetParam();
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  const int32_t end = c.end_from_now == 0 ? static_cast<int32_t>(0xFFFFFFFFu) : now + c.end_from_now;
  qm_ktc_token plain = make_token(c.ticket_length, now - 60, end);
  qm_ktc_token token = plain;
  if (c.ticket_length >= 0 && c.ticket_length <= 344) afs_LockToken(nullptr, &token);
  const std::vector<unsigned char> given = bytes_of(&token, sizeof token);
  ktc_double::set_rc = c.client_rc;
  EXPECT_EQ(afs_SetToken(&server_, &token, &client_), c.answer);
  EXPECT_EQ(bytes_of(&token, sizeof token), given) << "the caller's bytes as given";
  EXPECT_EQ(ktc_double::set_calls, c.reaches_client ? 1 : 0);
  if (c.reaches_client) {
    EXPECT_EQ(bytes_of(&ktc_double::set_token, 24 + static_cast<size_t>(c.ticket_length)),
              bytes_of(&plain, 24 + static_cast<size_t>(c.ticket_length)));
    EXPECT_EQ(ktc_double::set_flags, 0);
    EXPECT_EQ(log_.count_containing("afs_SetToken Service=example.cell, rc=" + std::to_string(c.client_rc) + ", errno ="),
              1);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, SetTokenCalls,
                         ::testing::Values(SetCase{"Live", 3600, 57, 0, 1, true},
                                           SetCase{"Refused", 3600, 57, 5, 2, true},
                                           SetCase{"NeverEnding", 0, 8, 0, 1, true},
                                           SetCase{"Expired", -1, 57, 0, 3, false},
                                           SetCase{"OverlongTicket", 3600, 345, 0, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
