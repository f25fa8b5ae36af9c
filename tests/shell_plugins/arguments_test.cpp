// What the page reads when a plugin command's argument is missing or does
// not fit: the sentences of the plugins' reader, through the bridge.
#include <gtest/gtest.h>

#include <limits>

#include "platform/shell/plugins/dialogs_scripted.h"
#include "shell_plugins/harness.h"

namespace qova_plugin_tests {
namespace {

// Sends badly formed argument lists to the fs, dialog and resources commands and compares each
// refusal with its full sentence. The fixture builds a new harness for each test and installs the
// two plugins when the app is set up. One table then drives the calls: a command, its arguments
// and the text expected after the common prefix. No call in it is meant to get past its arguments,
// so no dialog is answered and no file is written.
struct ArgumentsTest : ::testing::Test {
  PluginHarness h{[](qova::shell::App& app) {
    qova::shell::plugins::install_fs_plugin(app);
    qova::shell::plugins::install_dialog_plugin(app,
                                                std::make_shared<qova::shell::plugins::dialogs::ScriptedDialogs>());
  }};
};

TEST_F(ArgumentsTest, AMissingOrUnfitArgumentIsNamedWithWhatTheCommandWants) {
  const std::string inside = (h.recordings / "a.txt").string();
  struct Case {
    const char* command;
    Json args;
    std::string sentence;
  };
  // Absent and null read alike: both give "missing required key". The two bad `rid` numbers fail
  // differently: 1.5 is not whole, while the largest unsigned 64-bit value is whole but too large.
  const Case cases[] = {
      {"fs|stat", {}, "`path` for command `plugin:fs|stat`: command plugin:fs|stat missing required key path"},
      {"fs|stat",
       {{"path", nullptr}},
       "`path` for command `plugin:fs|stat`: command plugin:fs|stat missing required key path"},
      {"fs|stat", {{"path", 5}}, "`path` for command `plugin:fs|stat`: invalid type: expected a string"},
      {"fs|mkdir",
       {{"path", inside}, {"options", Json::array({1})}},
       "`options` for command `plugin:fs|mkdir`: invalid type: expected an object"},
      {"fs|read",
       {{"rid", 1.5}, {"len", 1}},
       "`rid` for command `plugin:fs|read`: invalid type: expected a whole number"},
      {"fs|read",
       {{"rid", std::numeric_limits<std::uint64_t>::max()}, {"len", 1}},
       "`rid` for command `plugin:fs|read`: the number is too large"},
      {"fs|rename",
       {{"oldPath", inside}, {"newPath", true}},
       "`newPath` for command `plugin:fs|rename`: invalid type: expected a string"},
      {"fs|write_file",
       {{"path", inside}},
       "`data` for command `plugin:fs|write_file`: command missing required key data"},
      {"fs|write_file",
       {{"path", inside}, {"data", Json::array({300})}},
       "`data` for command `plugin:fs|write_file`: a byte is outside 0 to 255"},
      {"resources|close",
       {{"rid", "1"}},
       "`rid` for command `plugin:resources|close`: invalid type: expected a whole number"},
      {"dialog|message",
       {{"message", "m"}, {"kind", "shout"}},
       "`kind` for command `plugin:dialog|message`: expected \"info\", \"warning\" or \"error\""},
      {"dialog|open",
       {{"options", {{"filters", "wav"}}}},
       "`options` for command `plugin:dialog|open`: `filters` must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = h.call("main", std::string("plugin:") + c.command, c.args);
    EXPECT_FALSE(r->ok);
    // The table leaves out the shared opening. For `fs|stat` with path 5 the full text is "invalid
    // args `path` for command `plugin:fs|stat`: invalid type: expected a string".
    EXPECT_EQ(r->error, "invalid args " + c.sentence);
  }
  // The mkdir, rename and write_file cases were given this path, so its absence shows they were
  // refused before touching the disk.
  EXPECT_FALSE(fs::exists(inside));
}

}  // namespace
}  // namespace qova_plugin_tests
