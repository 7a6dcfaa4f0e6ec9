// Signed updates: Ed25519 keys and signatures over whole update archives
// (libsodium's multi-part Ed25519ph, so an archive is hashed as a stream and
// never held in memory), and the plain-text files that carry them.
//
// Every file holds base64 text of the standard alphabet with padding, one
// value per line; lines end with "\n" (a "\r" before it is tolerated):
//
//   public key file   KEY [COMMENT]          one line
//   secret key file   SECRET [COMMENT]       one line, mode 0600
//   signature file    SIGNATURE KEY          one line: the signature, one
//                                            blank, the key it was made with
//   key list          KEY [COMMENT] lines    "updater.keys": one or more keys;
//                                            a line whose first non-blank is
//                                            "#" is a comment, blank lines are
//                                            ignored
//
// The items of a line are separated by blanks or tabs; a comment is any text
// after the key and a separator. A public key file is a key list of one line,
// so both are read with the same parser.
//
// The parsers take bytes from outside and trust nothing in them; they are
// fuzzed (fuzz/signature_fuzz.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

inline constexpr size_t kPublicKeyBytes = 32;  // crypto_sign_PUBLICKEYBYTES
inline constexpr size_t kSecretKeyBytes = 64;  // crypto_sign_SECRETKEYBYTES
inline constexpr size_t kSignatureBytes = 64;  // crypto_sign_BYTES

// Base64 text of a public key or a signature, with its NUL.
inline constexpr size_t kPublicKeyTextSize = 45;
inline constexpr size_t kSignatureTextSize = 89;
inline constexpr size_t kSecretKeyTextSize = 89;

// Largest files the readers accept: a signature file is one short line; a key
// list of this size holds hundreds of keys with comments.
inline constexpr size_t kSignatureFileMax = 1024;
inline constexpr size_t kKeyListFileMax = 65536;
// Keys a list may hold; more make the list malformed.
inline constexpr int kMaxListedKeys = 64;

struct PublicKey {
  uint8_t bytes[kPublicKeyBytes];
};

// The 64-byte libsodium secret key (seed and public key). Wiped when it goes
// out of scope.
struct SecretKey {
  uint8_t bytes[kSecretKeyBytes];
  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

struct SignatureFile {
  uint8_t signature[kSignatureBytes];
  PublicKey key;  // the key the signature says it was made with
};

struct KeyList {
  PublicKey keys[kMaxListedKeys];
  int count = 0;
};

// False when libsodium cannot be initialised; every other call needs it to
// have returned true once. Safe to call again and from any thread.
bool signature_init();

// ------------------------------------------------------------- parsers ----

// A signature file. False when it is not exactly one line of a signature and
// a key.
bool parse_signature_file(const char* text, size_t size, SignatureFile* out);

// A secret key file: one line, the key and an optional comment. False also
// when the 64 bytes are not a consistent libsodium secret key (its seed does
// not give its public half).
bool parse_secret_key_file(const char* text, size_t size, SecretKey* out);

// A key list (or a public key file). Results:
enum class KeyListResult {
  kOk,         // at least one key
  kEmpty,      // nothing but comments and blank lines
  kMalformed,  // *bad_line (counted from 1) is neither a key line nor a comment
  kTooMany,    // more than kMaxListedKeys keys
};
KeyListResult parse_key_list(const char* text, size_t size, KeyList* out, int* bad_line);

// True when `key` is one of the list's.
bool key_listed(const KeyList& list, const PublicKey& key);

// ---------------------------------------------------------- formatting ----

void format_public_key(const PublicKey& key, char (&text)[kPublicKeyTextSize]);
void format_signature(const uint8_t (&signature)[kSignatureBytes],
                      char (&text)[kSignatureTextSize]);
void format_secret_key(const SecretKey& key, char (&text)[kSecretKeyTextSize]);

// The public half of a secret key.
void public_key_of(const SecretKey& key, PublicKey* out);

// A new random key pair.
void generate_key_pair(SecretKey* secret, PublicKey* pub);

// ------------------------------------------------------------- streams ----

// Sign or verify every byte of `fp` from its start to its end (Ed25519ph).
// The stream is left at its end; its position before the call does not
// matter. Both return false with *read_errno set when reading fails (0 for a
// short read without an error number); verify_stream otherwise sets *valid.
bool sign_stream(FILE* fp, const SecretKey& key, uint8_t (&signature)[kSignatureBytes],
                 int* read_errno);
bool verify_stream(FILE* fp, const SignatureFile& signature, bool* valid, int* read_errno);

// --------------------------------------------------------------- files ----

// Reads a whole small file into `buffer` (capacity `max`).
enum class SmallFileResult {
  kOk,
  kMissing,   // no entry of that name (a dangling symbolic link is unreadable)
  kError,     // cannot be opened or read; *err is the error number
  kTooLarge,  // more than `max` bytes
};
SmallFileResult read_small_file(const char* path, char* buffer, size_t max, size_t* size,
                                int* err);

// A key list file read and parsed in one step: the results of
// read_small_file (at most kKeyListFileMax bytes), then those of
// parse_key_list. *err is the error number of kError, *bad_line the line of
// kMalformed.
enum class KeyFileResult {
  kOk,
  kMissing,
  kError,
  kTooLarge,
  kNoMemory,  // no room for the file's bytes
  kEmpty,
  kMalformed,
  kTooMany,
};
KeyFileResult read_key_list_file(const char* path, KeyList* out, int* err, int* bad_line);
