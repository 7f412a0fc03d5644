// qm_cluster_auth: the cluster authentication key material (see qm/ClusterAuth.h), made with
// OpenSSL 3.
#include "qm/ClusterAuth.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/MachineTable.h"
#include "qm/QmError.h"

namespace {

constexpr int kInterfaceVersion = 332;
constexpr int kKeyBits = 3072;
constexpr long kValidDays = 3650;
constexpr mode_t kProductDirectoryMode = 0755;
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertificateMode = 0644;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// A path without the trailing slash of the library's directory constants.
std::string directory_path(const char* constant) {
  std::string path = constant;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// OpenSSL's reason for the last failure (its queue emptied), or the fallback.
std::string openssl_reason(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string reason = fallback;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return reason;
}

// One run of the operation: what it made so far, taken away again unless it is kept.
class KeyMaterial {
 public:
  ~KeyMaterial() {
    if (kept_) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) unlink(it->c_str());
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) rmdir(it->c_str());
  }

  // The error object of the first failure (null while none).
  QmError* failure() const { return failure_; }

  void fail(const char* format, const std::string& path, const std::string& reason) {
    if (failure_ == nullptr) {
      failure_ = new QmError(-3, QmError::ERROR, 0, 0, format, dprintf_command(), path.c_str(), reason.c_str());
    }
  }

  // The directory as the caller's own: made with the mode when absent, else it must be a real
  // directory of the caller that neither group nor others may write.
  bool directory(const std::string& path, mode_t mode) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return refuse_directory(path, std::strerror(errno));
      if (mkdir(path.c_str(), mode) != 0) {
        fail("%s: Unable to create the directory %s: %s.\n", path, std::strerror(errno));
        return false;
      }
      directories_.push_back(path);
      // The mode exactly, whatever the caller's file-creation mask.
      if (chmod(path.c_str(), mode) != 0 || lstat(path.c_str(), &st) != 0) {
        fail("%s: Unable to create the directory %s: %s.\n", path, std::strerror(errno));
        return false;
      }
    }
    if (S_ISLNK(st.st_mode)) return refuse_directory(path, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse_directory(path, "it is not a directory");
    if (st.st_uid != geteuid()) return refuse_directory(path, "it is not owned by the caller");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse_directory(path, "group or others may write in it");
    return true;
  }

  // Refuses a file that is there already (a symbolic link, even a dangling one, included).
  bool absent(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      fail("%s: The file %s exists already; the cluster authentication keys are not replaced (%s).\n", path,
           "remove both files to make new ones");
      return false;
    }
    if (errno != ENOENT) {
      fail("%s: Unable to look at the file %s: %s.\n", path, std::strerror(errno));
      return false;
    }
    return true;
  }

  // Writes the file under a temporary name in the directory (mode exactly as given), flushes it
  // and answers the temporary name; empty after a failure.
  template <class Writer>
  std::string temporary(const std::string& directory, const std::string& final_path, mode_t mode, Writer write_text) {
    std::string pattern = directory + "/.new.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
      fail("%s: Unable to write the file %s: %s.\n", final_path, std::strerror(errno));
      return "";
    }
    std::string made = name.data();
    files_.push_back(made);
    bool ok = fchmod(fd, mode) == 0;
    std::string reason = ok ? "" : std::strerror(errno);
    if (ok) {
      BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
      errno = 0;
      ok = bio != nullptr && write_text(bio) && BIO_flush(bio) == 1;
      if (!ok) reason = errno != 0 ? std::strerror(errno) : openssl_reason("the text could not be written");
      ERR_clear_error();
      BIO_free(bio);
    }
    if (ok && fsync(fd) != 0) {
      ok = false;
      reason = std::strerror(errno);
    }
    if (::close(fd) != 0 && ok) {
      ok = false;
      reason = std::strerror(errno);
    }
    if (!ok) {
      fail("%s: Unable to write the file %s: %s.\n", final_path, reason);
      return "";
    }
    return made;
  }

  // Links the temporary file to its place; a file already there is never replaced.
  bool place(const std::string& temporary_path, const std::string& final_path) {
    if (link(temporary_path.c_str(), final_path.c_str()) != 0) {
      if (errno == EEXIST) return absent(final_path);
      fail("%s: Unable to write the file %s: %s.\n", final_path, std::strerror(errno));
      return false;
    }
    files_.push_back(final_path);
    return true;
  }

  // Success: the final files and the directories stay; the temporary names go.
  void keep(const std::string& directory) {
    for (const std::string& file : files_) {
      if (file.find("/.new.") != std::string::npos) unlink(file.c_str());
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      ::close(fd);
    }
    kept_ = true;
  }

 private:
  bool refuse_directory(const std::string& path, const std::string& reason) {
    fail("%s: The directory %s cannot hold the cluster authentication keys: %s.\n", path, reason);
    return false;
  }

  std::vector<std::string> directories_;  // made by this run, in the order made
  std::vector<std::string> files_;        // temporary and placed files of this run
  QmError* failure_ = nullptr;
  bool kept_ = false;
};

