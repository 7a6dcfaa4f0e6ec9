// Signing of update archives for the release tools: key files, ARCHIVE.sig,
// and verification as the updater does it (formats in updater/signature.h).
#pragma once

#include <string>
#include <vector>

#include "updater/signature.h"

// A new key pair: SECRET_FILE (mode 0600) and PUBLIC_FILE, each one line of
// base64. Neither file may exist; on failure neither is left behind.
bool generate_key_files(const std::string& secret_path, const std::string& public_path,
                        std::string* error);

// Reads a secret key file; *error names the file and the reason.
bool load_secret_key(const std::string& path, SecretKey* key, std::string* error);

// The text of the signature file of `archive_path` ("SIGNATURE KEY\n"), made
// over every byte of the archive as a stream.
bool make_signature_text(const std::string& archive_path, const SecretKey& key,
                         std::string* text, std::string* error);

// "<archive_path>.sig".
std::string signature_path(const std::string& archive_path);

// Writes `text` as the signature file of `archive_path`, complete or not at
// all. With `replace` an existing signature file is replaced; without, its
// existence is an error.
bool write_signature_file(const std::string& archive_path, const std::string& text, bool replace,
                          std::string* error);

// Checks "<archive_path>.sig" against the keys of the public key files (each
// read as a key list). True with *message naming the key when the signature
// is valid and made by one of them; false with *message, one line naming the
// file and the cause, otherwise.
bool verify_archive(const std::string& archive_path, const std::vector<std::string>& key_paths,
                    std::string* message);
