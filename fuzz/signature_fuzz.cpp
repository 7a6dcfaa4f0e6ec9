// The parsers of the signed-update files on arbitrary bytes: the signature
// file, the secret key file and the key list ("updater.keys", public key
// files), and the small-file reader the updater reads them with. Whatever a
// parser accepts must be canonical: formatting the parsed value again gives
// exactly the base64 text of the input, so no two texts mean the same key or
// signature. A parsed signature is also run over the input as the archive.
#include <string.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "updater/signature.h"

namespace {

bool contains(const uint8_t* data, size_t size, const std::string& needle) {
  return std::string(reinterpret_cast<const char*>(data), size).find(needle) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = signature_init();
  FUZZ_CHECK(ready);
  static MemoryFile file("signature");
  const char* text = reinterpret_cast<const char*>(data);

  SignatureFile sig;
  if (parse_signature_file(text, size, &sig)) {
    char sig_text[kSignatureTextSize];
    char key_text[kPublicKeyTextSize];
    format_signature(sig.signature, sig_text);
    format_public_key(sig.key, key_text);
    FUZZ_CHECK(contains(data, size, sig_text));
    FUZZ_CHECK(contains(data, size, key_text));
    // One line: at most one line end, and only at the end.
    const void* nl = memchr(text, '\n', size);
    FUZZ_CHECK(nl == nullptr || static_cast<const char*>(nl) == text + size - 1);
    // The canonical form reads back to the same values.
    const std::string canonical = std::string(sig_text) + " " + key_text + "\n";
    SignatureFile again;
    FUZZ_CHECK(parse_signature_file(canonical.data(), canonical.size(), &again));
    FUZZ_CHECK(memcmp(&again, &sig, sizeof sig) == 0);
    // The input as the archive: verification reads it all and ends.
    file.Fill(data, size);
    FILE* fp = fopen(file.path(), "rb");
    FUZZ_CHECK(fp != nullptr);
    bool valid = false;
    int err = 0;
    FUZZ_CHECK(verify_stream(fp, sig, &valid, &err));
    fclose(fp);
  }

  SecretKey secret;
  if (parse_secret_key_file(text, size, &secret)) {
    char secret_text[kSecretKeyTextSize];
    format_secret_key(secret, secret_text);
    FUZZ_CHECK(contains(data, size, secret_text));
    PublicKey pub;
    public_key_of(secret, &pub);
    FUZZ_CHECK(memcmp(pub.bytes, secret.bytes + 32, kPublicKeyBytes) == 0);
  }

  static KeyList list;
  int bad_line = -1;
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (size > 0 && data[size - 1] != '\n') ++lines;
  switch (parse_key_list(text, size, &list, &bad_line)) {
    case KeyListResult::kOk:
      FUZZ_CHECK(list.count >= 1 && list.count <= kMaxListedKeys);
      FUZZ_CHECK(bad_line == 0);
      for (int i = 0; i < list.count; ++i) {
        char key_text[kPublicKeyTextSize];
        format_public_key(list.keys[i], key_text);
        FUZZ_CHECK(contains(data, size, key_text));
        FUZZ_CHECK(key_listed(list, list.keys[i]));
      }
      break;
    case KeyListResult::kEmpty:
      FUZZ_CHECK(list.count == 0 && bad_line == 0);
      break;
    case KeyListResult::kMalformed:
    case KeyListResult::kTooMany:
      FUZZ_CHECK(bad_line >= 1 && static_cast<size_t>(bad_line) <= lines);
      break;
  }

  // The reader of these files: whole files up to the limit, never more.
  file.Fill(data, size);
  static char buffer[256];
  const size_t max = size % 2 ? sizeof buffer : (size < sizeof buffer ? size : sizeof buffer);
  size_t got = 0;
  int err = 0;
  const SmallFileResult read = read_small_file(file.path(), buffer, max, &got, &err);
  if (size <= max) {
    FUZZ_CHECK(read == SmallFileResult::kOk && got == size && memcmp(buffer, data, size) == 0);
  } else {
    FUZZ_CHECK(read == SmallFileResult::kTooLarge && got == max);
  }
  return 0;
}