Key make_key(std::string& reason) {
  Key key(EVP_RSA_gen(kKeyBits));
  if (!key) reason = openssl_reason("the RSA key could not be generated");
  return key;
}

// A random serial number of 64 bits, positive and not zero.
bool set_serial(X509* certificate) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  bytes[7] |= 0x01;
  std::unique_ptr<BIGNUM, BignumFree> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  OPENSSL_cleanse(bytes, sizeof bytes);
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value)));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

Certificate make_certificate(EVP_PKEY* key, const std::string& host, std::string& reason) {
  Certificate certificate(X509_new());
  X509_NAME* name = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
  bool ok = name != nullptr && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
            set_serial(certificate.get()) && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, nullptr) != nullptr &&
            X509_set_pubkey(certificate.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(certificate.get(), name) == 1 &&
            add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            add_extension(certificate.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(certificate.get(), key, EVP_sha256()) > 0;
  if (!ok) {
    reason = openssl_reason("the certificate could not be made");
    certificate.reset();
  }
  return certificate;
}

}  // namespace

int create_cluster_key_material(const std::string& key_directory, QmError** error) {
  const std::string directory = directory_path(key_directory.c_str());
  const std::string product = directory_path(cluster_key_parent(directory).c_str());
  const std::string authorized = directory + "/" + kClusterAuthAuthorizedKeysName;
  const std::string key_path = directory + "/" + kClusterAuthKeyName;
  const std::string certificate_path = directory + "/" + kClusterAuthCertificateName;
  if (directory.empty() || directory[0] != '/') {
    *error = new QmError(-3, QmError::ERROR, 0, 0, "%s: The key directory \"%s\" is not an absolute path.\n",
                         dprintf_command(), key_directory.c_str());
    return -3;
  }

  KeyMaterial made;
  bool ok = made.directory(product, kProductDirectoryMode) && made.directory(directory, kPrivateDirectoryMode) &&
            made.absent(key_path) && made.absent(certificate_path) &&
            made.directory(authorized, kPrivateDirectoryMode);
  std::string reason;
  Key key;
  Certificate certificate;
  if (ok) {
    key = make_key(reason);
    if (!key) made.fail("%s: Unable to make the key %s: %s.\n", key_path, reason);
  }
  if (key) {
    certificate = make_certificate(key.get(), local_host_name().chars(), reason);
    if (!certificate) made.fail("%s: Unable to make the certificate %s: %s.\n", certificate_path, reason);
  }
  std::string key_temporary, certificate_temporary;
  if (certificate) {
    key_temporary = made.temporary(directory, key_path, kKeyMode, [&](BIO* bio) {
      return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
  }
  if (!key_temporary.empty()) {
    certificate_temporary = made.temporary(directory, certificate_path, kCertificateMode,
                                           [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; });
  }
  if (!certificate_temporary.empty() && made.place(key_temporary, key_path) &&
      made.place(certificate_temporary, certificate_path)) {
    made.keep(directory);
    return 0;
  }
  *error = made.failure();
  return -3;
}

std::string cluster_key_parent(const std::string& directory) {
  std::string path = directory_path(directory.c_str());
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string cluster_key_directory() {
  if (ApiProcess::config() == nullptr) {
    // Only a keyword file that is there is read: without one the library's default holds.
    const char* named = std::getenv("QMILL_CONFIG");
    std::string file = named != nullptr && *named != '\0' ? named : "/etc/qmill/Qmill_config";
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return directory_path(kClusterAuthDirectory);
    ApiProcess::create(1);
    if (ApiProcess::config() == nullptr) return std::string();
  }
  return QmConfig::this_cluster->cluster_key_dir().chars();
}

int qm_cluster_auth(int version, QmError** error, QM_cluster_auth_param* param) {
  if (error == nullptr) return -2;
  if (version != kInterfaceVersion) {
    *error = new QmError(-1, QmError::ERROR, 0, 0, "%s: The interface version %d is not supported; it is %d.\n",
                         dprintf_command(), version, kInterfaceVersion);
    return -1;
  }
  if (param == nullptr || param->operation == nullptr || *param->operation != QM_CLUSTER_AUTH_CREATE) {
    *error = new QmError(-2, QmError::ERROR, 0, 0, "%s: No known cluster authentication operation was given.\n",
                         dprintf_command());
    return -2;
  }
  std::string directory = cluster_key_directory();
  if (directory.empty()) {
    *error = new QmError(-3, QmError::ERROR, 0, 0,
                         "%s: The configuration cannot be read: the directory of the keys (CLUSTER_KEY_DIR) is not "
                         "known.\n",
                         dprintf_command());
    return -3;
  }
  return create_cluster_key_material(directory, error);
}
