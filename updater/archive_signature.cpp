// CheckArchiveSignature: the keys beside the updater, the signature beside
// the archive, and the archive's bytes through the reader's own stream.
#include "updater/archive_signature.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/holders.h"
#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"
#include "updater/signature.h"

namespace {

// Reads the trusted keys. 1 when there is no keys file, 0 with the list, or
// UERR_SIGNATURE after logging why the file is unusable.
int read_keys(const char* keys_path, KeyList* keys) {
  int err;
  int line;
  switch (read_key_list_file(keys_path, keys, &err, &line)) {
    case KeyFileResult::kOk:
      return 0;
    case KeyFileResult::kMissing:
      return 1;
    case KeyFileResult::kNoMemory:
      LOG("CheckArchiveSignature: failed to allocate the keys buffer: %s", keys_path);
      return UERR_SIGNATURE;
    case KeyFileResult::kError:
      LOG("CheckArchiveSignature: unreadable keys file: %s, err: %d", keys_path, err);
      return UERR_SIGNATURE;
    case KeyFileResult::kTooLarge:
      LOG("CheckArchiveSignature: malformed keys file: %s: larger than %zu bytes", keys_path,
          kKeyListFileMax);
      return UERR_SIGNATURE;
    case KeyFileResult::kEmpty:
      LOG("CheckArchiveSignature: empty keys file, no key listed: %s", keys_path);
      return UERR_SIGNATURE;
    case KeyFileResult::kMalformed:
      LOG("CheckArchiveSignature: malformed keys file: %s, line %d", keys_path, line);
      return UERR_SIGNATURE;
    case KeyFileResult::kTooMany:
      LOG("CheckArchiveSignature: malformed keys file: %s, more than %d keys", keys_path,
          kMaxListedKeys);
      return UERR_SIGNATURE;
  }
  return UERR_SIGNATURE;
}

// Reads the signature file beside the archive. 0 or UERR_SIGNATURE after
// logging the cause.
int read_signature(const char* archive_path, SignatureFile* signature) {
  char path[kMaxPath];
  if (!format_path(path, "%s%s", archive_path, kSignatureSuffix)) {
    LOG("CheckArchiveSignature: signature path too long: %s%s", archive_path, kSignatureSuffix);
    return UERR_SIGNATURE;
  }
  char text[kSignatureFileMax];
  size_t size;
  int err;
  switch (read_small_file(path, text, sizeof text, &size, &err)) {
    case SmallFileResult::kMissing:
      LOG("CheckArchiveSignature: missing signature: %s", path);
      return UERR_SIGNATURE;
    case SmallFileResult::kError:
      LOG("CheckArchiveSignature: unreadable signature file: %s, err: %d", path, err);
      return UERR_SIGNATURE;
    case SmallFileResult::kTooLarge:
    case SmallFileResult::kOk:
      break;
  }
  if (size == sizeof text || !parse_signature_file(text, size, signature)) {
    LOG("CheckArchiveSignature: malformed signature file: %s", path);
    return UERR_SIGNATURE;
  }
  return 0;
}

}  // namespace

bool updater_keys_path(char* path, size_t size) {
  const size_t suffix = sizeof kKeysSuffix - 1;
  if (size <= suffix) {
    errno = ENAMETOOLONG;
    return false;
  }
  const ssize_t n = readlink("/proc/self/exe", path, size - suffix);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= size - suffix) {
    errno = ENAMETOOLONG;
    return false;
  }
  path[n] = '\0';
  // A program file that was deleted or replaced while it runs reads as
  // "<path> (deleted)": its keys can no longer be told.
  if (access(path, F_OK) != 0) return false;
  memcpy(path + n, kKeysSuffix, suffix + 1);
  return true;
}

int CheckArchiveSignature(const char* archive_path, FILE* archive) {
  char keys_path[kMaxPath];
  if (!updater_keys_path(keys_path, sizeof keys_path)) {
    // Without the program's own path there is no telling whether keys are
    // configured; an update that might need a signature is not applied.
    LOG_ERRNO("CheckArchiveSignature: cannot find the updater program: %s, err: %d", "/proc/self/exe");
    return UERR_SIGNATURE;
  }
  return CheckArchiveSignatureWithKeys(keys_path, archive_path, archive);
}

int CheckArchiveSignatureWithKeys(const char* keys_path, const char* archive_path,
                                  FILE* archive) {
  KeyList keys;
  const int keys_rv = read_keys(keys_path, &keys);
  if (keys_rv == 1) {
    LOG("CheckArchiveSignature: no keys file %s: the archive signature was not checked",
        keys_path);
    return 0;
  }
  if (keys_rv != 0) return keys_rv;
  if (!signature_init()) {
    LOG("CheckArchiveSignature: libsodium cannot be initialised");
    return UERR_SIGNATURE;
  }

  SignatureFile signature;
  const int sig_rv = read_signature(archive_path, &signature);
  if (sig_rv != 0) return sig_rv;

  char key_text[kPublicKeyTextSize];
  format_public_key(signature.key, key_text);
  if (!key_listed(keys, signature.key)) {
    LOG("CheckArchiveSignature: key not listed in %s: %s", keys_path, key_text);
    return UERR_SIGNATURE;
  }

  bool valid = false;
  int err = EBADF;
  if (archive == nullptr || !verify_stream(archive, signature, &valid, &err)) {
    LOG("CheckArchiveSignature: failed to read the archive: %s, err: %d", archive_path, err);
    return UERR_SIGNATURE;
  }
  if (!valid) {
    LOG("CheckArchiveSignature: bad signature: %s%s does not match the archive %s", archive_path,
        kSignatureSuffix, archive_path);
    return UERR_SIGNATURE;
  }
  LOG("CheckArchiveSignature: archive signature verified, key %s", key_text);
  return 0;
}
