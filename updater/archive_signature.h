// The updater's check of the archive signature (signed updates).
//
// When "updater.keys" lies beside the updater program, a normal or staged
// update needs "update.upk.sig" beside the archive, made by one of the listed
// keys over the exact bytes of the archive. The archive is read through the
// stream that the archive reader then extracts from, so the file that was
// checked is the file that is applied: replacing "update.upk" after the
// check changes nothing for this run. Without "updater.keys" nothing is
// checked and one log line says so.
#pragma once

#include <stdio.h>

// Beside the updater: "%s.keys" formed from the program's own path, as the
// strings file is "%s.ini". The program's path is the one the kernel knows
// (/proc/self/exe), not argv[0], which whoever starts the updater chooses
// and which no longer resolves once a relative one meets the change of
// working directory.
inline constexpr const char kKeysSuffix[] = ".keys";
inline constexpr const char kSignatureSuffix[] = ".sig";

// The check as the update worker runs it: keys file beside the program,
// signature file "<archive_path>.sig". 0, or UERR_SIGNATURE after one log
// line naming the cause. `archive` is the reader's open stream of the archive
// at `archive_path`; it is read from its start to its end, and its position
// afterwards is unspecified.
int CheckArchiveSignature(const char* archive_path, FILE* archive);

// The same with the keys file given (the tests use this).
int CheckArchiveSignatureWithKeys(const char* keys_path, const char* archive_path, FILE* archive);

// "%s.keys" from the program's path into `path`; false (errno set) when the
// program's path cannot be had or is too long.
bool updater_keys_path(char* path, size_t size);
