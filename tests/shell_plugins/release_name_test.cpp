// Which version a release file's name, and a signature's trusted comment,
// name.
#include <gtest/gtest.h>

#include "platform/shell/plugins/release_name.h"

namespace qova_plugin_tests {
namespace {

using namespace qova::shell::plugins::release_name;

// Each name goes through two functions: version_field returns just the dotted numbers, while
// names_version says whether the name stands for a given version. They differ on pre-releases: for
// Qova-0.89.0-rc.1.tar.gz the field is 0.89.0, but the version it names is 0.89.0-rc.1.
TEST(ReleaseName, TheVersionFieldOfCommonReleaseNames) {
  struct Case {
    const char* name;
    std::optional<std::string> field;
    // Null when the name has no version field; every candidate in the inner loop must then be
    // refused.
    const char* offered;  // a version the name names
  };
  const Case cases[] = {
      {"Qova-0.88.18-linux-x86_64.tar.gz", "0.88.18", "0.88.18"},
      {"Qova_0.89.0.app.tar.gz", "0.89.0", "0.89.0"},
      {"Qova_0.89.0_amd64.deb", "0.89.0", "0.89.0"},
      {"Qova-v0.89.0-linux-aarch64.AppImage", "0.89.0", "0.89.0"},
      {"qova-desktop-0.89.0-1.x86_64.rpm", "0.89.0", "0.89.0"},
      {"Qova-0.89.0.tar.gz", "0.89.0", "0.89.0"},
      {"Qova-0.89.0", "0.89.0", "0.89.0"},
      {"Qova-0.89.0 (1).tar.gz", "0.89.0", "0.89.0"},
      {"0.89.0.tar.gz", "0.89.0", "0.89.0"},
      {"Qova-0.89.0-rc.1-linux-x86_64.tar.gz", "0.89.0", "0.89.0-rc.1"},
      {"Qova-0.89.0-rc.1.tar.gz", "0.89.0", "0.89.0-rc.1"},
      {"Qova-0.89.0+build.7-linux.tar.gz", "0.89.0", "0.89.0+build.7"},
      {"Qova-0.89.0+build.7.tar.gz", "0.89.0", "0.89.0"},
      {"Qova-0.89.0-rc.1+build.7.tar.gz", "0.89.0", "0.89.0-rc.1"},
      {"Qova-0.89.0.1-linux.tar.gz", "0.89.0.1", "0.89.0.1"},
      {"Qova2-0.89.0-linux.tar.gz", "0.89.0", "0.89.0"},
      {"Qova.app.tar.gz", std::nullopt, nullptr},
      {"Qova-linux-x86_64.tar.gz", std::nullopt, nullptr},
      {"Qova0.89.0.tar.gz", std::nullopt, nullptr},
      {"Qova-0.89.tar.gz", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_field(c.name), c.field);
    if (c.offered) {
      EXPECT_TRUE(names_version(c.name, c.offered));
    }
    // These are near misses: 0.8 is a prefix of 0.89.0 and 0.88.1 is a prefix of 0.88.18, so
    // matching by prefix or substring would fail here.
    for (const char* other : {"0.89.1", "0.8", "0.89.0-rc.2", "0.88.1"}) {
      if (!c.offered || std::string_view(c.offered) != other) {
        EXPECT_FALSE(names_version(c.name, other)) << other;
      }
    }
  }
  // A longer version at the field's place is another version.
  EXPECT_FALSE(names_version("Qova-0.89.0.1-linux.tar.gz", "0.89.0"));
  // Build metadata is not part of the version, on either side.
  EXPECT_TRUE(names_version("Qova-0.89.0+build.7.tar.gz", "0.89.0+build.8"));
  EXPECT_TRUE(names_version("Qova-0.89.0.tar.gz", "0.89.0+build.8"));
  // Equal build metadata does not make up for a different version.
  EXPECT_FALSE(names_version("Qova-0.89.0+build.7.tar.gz", "0.89.1+build.7"));
  // The field must end where the version ends, so 0.89.01 is not read as 0.89.0 followed by a
  // stray digit.
  EXPECT_FALSE(names_version("Qova-0.89.01.tar.gz", "0.89.0"));
}

TEST(ReleaseName, OnlyTheFileFieldOfATrustedCommentNamesAVersion) {
  struct Case {
    const char* comment;
    // The conflicting version, or nullopt both when the file field agrees with 0.89.0 and when no
    // file field names a version.
    std::optional<std::string> other;
  };
  // Versions in free text are ignored, and a field counts only if it begins with file: right after
  // a tab or at the start, so note:file: does not. An agreeing first file field does not hide a
  // second one naming 0.88.10. Build metadata is dropped before comparing, so 0.88.18+build.5 is
  // reported as 0.88.18.
  const Case cases[] = {
      {"timestamp:1767225600\tfile:Qova-0.89.0-linux-x86_64.tar.gz\thashed", std::nullopt},
      {"timestamp:1767225600\tfile:/home/ci/out/Qova_0.89.0.app.tar.gz", std::nullopt},
      {"timestamp:1767225600\tfile:Qova.app.tar.gz", std::nullopt},
      {"release 0.89.0 built 2026.1.5", std::nullopt},
      {"release 0.88.10", std::nullopt},
      {"built 2026.1.5\tfile:Qova-0.89.0-linux-x86_64.tar.gz", std::nullopt},
      {"timestamp:1767225600\tfile:Qova-0.88.18-linux-x86_64.tar.gz\thashed", "0.88.18"},
      {"timestamp:1767225600\tfile:Qova_0.88.10.app.tar.gz", "0.88.10"},
      {"file:Qova-0.89.0.1-linux.tar.gz", "0.89.0.1"},
      {"file:Qova-2026.1.5.tar.gz", "2026.1.5"},
      {"file:Qova-0.89.0.tar.gz\tfile:Qova-0.88.10.tar.gz", "0.88.10"},
      {"note:file:Qova-0.88.10.tar.gz", std::nullopt},
      {"timestamp:1767225600\tfile:Qova_0.89.0+build.5.tar.gz", std::nullopt},
      {"timestamp:1767225600\tfile:Qova_0.88.18+build.5.tar.gz", "0.88.18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(other_version_signed(c.comment, "0.89.0"), c.other);
  }
}

}  // namespace
}  // namespace qova_plugin_tests
