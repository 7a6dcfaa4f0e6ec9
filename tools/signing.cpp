// Key files, signature files and archive verification for the tools.
#include "tools/signing.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Makes key pairs and signature files and checks archives against them. Outputs go through
// write_text_file, which uses write_all to fill a temporary and only then gives it the final name.
// Signing loads the secret key, streams the archive through sign_stream and stores the signature
// together with the public key derived from the secret one. Verification runs the other way: key
// lists, signature file, key lookup, and the archive itself last. The public functions that use
// keys call init first, because libsodium must be initialised before its other functions are used.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the write before any byte is written is no failure, so the same
    // range is tried again. A short write just advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` with `mode` into a private temporary beside `path`, then
// gives it the final name: by a link, which refuses an existing file, or
// with `replace` by a rename, which replaces it. Nothing partial is ever
// visible under `path`.
bool write_text_file(const std::string& path, const std::string& text, mode_t mode, bool replace,
                     std::string* error) {
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp replaces the X's in place, so temp holds the real name afterwards. The temporary must
  // be in the same directory as path, because neither link nor rename works across file systems.
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  // The mode is set while the file is still empty and has only its temporary name, so the final
  // name never appears with another mode. fchmod is not subject to the umask; callers pass the
  // exact bits they want.
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, text);
  ok = close(fd) == 0 && ok;
  if (ok) ok = replace ? rename(temp.c_str(), path.c_str()) == 0 : link(temp.c_str(), path.c_str()) == 0;
  // The message has to be built before unlink, which may change errno.
  if (!ok) *error = path + ": " + (errno == EEXIST ? "already exists" : strerror(errno));
  // After a link this drops the second name and the file lives on under path. After a rename the
  // temporary name is already gone and the call has no effect.
  unlink(temp.c_str());
  return ok;
}

bool init(std::string* error) {
  if (signature_init()) return true;
  *error = "libsodium cannot be initialised";
  return false;
}

// Reads a key list file into *keys; *error names the file and the reason.
bool load_key_list(const std::string& path, KeyList* keys, std::string* error) {
  int err;
  int line;
  // The result kinds need different sources for the reason: kMissing and kNoMemory imply their
  // errno value, kError carries it in err, and only kMalformed uses line.
  switch (read_key_list_file(path.c_str(), keys, &err, &line)) {
    case KeyFileResult::kOk:
      return true;
    case KeyFileResult::kMissing:
      *error = path + ": " + strerror(ENOENT);
      return false;
    case KeyFileResult::kNoMemory:
      *error = path + ": " + strerror(ENOMEM);
      return false;
    case KeyFileResult::kError:
      *error = path + ": " + strerror(err);
      return false;
    case KeyFileResult::kTooLarge:
      *error = path + ": malformed key file: larger than " + std::to_string(kKeyListFileMax) +
               " bytes";
      return false;
    case KeyFileResult::kEmpty:
      *error = path + ": empty key file, no key in it";
      return false;
    case KeyFileResult::kMalformed:
      *error = path + ": malformed key file, line " + std::to_string(line);
      return false;
    case KeyFileResult::kTooMany:
      *error = path + ": malformed key file, more than " + std::to_string(kMaxListedKeys) + " keys";
      return false;
  }
  return false;
}

}  // namespace

std::string signature_path(const std::string& archive_path) {
  return archive_path + ".sig";
}

bool generate_key_files(const std::string& secret_path, const std::string& public_path,
                        std::string* error) {
  if (!init(error)) return false;
  // Both paths are checked before a key is made, so an existing public file is found before the
  // secret file is written. lstat also finds a dangling symbolic link. A file that appears after
  // this check is still refused by the link in write_text_file.
  for (const std::string& path : {secret_path, public_path}) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      *error = path + ": already exists";
      return false;
    }
  }
  SecretKey secret;
  PublicKey pub;
  generate_key_pair(&secret, &pub);
  char secret_text[kSecretKeyTextSize];
  char public_text[kPublicKeyTextSize];
  format_secret_key(secret, secret_text);
  format_public_key(pub, public_text);
  std::string secret_line = std::string(secret_text) + "\n";
  const bool ok = write_text_file(secret_path, secret_line, 0600, false, error);
  memset(secret_text, 0, sizeof secret_text);
  std::fill(secret_line.begin(), secret_line.end(), '\0');
  if (!ok) return false;
  if (!write_text_file(public_path, std::string(public_text) + "\n", 0644, false, error)) {
    // The secret file was created by this call, so it can be removed; leaving it would block a
    // second try with the same paths.
    unlink(secret_path.c_str());
    return false;
  }
  return true;
}

