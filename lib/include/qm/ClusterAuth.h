// qm_cluster_auth: the key material with which the clusters of a multicluster authenticate each
// other, made by the procedural interface (interface version 332).
//
// Operation 0 (the only one) creates, as the caller, in the key directory (CLUSTER_KEY_DIR of the
// configuration, kClusterAuthDirectory by default; the configuration is read when no reading was
// made and a keyword file is there):
//  - id_rsa: an RSA key of 3072 bits, PEM in PKCS#8 form, unencrypted, mode 0600;
//  - id_rsa.cert: a self-signed X.509 v3 certificate of that key (subject and issuer CN this
//    machine's full host name, a random positive 64-bit serial number, valid 3650 days from now,
//    signed with SHA-256, basic constraints CA), PEM, mode 0644;
//  - the directories: the key directory's parent 0755 when it is absent, the key directory and
//    authorized_keys in it 0700.
// A cluster makes its key material once and copies it to each of its hosts that takes requests
// from other clusters or sends them; another cluster files the certificate in its authorized_keys
// under this cluster's name.
// Every directory it uses must be a real directory (no symbolic link) owned by the caller and not
// writable by group or others; an existing key or certificate is never replaced. The files are
// written under temporary names in kClusterAuthDirectory, flushed, and linked into place (a link
// never replaces a file); on any failure the files and directories this call made are taken away
// again, so nothing is left half made. No message and no log line holds key text.
//
// Answers 0 on success; -1 for another interface version, -2 for a missing record, a missing
// error pointer (then nothing is handed out) or an unknown operation, -3 when the key material
// cannot be made. A failure hands the caller a new error
// object (*error; the caller owns it and prints it with qm_error) whose messages name the path
// and the reason; a success leaves *error as it was.
//
// The relays of the schedds read them (the multicluster layer, docs/design.md).
#ifndef QM_CLUSTERAUTH_H
#define QM_CLUSTERAUTH_H

#include <string>

class QmError;

// The names in a key directory.
constexpr const char* kClusterAuthKeyName = "id_rsa";
constexpr const char* kClusterAuthCertificateName = "id_rsa.cert";
constexpr const char* kClusterAuthAuthorizedKeysName = "authorized_keys";

constexpr const char* kClusterAuthProductDirectory = "/var/opt/Qmill/";
constexpr const char* kClusterAuthDirectory = "/var/opt/Qmill/ssl/";
constexpr const char* kClusterAuthKey = "/var/opt/Qmill/ssl/id_rsa";
constexpr const char* kClusterAuthCertificate = "/var/opt/Qmill/ssl/id_rsa.cert";
constexpr const char* kClusterAuthAuthorizedKeys = "/var/opt/Qmill/ssl/authorized_keys/";

// The parameter record: the operation (0 creates the key material) and a word that is 0.
struct QM_cluster_auth_param {
  int* operation = nullptr;
  long reserved = 0;
};

enum { QM_CLUSTER_AUTH_CREATE = 0 };

int qm_cluster_auth(int version, QmError** error, QM_cluster_auth_param* param);

// Operation 0 in the given key directory (an absolute path): 0, or -3 with the error object.
int create_cluster_key_material(const std::string& key_directory, QmError** error);
// The key directory of the configuration (see above); empty when a keyword file is there but
// cannot be read.
std::string cluster_key_directory();
// The directory a key directory lies in.
std::string cluster_key_parent(const std::string& directory);

#endif
