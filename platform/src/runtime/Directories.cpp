/*
 * Finds the per-user cache directory and creates it when missing. It uses XDG_CACHE_HOME when that
 * is an absolute path. Otherwise it uses the home directory plus ".cache", where the home comes
 * from HOME or, failing that, the password database entry for the current user. Missing components
 * are created with mode 0700, and an empty string means no directory could be found or made.
 */
#include <zorva/platform/Directories.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zorva::platform {

namespace {

bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); isAbsolute(home)) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no fixed size, so 16384 bytes is used instead.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      isAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every directory it makes.
bool makeDirectories(const std::string& path) {
  if (isDirectory(path)) return true;
  // Starting the search at 1 skips the root slash. For "/a/b" the prefixes tried are "/a" and then
  // "/a/b", since npos takes the whole string. Prefixes ending in '/' come from doubled slashes
  // and are skipped.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) break;
  }
  // A prefix that exists as a plain file passes the loop through EEXIST, so this final check is
  // what confirms a directory.
  return isDirectory(path);
}

}  // namespace

std::string cachesDirectory() {
  std::string dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); isAbsolute(xdg)) {
    dir = xdg;
  } else {
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    // Avoids a doubled slash: a home of "/" gives "/.cache".
    dir = home + (home.back() == '/' ? "" : "/") + ".cache";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return makeDirectories(dir) ? dir : std::string();
}

}  // namespace zorva::platform
