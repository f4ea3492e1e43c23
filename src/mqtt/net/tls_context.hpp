#pragma once
// The server's certificate and key for TLS listeners: loaded from PEM files
// into an OpenSSL context, and loaded again when the files change on disk, so
// that a renewed certificate is used by new connections without a restart.
// Open connections keep the context they started with.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace mqtt::net {

struct TlsFiles {
  std::string cert_file;       // PEM certificate chain, the server's first
  std::string key_file;        // PEM private key
  std::string client_ca_file;  // PEM CAs of required client certificates; empty: none asked for
};

using TlsContextPtr = std::shared_ptr<SSL_CTX>;

// A server context from `files`: TLS 1.2 and 1.3 only, OpenSSL's default
// ciphers, the key checked against the certificate, and with a client CA,
// a client certificate it signed required in the handshake. The error names
// the file at fault and what OpenSSL said of it.
std::expected<TlsContextPtr, std::string> load_tls_context(const TlsFiles& files);

// What OpenSSL's error queue holds, oldest first, as one line; empties it.
std::string take_openssl_errors();

class TlsCertificates {
 public:
  // Loads the files; the error as load_tls_context's.
  static std::expected<std::shared_ptr<TlsCertificates>, std::string> load(TlsFiles files);

  // The context new connections use. Thread-safe.
  TlsContextPtr current() const;
  const TlsFiles& files() const { return files_; }

  enum class Reload { unchanged, reloaded, failed };
  // Loads the files again when one has changed since the last look (its
  // modification time, size or inode). A change that does not load leaves
  // the context in use and is not tried again until the files change once
  // more; `error` then says why. Thread-safe.
  Reload reload_if_changed(std::string& error);

 private:
  struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    bool exists = false;
    bool operator==(const FileStamp&) const = default;
  };
  using Stamps = std::array<FileStamp, 3>;

  TlsCertificates(TlsFiles files, TlsContextPtr context, Stamps stamps);
  static Stamps stamp(const TlsFiles& files);

  const TlsFiles files_;
  mutable std::mutex mutex_;
  TlsContextPtr current_;
  Stamps stamps_;
};

}  // namespace mqtt::net
