// Running a program of the build as another user. The build tree may lie where that user cannot
// read (a checkout in a home directory of mode 0700): the program and the libraries it loads from
// outside the system's directories are copied into a directory of the test's, which that user
// can read, and the copy runs with that directory as its library path.
#ifndef KARVITEST_OTHER_USER_H
#define KARVITEST_OTHER_USER_H

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvitest {

struct PlacedProgram {
  std::string path;         // the copy of the program
  std::string libraryPath;  // for LD_LIBRARY_PATH
};

// Copies `program` and its libraries from outside /lib and /usr into `dir` (made, mode 0755).
// Throws std::runtime_error naming what it could not copy.
inline PlacedProgram PlaceForOtherUsers(const std::string& program, const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const auto copy = [&](const std::string& from) {
    const std::string to = dir + "/" + fs::path(from).filename().string();
    std::error_code failed;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, failed);
    if (failed) {
      throw std::runtime_error("cannot copy " + from + " to " + to + ": " + failed.message());
    }
    ::chmod(to.c_str(), 0755);
    return to;
  };
  // The loader says which file each library it needs is: "libkel.so.0 => /path (0x...)".
  FILE* listing = ::popen(("ldd '" + program + "' 2>/dev/null").c_str(), "r");
  if (!listing) {
    throw std::runtime_error("cannot run ldd on " + program);
  }
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = ::fread(buffer, 1, sizeof buffer, listing)) > 0;) {
    text.append(buffer, got);
  }
  ::pclose(listing);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find("=> /");
    if (arrow == std::string::npos) {
      continue;
    }
    const std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
    if (path.rfind("/lib", 0) != 0 && path.rfind("/usr/", 0) != 0) {
      copy(path);
    }
  }
  return {copy(program), dir};
}

// The command that runs the placed program as user (and group) `uid` with these arguments.
inline std::vector<std::string> CommandAsUser(const PlacedProgram& placed, long uid,
                                              const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> command = {"/usr/bin/env",     "LD_LIBRARY_PATH=" + placed.libraryPath,
                                      "/usr/bin/setpriv", "--reuid=" + id,
                                      "--regid=" + id,    "--clear-groups",
                                      placed.path};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace karvitest

#endif  // KARVITEST_OTHER_USER_H
