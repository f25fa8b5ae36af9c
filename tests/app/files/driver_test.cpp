// The driver program runs command lines through the same rows.
#include <cstdio>

#include <gtest/gtest.h>

#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;

// Five input lines give four answers: the blank one is skipped, while the one that is not JSON
// gets an answer with ok set to false.
TEST(FilesDriver, AnswersEachLineInOrder) {
  // Built beside this suite: <build>/tests/<suite> and <build>/tools/files_driver/.
  fs::path driver = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools/files_driver/files_driver";
  if (!fs::exists(driver)) GTEST_SKIP() << "files_driver is not built at " << driver;
  testing::TempDir t;
  fs::create_directories(t / "g");
  // The files are made in reverse order and the list is limited to one entry, so getting A.txt
  // shows sorting by name, and the entry left over is why a cursor is returned.
  testing::touch(t / "g/b.txt");
  testing::touch(t / "g/A.txt");
  const std::string id = "00000000-0000-4000-8000-000000000001";
  // The grant starts read-only. The second command turns writing on and the third must see it, so
  // changes carry over from line to line.
  testing::write_grant_file(t / "data/app-file-grants.v1.json",
                            Json::array({testing::grant_entry(id, (t / "g").native(), false)}));
  testing::write_text(t / "in.jsonl", "{\"command\":\"files_list\",\"payload\":{\"path\":\"" + (t / "g").native() +
                                          "\",\"limit\":1}}\n"
                                          "\n"
                                          "{\"command\":\"app_file_grant_set_write\",\"payload\":{\"grantId\":\"" +
                                          id +
                                          "\",\"write\":true}}\n"
                                          "{\"command\":\"files_roots\"}\n"
                                          "not json\n");
  std::string cmd = driver.native() + " --data-dir " + (t / "data").native() + " < " + (t / "in.jsonl").native();
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<Json> lines;
  // Each answer must fit this buffer: fgets would split a longer line, and half of it would not
  // parse.
  char buf[65536];
  while (std::fgets(buf, sizeof buf, out)) lines.push_back(Json::parse(buf));
  // Waits for the driver to end; a bad input line must not change its exit status.
  EXPECT_EQ(::pclose(out), 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["data"]["entries"][0]["name"], "A.txt");
  EXPECT_TRUE(lines[0]["data"]["nextCursor"].is_string());
  EXPECT_EQ(lines[1]["ok"], true);
  EXPECT_EQ(lines[1]["value"]["write"], true);
  EXPECT_EQ(lines[2]["data"]["roots"][0]["write"], true);
  EXPECT_EQ(lines[3]["ok"], false);
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