bool load_secret_key(const std::string& path, SecretKey* key, std::string* error) {
  if (!init(error)) return false;
  char text[kSignatureFileMax];
  size_t size;
  int err;
  const SmallFileResult read = read_small_file(path.c_str(), text, sizeof text, &size, &err);
  // Parsing is attempted only on a complete read. A file that is too large therefore leaves ok
  // false and is reported below as malformed, without an errno text.
  bool ok = read == SmallFileResult::kOk && parse_secret_key_file(text, size, key);
  memset(text, 0, sizeof text);
  if (read == SmallFileResult::kMissing || read == SmallFileResult::kError) {
    *error = path + ": " + strerror(read == SmallFileResult::kMissing ? ENOENT : err);
  } else if (!ok) {
    *error = path + ": malformed secret key file";
  }
  return ok;
}

bool make_signature_text(const std::string& archive_path, const SecretKey& key,
                         std::string* text, std::string* error) {
  if (!init(error)) return false;
  FILE* fp = fopen(archive_path.c_str(), "rb");
  if (fp == nullptr) {
    *error = archive_path + ": " + strerror(errno);
    return false;
  }
  uint8_t signature[kSignatureBytes];
  // Starts at 0 so that a failure for which sign_stream stores no errno is reported as "read
  // failed".
  int err = 0;
  const bool ok = sign_stream(fp, key, signature, &err);
  fclose(fp);
  if (!ok) {
    *error = archive_path + ": " + (err ? strerror(err) : "read failed");
    return false;
  }
  PublicKey pub;
  // The public half is derived from the secret key, so the key written beside the signature cannot
  // belong to a different pair.
  public_key_of(key, &pub);
  char sig_text[kSignatureTextSize];
  char key_text[kPublicKeyTextSize];
  format_signature(signature, sig_text);
  format_public_key(pub, key_text);
  *text = std::string(sig_text) + " " + key_text + "\n";
  return true;
}

bool write_signature_file(const std::string& archive_path, const std::string& text, bool replace,
                          std::string* error) {
  // The umask can be read only by setting it, so it is put back at once. With a umask of 022 the
  // signature file gets 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return write_text_file(signature_path(archive_path), text, 0666 & ~mask, replace, error);
}

bool verify_archive(const std::string& archive_path, const std::vector<std::string>& key_paths,
                    std::string* message) {
  if (!init(message)) return false;
  std::vector<KeyList> lists(key_paths.size());
  for (size_t i = 0; i < key_paths.size(); ++i) {
    // One unreadable or malformed key file fails the whole verification, even if another file
    // lists the right key.
    if (!load_key_list(key_paths[i], &lists[i], message)) return false;
  }

  const std::string sig_path = signature_path(archive_path);
  char text[kSignatureFileMax];
  size_t size;
  int err;
  switch (read_small_file(sig_path.c_str(), text, sizeof text, &size, &err)) {
    case SmallFileResult::kMissing:
      *message = sig_path + ": missing signature";
      return false;
    case SmallFileResult::kError:
      *message = sig_path + ": " + strerror(err);
      return false;
    case SmallFileResult::kTooLarge:
    case SmallFileResult::kOk:
      break;
  }
  SignatureFile signature;
  // A file that fills the whole buffer is refused, so a valid signature file must be shorter than
  // kSignatureFileMax.
  if (size == sizeof text || !parse_signature_file(text, size, &signature)) {
    *message = sig_path + ": malformed signature file";
    return false;
  }
  char key_text[kPublicKeyTextSize];
  format_public_key(signature.key, key_text);
  bool listed = false;
  // The signature file brings its own key, so a matching signature alone says nothing about who
  // made it; the key must also be in one of the lists. Checking this first spares reading the
  // whole archive for an unlisted key. With no key files nothing is listed and the result is
  // false.
  for (const KeyList& list : lists) listed = listed || key_listed(list, signature.key);
  if (!listed) {
    *message = sig_path + ": key not listed: made with " + key_text +
               ", which none of the key files holds";
    return false;
  }

  FILE* fp = fopen(archive_path.c_str(), "rb");
  if (fp == nullptr) {
    *message = archive_path + ": " + strerror(errno);
    return false;
  }
  bool valid = false;
  // The return value tells whether the archive could be read, valid whether the signature matches.
  // They stay apart so that an I/O error is not reported as a bad signature.
  const bool read = verify_stream(fp, signature, &valid, &err);
  fclose(fp);
  if (!read) {
    *message = archive_path + ": " + (err ? strerror(err) : "read failed");
    return false;
  }
  if (!valid) {
    *message = archive_path + ": bad signature: " + sig_path + " does not match the archive";
    return false;
  }
  *message = archive_path + ": good signature, key " + key_text;
  return true;
}
