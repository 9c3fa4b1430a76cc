/*
 * Checks where cachesDirectory resolves. An absolute XDG_CACHE_HOME is used with its trailing
 * slash dropped; an unset, empty or relative one falls back to HOME/.cache; a path naming a file
 * yields an empty string. Every directory returned, and a parent it creates, must carry no group
 * or other permission bits. ScopedEnv sets HOME and XDG_CACHE_HOME for each case and restores
 * their earlier values afterwards.
 */
#include <zorva/platform/Directories.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zorva::platform {
namespace {

// Sets an environment variable for its scope (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The earlier value is saved before it is overwritten, so the destructor can put it back.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits; the tests then mask with 077 to check
  // group and other.
  return st.st_mode & 07777;
}

TEST(CachesDirectory, FollowsXdgElseHomeAndIsCreatedPrivate) {
  const auto root = std::filesystem::temp_directory_path() / ("zorva_caches_" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "home");
  std::ofstream(root / "file") << "x";
  const std::string home = (root / "home").string();
  ScopedEnv homeEnv("HOME", home.c_str());

  struct Case {
    const char* name;
    std::optional<std::string> xdg;  // nullopt: unset
    std::string expected;
  };
  const Case cases[] = {
      {"absolute, missing parents", (root / "xdg" / "cache").string() + "/", (root / "xdg" / "cache").string()},
      {"unset", std::nullopt, home + "/.cache"},
      {"empty", std::string(), home + "/.cache"},
      {"relative (ignored)", std::string("relative/cache"), home + "/.cache"},
      {"a file", (root / "file").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores XDG_CACHE_HOME when its iteration ends.
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg ? c.xdg->c_str() : nullptr);
    EXPECT_EQ(cachesDirectory(), c.expected);
    if (!c.expected.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.expected));
      EXPECT_EQ(modeOf(c.expected) & 077, 0u);
    }
  }
  // The missing parent "xdg" made for the first case must be private too, not only the leaf.
  EXPECT_EQ(modeOf(root / "xdg") & 077, 0u);  // a parent it made
  // A relative value must be ignored rather than created under the working directory.
  EXPECT_FALSE(std::filesystem::exists("relative"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zorva::platform
