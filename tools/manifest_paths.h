// Whether a path can be written into an update manifest: the updater must
// read it back as the same path and accept it. The check runs the updater's
// own path validation on the quoted text, so the tools never write a path
// that the updater would refuse or read differently.
#pragma once

#include <string>

// `path` without a trailing "/"; `is_dir` checks it as an "rmdir" argument.
bool manifest_path_ok(const std::string& path, bool is_dir);
