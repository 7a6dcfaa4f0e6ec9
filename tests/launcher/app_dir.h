// A throw-away application directory with the launcher and the stand-in
// runtime, and a way to run the launcher in it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  // Variables to set (a value) or to remove (nullopt).
  std::map<std::string, std::optional<std::string>> env;
  std::string workingDirectory;
  // What the launcher sees as argv[0]; the program path when empty.
  std::string argv0;
};

class AppDir {
 public:
  AppDir();
  ~AppDir();
  AppDir(const AppDir&) = delete;
  AppDir& operator=(const AppDir&) = delete;

  const std::string& path() const { return path_; }
  std::string launcher() const { return path_ + "/launcher"; }

  void WriteFile(const std::string& name, const std::string& content) const;
  void Remove(const std::string& name) const;
  void CopyIn(const std::string& from, const std::string& name) const;

  // Runs `program` (the launcher by default) and collects its output.
  RunResult Run(const RunOptions& options, const std::string& program = "") const;

 private:
  std::string path_;
};

// Where the build put the programs and the stand-in runtime.
std::string StageDir();
std::string StandinDir();
