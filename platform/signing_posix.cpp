// Release-signing keys on OpenSSL's libcrypto (3.0 and later).

#include "platform/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"
#include "platform/openssl_util.h"
#include "platform/signature.h"

namespace qm::signing {

struct PrivateKey::State {
  openssl::Owned<EVP_PKEY, EVP_PKEY_free> key;
  std::array<unsigned char, 65> point{};
};

namespace {

std::string systemMessage(int code) { return std::strerror(code); }

// The public point of `key`, uncompressed whatever form the key file asked for.
Result<std::array<unsigned char, 65>> publicPoint(EVP_PKEY* key) {
  char uncompressed[] = "uncompressed";
  std::array<unsigned char, 65> point{};
  std::size_t size = 0;
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, uncompressed) != 1 ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
      size != point.size() || point[0] != 0x04)
    return fail(openssl::lastError("reading the public key"));
  return point;
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string folderOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace

PrivateKey::PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

const std::array<unsigned char, 65>& PrivateKey::publicKey() const { return state_->point; }

Result<PrivateKey> PrivateKey::generate(std::string_view path) {
  const std::string file(path);
  auto state = std::make_unique<State>();
  state->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!state->key) return fail(openssl::lastError("making the key (EVP_PKEY_Q_keygen)"));
  auto point = publicPoint(state->key.get());
  if (!point) return std::unexpected(point.error());
  state->point = *point;

  // PKCS#8 is what PEM_write_bio_PrivateKey writes ("BEGIN PRIVATE KEY"): every tool reads it.
  openssl::Owned<BIO, BIO_free_all> pem(BIO_new(BIO_s_secmem()));
  if (!pem || PEM_write_bio_PrivateKey(pem.get(), state->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(openssl::lastError("writing the key as PEM"));
  char* text = nullptr;
  long size = BIO_get_mem_data(pem.get(), &text);

  // O_EXCL: never over an existing key (a lost key is a launcher that trusts nothing one can
  // sign), and never through a link. The mode is set again after the umask has had its say.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail("key file " + file + " exists already: a key is never overwritten");
    return fail("create " + file + ": " + systemMessage(errno));
  }
  bool written =
      ::fchmod(fd, 0600) == 0 && size > 0 && writeAll(fd, text, static_cast<std::size_t>(size)) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(file.c_str());
    return fail("write " + file + ": " + systemMessage(error));
  }
  // The new name is durable once its folder is.
  int folder = ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return PrivateKey(std::move(state));
}

Result<PrivateKey> PrivateKey::load(std::string_view path) {
  const std::string file(path);
  const std::string where = "signing key " + file + ": ";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(where + (errno == ENOENT ? std::string("no such file") : systemMessage(errno)));
  // A key file is about 240 bytes; anything much larger is some other file given by mistake.
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(where + systemMessage(error));
    }
    if (n == 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return fromPem(std::move(text), "signing key " + file);
}

Result<PrivateKey> PrivateKey::fromPem(std::string text, std::string_view source) {
  const std::string where = std::string(source) + ": ";
  openssl::Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // A callback that gives no passphrase: without one, libcrypto would ask for it on the terminal.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  auto state = std::make_unique<State>();
  state->key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  bool encrypted = text.find("ENCRYPTED") != std::string::npos;
  OPENSSL_cleanse(text.data(), text.size());
  openssl::clearErrors();
  if (!state->key) {
    if (encrypted) return fail(where + "the key is protected by a passphrase, which the publisher cannot ask for");
    return fail(where + "not a private key in PEM (keygen makes one)");
  }
  char group[64] = {};
  if (!EVP_PKEY_is_a(state->key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(state->key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    openssl::clearErrors();
    const char* type = EVP_PKEY_get0_type_name(state->key.get());
    std::string what =
        group[0] != '\0' ? "an EC key on " + std::string(group) : "a key of type " + std::string(type ? type : "?");
    return fail(where + what + ", not ECDSA P-256");
  }
  auto point = publicPoint(state->key.get());
  if (!point) return failWrapped(where, point.error());
  state->point = *point;
  return PrivateKey(std::move(state));
}

Result<std::array<unsigned char, 64>> PrivateKey::sign(std::string_view message) const {
  openssl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, state_->key.get(), nullptr) != 1)
    return fail(openssl::lastError("EVP_DigestSignInit_ex"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t derSize = 0;
  if (EVP_DigestSign(context.get(), nullptr, &derSize, bytes, message.size()) != 1)
    return fail(openssl::lastError("EVP_DigestSign"));
  std::string der(derSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(context.get(), out, &derSize, bytes, message.size()) != 1)
    return fail(openssl::lastError("EVP_DigestSign"));

  // DER to r||s, each left-padded to 32 bytes: the form BCryptVerifySignature takes.
  const unsigned char* in = out;
  openssl::Owned<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derSize)));
  std::array<unsigned char, 64> raw{};
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
    return fail(openssl::lastError("converting the signature to r||s"));

  // A signature that does not verify (a fault in the machine, a broken library) would go out to
  // every player and be refused by every launcher: better found here.
  auto valid = signature::verifyP256(state_->point, message, raw);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return fail("the new signature does not verify under its own key");
  return raw;
}

}  // namespace qm::signing
