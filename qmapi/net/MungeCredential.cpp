/*
 * Makes and checks MUNGE credentials through libmunge, with a trial round trip to show that munged
 * answers. Encoding and decoding each open a fresh context, which takes the socket path in force
 * at that moment, so calls share no context. The configured path is shared by the whole process
 * and guarded by a mutex. Success is 0; any other result comes with a text in error.
 */
#include "qm/MungeCredential.h"

#include <munge.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex socket_mutex;
// An empty string means no socket was set. As a function-local static it is built on first use,
// whatever the order of static initialization. Callers hold socket_mutex.
string& socket_setting() {
  static string path;
  return path;
}

// One libmunge context on the socket in use, destroyed with the object.
class MungeContext {
 public:
  // Creation may fail and leave ctx_ null, so open must succeed before get is used.
  MungeContext() : ctx_(munge_ctx_create()) {}
  ~MungeContext() {
    if (ctx_ != nullptr) munge_ctx_destroy(ctx_);
  }
  // A copy would hold the same ctx_ and destroy it a second time.
  MungeContext(const MungeContext&) = delete;
  MungeContext& operator=(const MungeContext&) = delete;

  // 0, or the error number with error filled.
  int open(string& error) {
    if (ctx_ == nullptr) {
      error = "cannot make a libmunge context";
      return EMUNGE_NO_MEMORY;
    }
    string path = MungeCredential::socket();
    munge_err_t rc = munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, path.chars());
    if (rc != EMUNGE_SUCCESS) return fail(rc, error);
    return 0;
  }
  int fail(munge_err_t rc, string& error) const {
    // The context's own message is preferred as the more specific one; munge_strerror covers a
    // context that has none.
    const char* text = ctx_ != nullptr ? munge_ctx_strerror(ctx_) : nullptr;
    error = text != nullptr ? text : munge_strerror(rc);
    return static_cast<int>(rc);
  }
  munge_ctx_t get() const { return ctx_; }

 private:
  munge_ctx_t ctx_;
};

}  // namespace

string MungeCredential::socket() {
  {
    std::lock_guard<std::mutex> guard(socket_mutex);
    if (socket_setting().length() > 0) return socket_setting();
  }
  // libmunge's compiled-in default, as a fresh context reports it.
  munge_ctx_t ctx = munge_ctx_create();
  string path;
  char* text = nullptr;
  // text points into the context, so path is filled before the context is destroyed.
  if (ctx != nullptr && munge_ctx_get(ctx, MUNGE_OPT_SOCKET, &text) == EMUNGE_SUCCESS) path = text;
  if (ctx != nullptr) munge_ctx_destroy(ctx);
  return path;
}

// An empty path brings back libmunge's default. Contexts already open keep the socket they were
// given.
void MungeCredential::set_socket(const string& path) {
  std::lock_guard<std::mutex> guard(socket_mutex);
  socket_setting() = path;
}

// A ttl of 0 or less leaves libmunge's default lifetime in place. On failure credential is left
// unchanged.
int MungeCredential::encode(const Bytes& payload, int ttl, string& credential, string& error) {
  MungeContext ctx;
  int rc = ctx.open(error);
  if (rc != 0) return rc;
  if (ttl > 0) {
    munge_err_t set = munge_ctx_set(ctx.get(), MUNGE_OPT_TTL, ttl);
    if (set != EMUNGE_SUCCESS) return ctx.fail(set, error);
  }
  char* text = nullptr;
  const void* bytes = payload.empty() ? nullptr : payload.data();
  munge_err_t made = munge_encode(&text, ctx.get(), bytes, static_cast<int>(payload.size()));
  if (made != EMUNGE_SUCCESS) {
    free(text);
    return ctx.fail(made, error);
  }
  credential = text;
  free(text);
  return 0;
}

// decoded is written only after munge_decode succeeds, so a refused credential leaves it as the
// caller passed it.
int MungeCredential::decode(const string& credential, Decoded& decoded, string& error) {
  MungeContext ctx;
  int rc = ctx.open(error);
  if (rc != 0) return rc;
  void* bytes = nullptr;
  int length = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  munge_err_t got = munge_decode(credential.chars(), ctx.get(), &bytes, &length, &uid, &gid);
  // libmunge hands out the payload even for some refusals; it is never used then.
  if (got != EMUNGE_SUCCESS) {
    free(bytes);
    return ctx.fail(got, error);
  }
  decoded.uid = uid;
  decoded.gid = gid;
  const unsigned char* start = static_cast<const unsigned char*>(bytes);
  decoded.payload.assign(start, start + (length > 0 ? length : 0));
  free(bytes);
  struct in_addr origin = {};
  // A missing origin address does not fail the decode; decoded.origin then keeps its earlier
  // value.
  if (munge_ctx_get(ctx.get(), MUNGE_OPT_ADDR4, &origin) == EMUNGE_SUCCESS) decoded.origin = origin;
  return 0;
}

// Whatever error number the round trip gives, the caller sees only 1, and error names the socket
// that was tried.
int MungeCredential::check_available(string& error) {
  // There is no terminating zero, so sizeof gives exactly the 5 payload bytes.
  static const unsigned char kTrial[] = {'t', 'r', 'i', 'a', 'l'};
  Bytes payload(kTrial, kTrial + sizeof(kTrial));
  string credential;
  string why;
  int rc = encode(payload, 0, credential, why);
  Decoded decoded;
  if (rc == 0) rc = decode(credential, decoded, why);
  if (rc == 0 && decoded.payload != payload) {
    rc = 1;
    why = "the trial credential came back changed";
  }
  if (rc == 0) return 0;
  error = string("Cannot reach munged at MUNGE_SOCKET ") + socket() + ": " + why;
  return 1;
}
