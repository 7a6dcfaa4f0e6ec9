// A capture of what the process-wide update log receives.
#pragma once

#include <algorithm>
#include <string>

#include "tests/common/scratch_dir.h"
#include "updatebase/update_log.h"

// Points the process-wide log at a file of its own for the lifetime of the
// object, so a test can compare the exact lines its code logged.
class LogCapture {
 public:
  LogCapture() {
    UpdateLog::Instance().Close();
    UpdateLog::Instance().Open(dir_.root().c_str(), "update.log", nullptr, false);
  }
  ~LogCapture() { UpdateLog::Instance().Close(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    UpdateLog::Instance().Flush();
    return dir_.read("update.log");
  }

  // Everything logged since the previous call of take().
  std::string take() {
    UpdateLog::Instance().Flush();
    const std::string all = dir_.read("update.log");
    const std::string fresh = all.substr(std::min(taken_, all.size()));
    taken_ = all.size();
    return fresh;
  }

 private:
  ScratchDir dir_;
  size_t taken_ = 0;
};
