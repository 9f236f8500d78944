// A self-signed certificate for 127.0.0.1 and its key, written to PEM files
// in a temporary directory that goes away with the object.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace orvane::testing {

class TestCertificate {
 public:
  TestCertificate() {
    char dir[] = "/tmp/orvane-tls-XXXXXX";
    // When no directory can be made, ok stays false, the paths stay empty and the destructor
    // removes nothing.
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    certFile = dir_ + "/cert.pem";
    keyFile = dir_ + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Short-circuiting means the key file is written only after signing and the certificate file
    // have succeeded.
    ok = X509_sign(cert, key, EVP_sha256()) > 0 &&
         write(certFile, [&](FILE* out) { return PEM_write_X509(out, cert) == 1; }) &&
         write(keyFile, [&](FILE* out) {
           return PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
         });
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TestCertificate() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  bool ok = false;  // both files written
  std::string certFile;
  std::string keyFile;

 private:
  template <typename Fill>
  static bool write(const std::string& path, Fill fill) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    bool filled = fill(out);
    // fclose is checked as well, since buffered data can fail to reach the file only when it is
    // closed.
    return std::fclose(out) == 0 && filled;
  }

  std::string dir_;
};

}  // namespace orvane::testing
