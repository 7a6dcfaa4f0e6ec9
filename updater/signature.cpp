// Keys, signatures and their files, over libsodium's Ed25519ph.
#include "updater/signature.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/holders.h"

static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kSecretKeyBytes == crypto_sign_SECRETKEYBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);
static_assert(kPublicKeyTextSize == sodium_base64_ENCODED_LEN(kPublicKeyBytes,
                                                              sodium_base64_VARIANT_ORIGINAL));
static_assert(kSignatureTextSize == sodium_base64_ENCODED_LEN(kSignatureBytes,
                                                              sodium_base64_VARIANT_ORIGINAL));
static_assert(kSecretKeyTextSize == sodium_base64_ENCODED_LEN(kSecretKeyBytes,
                                                              sodium_base64_VARIANT_ORIGINAL));

namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
// Bytes read from the archive per step while it is hashed.
constexpr size_t kStreamChunk = 262144;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of a text: [begin, end) without its "\n" and without one "\r"
// before it.
struct Line {
  const char* begin;
  const char* end;
};

// Splits off the next line at *cursor; false at the end of the text. A text
// that ends with "\n" has no empty line after it.
bool next_line(const char** cursor, const char* text_end, Line* line) {
  if (*cursor >= text_end) return false;
  const char* nl = static_cast<const char*>(memchr(*cursor, '\n', text_end - *cursor));
  line->begin = *cursor;
  line->end = nl ? nl : text_end;
  *cursor = nl ? nl + 1 : text_end;
  if (line->end > line->begin && line->end[-1] == '\r') --line->end;
  return true;
}

// The next blank-separated item of a line, or false when only blanks remain.
bool next_item(const char** cursor, const char* end, const char** item, size_t* length) {
  const char* p = *cursor;
  while (p < end && is_blank(*p)) ++p;
  if (p == end) {
    *cursor = p;
    return false;
  }
  const char* start = p;
  while (p < end && !is_blank(*p)) ++p;
  *item = start;
  *length = static_cast<size_t>(p - start);
  *cursor = p;
  return true;
}

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Exactly `want` bytes from canonical padded base64 of exactly the length
// that many bytes take.
bool decode(const char* text, size_t length, uint8_t* out, size_t want) {
  if (length != 4 * ((want + 2) / 3)) return false;
  // libsodium 1.0.18 maps some bytes above 127 to base64 values instead of
  // refusing them (found by fuzz/signature_fuzz.cpp), which would give a key
  // or signature a second spelling; only the standard alphabet is let through.
  for (size_t i = 0; i < length; ++i) {
    if (!is_base64_char(static_cast<unsigned char>(text[i]))) return false;
  }
  size_t decoded = 0;
  if (sodium_base642bin(out, want, text, length, nullptr, &decoded, nullptr, kVariant) != 0) {
    return false;
  }
  return decoded == want;
}

// The text as exactly one line: false when a second line follows.
bool single_line(const char* text, size_t size, Line* line) {
  const char* cursor = text;
  const char* end = text + size;
  if (!next_line(&cursor, end, line)) return false;
  return cursor == end;
}

enum class KeyLine { kKey, kNothing, kBad };

KeyLine parse_key_line(const Line& line, PublicKey* key) {
  const char* cursor = line.begin;
  const char* item;
  size_t length;
  if (!next_item(&cursor, line.end, &item, &length)) return KeyLine::kNothing;
  if (item[0] == '#') return KeyLine::kNothing;
  // Whatever follows the key and a blank is its comment.
  return decode(item, length, key->bytes, kPublicKeyBytes) ? KeyLine::kKey : KeyLine::kBad;
}

// Hashes every byte of the stream from its start into `state`.
bool hash_stream(FILE* fp, crypto_sign_state* state, int* read_errno) {
  *read_errno = 0;
  if (fseeko(fp, 0, SEEK_SET) != 0) {
    *read_errno = errno;
    return false;
  }
  auto* buffer = static_cast<unsigned char*>(malloc(kStreamChunk));
  if (buffer == nullptr) {
    *read_errno = ENOMEM;
    return false;
  }
  errno = 0;
  size_t n;
  while ((n = fread(buffer, 1, kStreamChunk, fp)) > 0) {
    crypto_sign_update(state, buffer, n);
  }
  const bool ok = !ferror(fp);
  if (!ok) *read_errno = errno;
  free(buffer);
  return ok;
}

}  // namespace

SecretKey::SecretKey() { memset(bytes, 0, sizeof bytes); }
SecretKey::~SecretKey() { sodium_memzero(bytes, sizeof bytes); }

bool signature_init() { return sodium_init() >= 0; }

bool parse_signature_file(const char* text, size_t size, SignatureFile* out) {
  Line line;
  if (!single_line(text, size, &line)) return false;
  const char* cursor = line.begin;
  const char *sig, *key, *extra;
  size_t sig_length, key_length, extra_length;
  return next_item(&cursor, line.end, &sig, &sig_length) &&
         next_item(&cursor, line.end, &key, &key_length) &&
         !next_item(&cursor, line.end, &extra, &extra_length) &&
         decode(sig, sig_length, out->signature, kSignatureBytes) &&
         decode(key, key_length, out->key.bytes, kPublicKeyBytes);
}

