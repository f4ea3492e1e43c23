#include "mqtt/net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <utility>

namespace mqtt::net {

namespace {

// The session id context that resumed sessions must match; any fixed value.
constexpr unsigned char session_id_context[] = "mqtt";

// Why `path` cannot be opened for reading, if it cannot.
std::optional<std::string> unreadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string(std::strerror(errno));
  std::fclose(file);
  return std::nullopt;
}

std::string failure(std::string_view what, const std::string& path) {
  std::string detail = take_openssl_errors();
  if (detail.empty()) detail = "not accepted";
  return fmt::format("{} {}: {}", what, path, detail);
}

}  // namespace

std::string take_openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

std::expected<TlsContextPtr, std::string> load_tls_context(const TlsFiles& files) {
  ERR_clear_error();
  for (const auto& [what, path] : {std::pair<std::string_view, const std::string&>{"certificate file", files.cert_file},
                                   {"key file", files.key_file},
                                   {"client CA file", files.client_ca_file}}) {
    if (path.empty()) continue;
    if (auto why = unreadable(path)) return std::unexpected(fmt::format("{} {}: cannot be read: {}", what, path, *why));
  }
  TlsContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return std::unexpected("cannot make a TLS context: " + take_openssl_errors());
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle connections give their record buffers back; writes may be partial
  // and resumed from a buffer list rebuilt elsewhere.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // One read takes in whatever has arrived, not a record header and then its
  // body: a read system call per batch of records instead of two per record.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_id_context(ctx, session_id_context, sizeof session_id_context - 1);
  // The key first: a certificate loaded after a key of another pair drops
  // the key, and the check below then names the mismatch.
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(failure("key file", files.key_file));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
    return std::unexpected(failure("certificate file", files.cert_file));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(
        fmt::format("key file {} does not match the certificate in {}", files.key_file, files.cert_file));
  }
  if (!files.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.client_ca_file.c_str(), nullptr) != 1) {
      return std::unexpected(failure("client CA file", files.client_ca_file));
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca_file.c_str());
    if (names == nullptr) return std::unexpected(failure("client CA file", files.client_ca_file));
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

TlsCertificates::TlsCertificates(TlsFiles files, TlsContextPtr context, Stamps stamps)
    : files_(std::move(files)), current_(std::move(context)), stamps_(stamps) {}

std::expected<std::shared_ptr<TlsCertificates>, std::string> TlsCertificates::load(TlsFiles files) {
  // Stamped before loading: a change while loading is seen at the next look.
  const Stamps stamps = stamp(files);
  auto context = load_tls_context(files);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::shared_ptr<TlsCertificates>(new TlsCertificates(std::move(files), std::move(*context), stamps));
}

TlsContextPtr TlsCertificates::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

TlsCertificates::Stamps TlsCertificates::stamp(const TlsFiles& files) {
  Stamps stamps{};
  const std::string* paths[] = {&files.cert_file, &files.key_file, &files.client_ca_file};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    struct stat info {};
    if (paths[i]->empty() || ::stat(paths[i]->c_str(), &info) != 0) continue;
    FileStamp& s = stamps[i];
    s.exists = true;
    s.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    s.size = static_cast<std::uint64_t>(info.st_size);
    s.inode = static_cast<std::uint64_t>(info.st_ino);
  }
  return stamps;
}

TlsCertificates::Reload TlsCertificates::reload_if_changed(std::string& error) {
  const Stamps now = stamp(files_);
  {
    std::lock_guard lock(mutex_);
    if (now == stamps_) return Reload::unchanged;
    stamps_ = now;
  }
  auto context = load_tls_context(files_);
  if (!context) {
    error = std::move(context.error());
    return Reload::failed;
  }
  std::lock_guard lock(mutex_);
  current_ = std::move(*context);
  return Reload::reloaded;
}

}  // namespace mqtt::net
