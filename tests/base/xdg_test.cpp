/*
 * Checks the resolvers that turn environment variables into the application's data, cache, config
 * and log folders. One table drives the main test: each row pairs a resolver with its variable,
 * its fallback below HOME and its suffix, and the test feeds it small maps wrapped as lookups, so
 * the real environment has no say. The other tests judge the resolvers side by side against one
 * map, and check the lookup that does read the process environment.
 */
#include "platform/base/xdg.h"

#include <gtest/gtest.h>

namespace qova::base {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;
using Resolver = Result<std::filesystem::path> (*)(const EnvLookup&);

struct Dir {
  const char* name;
  Resolver resolve;
  const char* var;
  const char* home_default;  // relative to HOME
  const char* suffix;        // after the identifier
};
// The first two rows differ only in name and resolver; the name matters because the error text
// must contain it. With HOME=/home/u the last row gives
// /home/u/.local/state/com.tessiro.desktop/logs.
const Dir kDirs[] = {
    {"data", data_dir, "XDG_DATA_HOME", ".local/share", ""},
    {"local data", local_data_dir, "XDG_DATA_HOME", ".local/share", ""},
    {"cache", cache_dir, "XDG_CACHE_HOME", ".cache", ""},
    {"config", config_dir, "XDG_CONFIG_HOME", ".config", ""},
    {"log", log_dir, "XDG_STATE_HOME", ".local/state", "/logs"},
};

TEST(Xdg, EachFolderFromItsVariableOrHome) {
  for (const auto& d : kDirs) {
    std::string suffix = std::string("/com.tessiro.desktop") + d.suffix;
    // From the XDG variable.
    auto from_var = d.resolve(env_from_map(Vars{{d.var, "/x/base"}, {"HOME", "/home/u"}}));
    ASSERT_TRUE(from_var) << d.name;
    EXPECT_EQ(from_var->string(), "/x/base" + suffix);
    // From HOME when the variable is unset, empty or relative.
    for (const Vars& vars : {Vars{{"HOME", "/home/u"}}, Vars{{"HOME", "/home/u"}, {d.var, ""}},
                             Vars{{"HOME", "/home/u/"}, {d.var, "relative/path"}}}) {
      auto r = d.resolve(env_from_map(vars));
      ASSERT_TRUE(r) << d.name;
      // The same text is expected for HOME with and without a trailing slash, so a doubled slash
      // would fail here.
      EXPECT_EQ(r->string(), std::string("/home/u/") + d.home_default + suffix);
    }
    // Neither: an error naming both.
    for (const Vars& vars : {Vars{}, Vars{{"HOME", ""}}, Vars{{"HOME", "rel"}, {d.var, "rel"}}}) {
      auto r = d.resolve(env_from_map(vars));
      ASSERT_FALSE(r) << d.name;
      EXPECT_EQ(r.error().code, "NO_DIR");
      EXPECT_EQ(r.error().message, std::string("the ") + d.name + " folder cannot be found: " + d.var +
                                       " is not set to an absolute path and HOME is not set to an absolute path "
                                       "either");
    }
  }
}

TEST(Xdg, FoldersResolveIndependently) {
  // Only the cache variable set and no HOME: cache resolves, the others fail.
  auto env = env_from_map(Vars{{"XDG_CACHE_HOME", "/c"}});
  EXPECT_EQ(cache_dir(env).value().string(), "/c/com.tessiro.desktop");
  EXPECT_FALSE(data_dir(env));
  EXPECT_FALSE(local_data_dir(env));
  EXPECT_FALSE(config_dir(env));
  EXPECT_FALSE(log_dir(env));
}

TEST(Xdg, ProcessEnvironmentLookup) {
  auto env = process_env();
  EXPECT_EQ(env("QOVA_SURELY_UNSET_VARIABLE_42"), std::nullopt);
  // PATH may be unset where the test runs, and building a string from a null pointer would be
  // undefined.
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(env("PATH"), std::string(path));
  }
}

}  // namespace
}  // namespace qova::base
