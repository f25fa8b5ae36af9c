/*
 * Checks how request paths are mapped to embedded web files and how those files are unpacked. The
 * first tests use the assets built into the program, so they also check that set; the
 * damaged-entry test builds a small table by hand. A lookup by find is exact, resolve applies the
 * fallbacks, and serve also unpacks the bytes and can therefore fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/assets.h"

namespace qova::shell {
namespace {

std::string text(const ServedAsset& a) { return std::string(a.bytes.begin(), a.bytes.end()); }

TEST(EmbeddedAssets, TopLevelEntriesAndScriptHashes) {
  AssetTable table(web_assets::entries(), web_assets::script_hashes());
  for (const char* p :
       {"/index.html", "/launcher.html", "/reminder.html", "/logo.svg", "/qova-mark-white.svg", "/robots.txt"})
    EXPECT_NE(table.find(p), nullptr) << p;
  std::size_t scripts = 0;
  for (const auto& e : web_assets::entries())
    if (e.path.ends_with(".js") || e.path.ends_with(".mjs")) ++scripts;
  EXPECT_GT(scripts, 0u);
  ASSERT_EQ(table.script_hashes().size(), scripts);
  for (auto h : table.script_hashes()) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;  // 32 bytes: one "=" of padding
    // The quoted prefix is 9 characters long, and 32 hash bytes become 44 in base64: ten groups of
    // 3 bytes and one of 2, each written as 4 characters. That makes 53.
    EXPECT_EQ(h.size(), std::string("'sha256-'").size() + 44);
  }
}

TEST(EmbeddedAssets, FallbacksOfTheRequestPath) {
  AssetTable table(web_assets::entries(), web_assets::script_hashes());
  struct Case {
    const char* request;
    const char* served;
  };
  // An exact file wins, with the leading slash optional; /launcher finds /launcher.html; what is
  // left gets /index.html, so the client can handle its own routes. A missing script gets the
  // index page too, not an error.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/settings", "/index.html"},
      {"/chat/123", "/index.html"},
      {"/launcher", "/launcher.html"},
      {"/reminder", "/reminder.html"},
      {"/launcher.html", "/launcher.html"},
      {"robots.txt", "/robots.txt"},
      {"/assets/missing-123.js", "/index.html"},
      {"/logo.svg", "/logo.svg"},
  };
  for (const auto& c : cases) {
    auto served = table.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
  }
  auto index = table.serve("/settings");
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(text(*index).find("<title>Qova Workspace</title>"), std::string::npos);
  EXPECT_EQ(table.serve("/logo.svg")->mime_type, "image/svg+xml");
  EXPECT_EQ(text(*table.serve("/robots.txt")), "User-agent: *\nDisallow: /\n");
}

TEST(AssetTable, DirectoryIndexAndDamagedEntries) {
  // "hi", compressed by the brotli encoder at quality 11.
  static const std::uint8_t hi[] = {0x8b, 0x00, 0x80, 0x68, 0x69, 0x03};
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  const AssetEntry entries[] = {
      {"/index.html", hi, sizeof hi},
      {"/docs/index.html", hi, sizeof hi},
      {"/broken.js", garbage, sizeof garbage},
  };
  // The damaged entry does not spoil the table: the other files are still served, and the error
  // appears only when the broken one is asked for.
  AssetTable table(entries, {});
  EXPECT_EQ(table.resolve("/docs")->path, "/docs/index.html");
  EXPECT_EQ(table.resolve("/docs/")->path, "/docs/index.html");
  auto ok = table.serve("/docs");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(text(*ok), "hi");
  auto bad = table.serve("/broken.js");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The web client's files could not be unpacked.");

  // Without an index page there is nothing to fall back on, so even the root path fails.
  AssetTable empty;
  EXPECT_FALSE(empty.serve("/"));
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type_for("/a/b.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/a/b.woff2"), "font/woff2");
  // The dot belongs to a folder name, so it must not be read as the start of an extension.
  EXPECT_EQ(mime_type_for("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace qova::shell
