/*
 * Keeps one key in a private file and uses it to turn named values into encrypted, authenticated
 * text and back. load_or_create reads or makes the key and the object holds a copy, so seal and
 * open touch no file. seal packs nonce, ciphertext and tag into one blob and encodes it; open
 * takes the blob apart again and returns the plain text only once the tag has verified. A bad key
 * file throws, while a bad sealed value gives nullopt.
 */
#include "platform/protected_data.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/random.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace loomview::platform {
namespace {

// Nonce and tag add a fixed 28 bytes to each value; changing either size makes values already
// stored unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw Error("Cannot set up credential protection");
  return ctx;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string base64_encode(std::string_view data) {
  // Four characters for every started group of three bytes: 28 bytes give 4 * (30 / 3) = 40. The
  // closing NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(data), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims whitespace at both ends, so without this check altered text could still
  // decode.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.back() == '=') --size;
  // Forty characters ending in two '=' decode to a count of 30 bytes, of which 28 are real.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::optional<std::string> read_key_file(const std::filesystem::path& key_file) {
  // O_NOFOLLOW turns a symbolic link into ELOOP, and O_NONBLOCK keeps open() from hanging on a
  // FIFO before the file type can be checked.
  const int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file gives nullopt, which tells load_or_create to make one; other failures
    // throw.
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw Error(std::string(kInvalidCredentialKey));
    throw Error(std::string(kInvalidCredentialKey), system_file_error(errno));
  }
  struct stat st {};
  // The spare byte lets read() return 33 if the file grew after fstat(), which the length test
  // below refuses. got stays -1 when the checks fail.
  std::string key(kCredentialKeyBytes + 1, '\0');
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
      st.st_size == static_cast<off_t>(kCredentialKeyBytes)) {
    got = ::read(fd, key.data(), key.size());
  }
  ::close(fd);
  if (got != static_cast<ssize_t>(kCredentialKeyBytes)) throw Error(std::string(kInvalidCredentialKey));
  key.resize(kCredentialKeyBytes);
  return key;
}

// Recurses up to the nearest existing folder, then makes the missing ones from the top down.
// EEXIST is accepted because another process may have made the folder in between; folders already
// there keep their mode.
void make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty() || std::filesystem::exists(folder)) return;
  make_private_folders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw system_file_error(errno);
}

}  // namespace

CredentialKey CredentialKey::load_or_create(const std::filesystem::path& key_file) {
  std::optional<std::string> key = read_key_file(key_file);
  if (!key) {
    std::string fresh(kCredentialKeyBytes, '\0');
    fill_random({reinterpret_cast<std::uint8_t*>(fresh.data()), fresh.size()}, "Cannot draw a credential key");
    make_private_folders(key_file.parent_path());
    try {
      write_file_no_replace(key_file, fresh, kPrivateFilePerms);
      key = std::move(fresh);
    } catch (const Error& e) {
      // Another process made the key first: use that one.
      if (!e.is(FileErrorKind::already_exists)) throw;
      key = read_key_file(key_file);
      if (!key) throw Error(std::string(kInvalidCredentialKey));
    }
  }
  CredentialKey out;
  std::copy(key->begin(), key->end(), out.key_.begin());
  return out;
}

std::string CredentialKey::seal(std::string_view plain, std::string_view name) const {
  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  fill_random({nonce, kNonceBytes}, "Cannot draw a nonce");
  CipherContext ctx = new_context();
  int len = 0;
  // GCM needs this order: the nonce length before the nonce, then the name with a null output so
  // that it is authenticated but not encrypted, then the plain text. The tag can be fetched only
  // after the final call.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(name), static_cast<int>(name.size())) == 1;
  auto* out = nonce + kNonceBytes;
  ok = ok && EVP_EncryptUpdate(ctx.get(), out, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + plain.size()) == 1;
  if (!ok) throw Error("Cannot protect a credential");
  return std::string(kSealedPrefix) + base64_encode(blob);
}

std::optional<std::string> CredentialKey::open(std::string_view sealed, std::string_view name) const {
  if (!is_sealed(sealed)) return std::nullopt;
  const std::optional<std::string> blob = base64_decode(sealed.substr(kSealedPrefix.size()));
  // Even an empty value carries 28 bytes of nonce and tag, so a shorter blob is malformed.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto* nonce = bytes_of(*blob);
  const std::size_t size = blob->size() - kNonceBytes - kTagBytes;
  const auto* cipher = nonce + kNonceBytes;
  // Holds unverified bytes until EVP_DecryptFinal_ex has checked the tag, so it must not be
  // returned before that.
  std::string plain(size, '\0');
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(cipher + size, cipher + size + kTagBytes, tag.begin());
  CipherContext ctx = new_context();
  int len = 0;
  int tail = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(name), static_cast<int>(name.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace loomview::platform