bool parse_secret_key_file(const char* text, size_t size, SecretKey* out) {
  Line line;
  if (!single_line(text, size, &line)) return false;
  const char* cursor = line.begin;
  const char* item;
  size_t length;
  if (!next_item(&cursor, line.end, &item, &length) ||
      !decode(item, length, out->bytes, kSecretKeyBytes)) {
    return false;
  }
  // The second half must be the public key of the first.
  SecretKey derived;
  uint8_t pub[kPublicKeyBytes];
  crypto_sign_seed_keypair(pub, derived.bytes, out->bytes);
  return sodium_memcmp(derived.bytes, out->bytes, kSecretKeyBytes) == 0;
}

KeyListResult parse_key_list(const char* text, size_t size, KeyList* out, int* bad_line) {
  out->count = 0;
  *bad_line = 0;
  const char* cursor = text;
  const char* end = text + size;
  Line line;
  int number = 0;
  while (next_line(&cursor, end, &line)) {
    ++number;
    PublicKey key;
    switch (parse_key_line(line, &key)) {
      case KeyLine::kNothing:
        continue;
      case KeyLine::kBad:
        *bad_line = number;
        return KeyListResult::kMalformed;
      case KeyLine::kKey:
        if (out->count == kMaxListedKeys) {
          *bad_line = number;
          return KeyListResult::kTooMany;
        }
        out->keys[out->count++] = key;
        break;
    }
  }
  return out->count > 0 ? KeyListResult::kOk : KeyListResult::kEmpty;
}

bool key_listed(const KeyList& list, const PublicKey& key) {
  for (int i = 0; i < list.count; ++i) {
    if (memcmp(list.keys[i].bytes, key.bytes, kPublicKeyBytes) == 0) return true;
  }
  return false;
}

void format_public_key(const PublicKey& key, char (&text)[kPublicKeyTextSize]) {
  sodium_bin2base64(text, sizeof text, key.bytes, sizeof key.bytes, kVariant);
}

void format_signature(const uint8_t (&signature)[kSignatureBytes],
                      char (&text)[kSignatureTextSize]) {
  sodium_bin2base64(text, sizeof text, signature, sizeof signature, kVariant);
}

void format_secret_key(const SecretKey& key, char (&text)[kSecretKeyTextSize]) {
  sodium_bin2base64(text, sizeof text, key.bytes, sizeof key.bytes, kVariant);
}

void public_key_of(const SecretKey& key, PublicKey* out) {
  crypto_sign_ed25519_sk_to_pk(out->bytes, key.bytes);
}

void generate_key_pair(SecretKey* secret, PublicKey* pub) {
  crypto_sign_keypair(pub->bytes, secret->bytes);
}

bool sign_stream(FILE* fp, const SecretKey& key, uint8_t (&signature)[kSignatureBytes],
                 int* read_errno) {
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (!hash_stream(fp, &state, read_errno)) return false;
  crypto_sign_final_create(&state, signature, nullptr, key.bytes);
  return true;
}

bool verify_stream(FILE* fp, const SignatureFile& signature, bool* valid, int* read_errno) {
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (!hash_stream(fp, &state, read_errno)) return false;
  *valid = crypto_sign_final_verify(&state, signature.signature, signature.key.bytes) == 0;
  return true;
}

SmallFileResult read_small_file(const char* path, char* buffer, size_t max, size_t* size,
                                int* err) {
  *size = 0;
  *err = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    struct stat st;
    // Only the absence of any entry counts as missing; a dangling link or an
    // entry that cannot be reached is a file that cannot be read.
    if (*err == ENOENT && lstat(path, &st) != 0 && errno == ENOENT) {
      return SmallFileResult::kMissing;
    }
    return SmallFileResult::kError;
  }
  SmallFileResult result = SmallFileResult::kOk;
  for (;;) {
    char extra;
    // Reads into the buffer until it is full, then one byte more to find out
    // whether the file is larger.
    const bool full = *size == max;
    const ssize_t n = full ? read(fd, &extra, 1) : read(fd, buffer + *size, max - *size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      result = SmallFileResult::kError;
      break;
    }
    if (n == 0) break;
    if (full) {
      result = SmallFileResult::kTooLarge;
      break;
    }
    *size += static_cast<size_t>(n);
  }
  close(fd);
  return result;
}

KeyFileResult read_key_list_file(const char* path, KeyList* out, int* err, int* bad_line) {
  *err = 0;
  *bad_line = 0;
  ScopedMalloc<char> text{static_cast<char*>(malloc(kKeyListFileMax))};
  if (!text) return KeyFileResult::kNoMemory;
  size_t size;
  switch (read_small_file(path, text.get(), kKeyListFileMax, &size, err)) {
    case SmallFileResult::kOk:
      break;
    case SmallFileResult::kMissing:
      return KeyFileResult::kMissing;
    case SmallFileResult::kError:
      return KeyFileResult::kError;
    case SmallFileResult::kTooLarge:
      return KeyFileResult::kTooLarge;
  }
  switch (parse_key_list(text.get(), size, out, bad_line)) {
    case KeyListResult::kOk:
      return KeyFileResult::kOk;
    case KeyListResult::kEmpty:
      return KeyFileResult::kEmpty;
    case KeyListResult::kMalformed:
      return KeyFileResult::kMalformed;
    case KeyListResult::kTooMany:
      return KeyFileResult::kTooMany;
  }
  return KeyFileResult::kMalformed;
}
