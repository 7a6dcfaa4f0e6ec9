// Error codes of every updater operation: 0 is success, the first code that
// stops an update ends up in update.status as "failed: %d\n". The codes from
// 71 on are explained here, beside their names, and in the README.
#pragma once

enum UpdateError : int {
  UERR_OK = 0,
  UERR_NO_ACTIONS = 1,
  UERR_SOURCE_SIZE = 2,
  UERR_SOURCE_CRC = 4,
  UERR_PARSE = 5,
  UERR_READ = 6,
  UERR_WRITE = 7,
  UERR_STRINGS_MEM = 10,
  UERR_ARCHIVE_MEM = 11,
  UERR_PATCH_MEM = 12,
  UERR_MEM = 13,
  UERR_PATH_MEM = 14,
  UERR_BZIP = 39,
  UERR_ARCHIVE = 40,
  UERR_PATCH_FORMAT = 41,
  UERR_DIR_WALK = 42,
  UERR_NOT_DIR = 46,
  UERR_NOT_FILE = 47,
  UERR_RENAME_SOURCE = 48,
  UERR_COPY_WRITE = 61,
  UERR_RENAME_DEST = 62,
  UERR_PATCH_CREATE = 63,
  UERR_PATCH_WRITE = 64,
  UERR_FILE_ACCESS = 67,
  UERR_DIR_ACCESS = 68,
  UERR_BACKUP_REMOVE = 69,
  UERR_EXTRACT_WRITE = 70,
  // Signed updates (updater/archive_signature.h): "updater.keys" lies beside
  // the updater, and the archive's signature is missing, malformed, made by a
  // key that is not listed, or not valid for the archive's bytes; or the keys
  // file is empty, malformed or unreadable. Nothing has been changed; the log
  // line that begins with "CheckArchiveSignature:" names the cause.
  UERR_SIGNATURE = 71,
  // Refusals that leave everything as it was.
  UERR_WAIT_TIMEOUT = 80,     // the process to wait for was still running
  UERR_APPLY_TO_INSTALL = 81, // a staged update would replace the installation itself
  UERR_NO_STAGED_COPY = 82,   // a replace request without a finished staged copy
  UERR_OUTSIDE_TREE = 83,     // a path would lead out of the tree through a link
};
