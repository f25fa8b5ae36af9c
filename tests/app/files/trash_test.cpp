// files_delete, files_move and files_undo through app_files_execute, and
// the relocation helpers under them.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ops_support.h"
#include "platform/base/json.h"
#include "src/files/recovery.h"
#include "src/files/relocate.h"
#include "src/files/trash.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::exists_no_follow;
using testing::Granted;
using testing::read_file;
using testing::write_text;

// Sends delete, move and undo payloads at a temporary tree and compares both the answer envelope
// and what is left on disk. A delete or an overwriting move yields a token naming a trash folder
// that holds the item and its manifest, and undo goes by that manifest to put the item back. The
// fixture wraps the commands and can rewrite a manifest, so a test can delete, tamper and then
// undo. Tests that need something to happen in the middle of an operation share a process-wide
// step handler and one global callback, which they set before the call and clear afterwards. The
// last tests call the rename and copy helpers directly.
struct Trash : Granted {
  Json del(const fs::path& p, bool recursive = false) {
    return exec("files_delete", Json{{"path", p.native()}, {"recursive", recursive}});
  }
  Json undo(const std::string& token) { return exec("files_undo", Json{{"undoToken", token}}); }
  Json move(const fs::path& from, const fs::path& to, bool overwrite = false) {
    return exec("files_move",
                Json{{"sourcePath", from.native()}, {"destinationPath", to.native()}, {"overwrite", overwrite}});
  }
  // Reports a failed answer through EXPECT and then returns an empty string, so the test goes on
  // and its later checks fail too. The data member is read only after success is known to be true,
  // because && stops early and an error envelope need not carry it.
  std::string token_of(const Json& e) {
    EXPECT_EQ(e["success"], true) << e.dump();
    return e["success"] == true && e["data"]["undoToken"].is_string() ? e["data"]["undoToken"].get<std::string>() : "";
  }
  // The record has this fixed name in the token's folder whatever the trashed item is called, even
  // when the item is itself a manifest.json.
  fs::path manifest(const std::string& token) { return trash() / token / "manifest.json"; }
  // Rewrites one field of a token's record.
  void forge(const std::string& token, const std::string& key, const Json& value) {
    // The other fields stay as the delete wrote them, so a refusal can be put down to the one
    // changed value.
    auto j = qova::base::read_json(read_file(manifest(token)));
    // An ASSERT in a void helper returns from the helper only. The test goes on with the record
    // unchanged, though it is already marked as failed.
    ASSERT_TRUE(j);
    (*j)[key] = value;
    write_text(manifest(token), j->dump());
  }
};

// Folds an envelope into one string, so that a table row can hold either "ok" or the full "CODE:
// message" text and one comparison covers both.
std::string outcome(const Json& e) { return e["success"] == true ? "ok" : testing::envelope_error(e); }

TEST(Delete, TrashesAndUndoRestores) {
  Trash h;
  write_text(h.g() / "notes/today.txt", "remember");
  Json e = h.del(h.g() / "notes/today.txt");
  std::string token = h.token_of(e);
  // The 4 at the head of the third group and the 8, 9, a or b at the head of the fourth mark a
  // random UUID. Only lower-case digits pass, which matters because undo compares the token as it
  // is written.
  EXPECT_TRUE(
      std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Comparing the whole object also catches a key that should not be in the answer.
  EXPECT_EQ(e["data"], (Json{{"path", (h.g() / "notes/today.txt").native()}, {"undoToken", token}}));
  EXPECT_FALSE(exists_no_follow(h.g() / "notes/today.txt"));
  EXPECT_EQ(read_file(h.trash() / token / "today.txt"), "remember");
  // The folder must hold exactly the item and its record, so a temporary file left from writing
  // either one would show up here.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(h.trash() / token)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "today.txt"}));
  EXPECT_TRUE(testing::names_with_prefix(h.g() / "notes", ".qova-trash-").empty());

  // The record: pretty, keys in declared order, no final line break.
  std::string text = read_file(h.manifest(token));
  auto m = decode_manifest(text);
  ASSERT_TRUE(m);
  // Decoding and encoding again must give the same bytes, which ties the layout on disk to
  // encode_manifest and would expose an extra field that decoding drops.
  EXPECT_EQ(text, encode_manifest(*m));
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test that also pins the indent and the order of the first three keys.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"token\": \"" + token + "\",\n  \"originalPath\": ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(m->original_path, (h.g() / "notes/today.txt").native());
  EXPECT_EQ(m->trashed_path, (h.trash() / token / "today.txt").native());
  EXPECT_GT(m->created_at, 1'700'000'000'000u);

  EXPECT_EQ(h.undo(token)["data"], (Json{{"restoredTo", (h.g() / "notes/today.txt").native()}}));
  EXPECT_EQ(read_file(h.g() / "notes/today.txt"), "remember");
  // Undo removes the whole token folder, record included. That is what makes a token good for one
  // use: the second undo finds no folder and answers UNDO_NOT_FOUND.
  EXPECT_FALSE(fs::exists(h.trash() / token));
  EXPECT_EQ(outcome(h.undo(token)), "UNDO_NOT_FOUND: The undo token was not found or was already used.");
}

TEST(Delete, RefusalsAndKinds) {
  Trash h;
  fs::create_directories(h.g() / "empty");
  write_text(h.g() / "full/one", "1");
  write_text(h.outside() / "target", "kept");
  fs::create_symlink(h.outside() / "target", h.g() / "link");
  write_text(h.ro() / "file", "x");

  // A granted root is refused even though the grant is writable, since deleting it would leave the
  // grant without its folder.
  EXPECT_EQ(outcome(h.del(h.g())), "ROOT_MUTATION_DENIED: A granted root cannot be deleted.");
  EXPECT_EQ(outcome(h.del(h.g() / "missing")), "NOT_FOUND: The path does not exist.");
  EXPECT_EQ(outcome(h.del(h.g() / "full")), "DIRECTORY_NOT_EMPTY: Set recursive to delete a non-empty directory.");
  EXPECT_EQ(outcome(h.del(h.ro() / "file")), "GRANT_READ_ONLY: The matching folder grant is read-only.");
  // The root of the filesystem is outside the grants as well, but the answer names the missing
  // parent.
  EXPECT_EQ(outcome(h.del("/")), "INVALID_PATH: The path has no parent.");
  EXPECT_EQ(outcome(h.del(h.outside() / "target")),
            "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova.");
  // The refusal without the recursive flag must come before anything inside the folder is touched.
  EXPECT_TRUE(fs::exists(h.g() / "full/one"));

  // An empty folder needs no recursive flag; the flag matters only once there is something inside.
  EXPECT_EQ(outcome(h.del(h.g() / "empty")), "ok");
  std::string full = h.token_of(h.del(h.g() / "full", true));
  EXPECT_EQ(read_file(h.trash() / full / "full/one"), "1");
  // A link is trashed itself; its target (outside every grant) is untouched.
  std::string link = h.token_of(h.del(h.g() / "link"));
  EXPECT_TRUE(fs::is_symlink(h.trash() / link / "link"));
  EXPECT_EQ(read_file(h.outside() / "target"), "kept");
  EXPECT_EQ(outcome(h.undo(link)), "ok");
  EXPECT_TRUE(fs::is_symlink(h.g() / "link"));
}

TEST(Delete, AFolderHoldingAReadOnlyGrantIsRefused) {
  Trash h;
  write_text(h.g() / "box/locked/keep.txt", "precious");
  write_text(h.g() / "box/open/free.txt", "free");
  // Both grants lie inside the writable grant of g, so box itself is writable and only the look at
  // the grants below it can lead to a refusal.
  h.add_grant("00000000-0000-4000-8000-0000000000b1", h.g() / "box/locked", false);
  h.add_grant("00000000-0000-4000-8000-0000000000b2", h.g() / "box/open", true);

  // Trashing box would take the read-only grant's folder away with it.
  EXPECT_EQ(outcome(h.del(h.g() / "box", true)), "GRANT_READ_ONLY: The matching folder grant is read-only.");
  EXPECT_EQ(outcome(h.move(h.g() / "box", h.g() / "moved")),
            "GRANT_READ_ONLY: The matching folder grant is read-only.");
  fs::create_directories(h.g() / "other");
  // Here box is the destination. Overwriting would send it to the trash, so the displaced folder
  // has to pass the same check as a deleted one.
  EXPECT_EQ(outcome(h.move(h.g() / "other", h.g() / "box", true)),
            "GRANT_READ_ONLY: The matching folder grant is read-only.");
  EXPECT_EQ(read_file(h.g() / "box/locked/keep.txt"), "precious");
  EXPECT_TRUE(fs::is_directory(h.g() / "other"));
  // The trash folder may not have been created yet. The check therefore accepts both a trash that
  // does not exist and one that is empty, and fails only when an entry was left.
  EXPECT_FALSE(fs::exists(h.trash()) && !fs::is_empty(h.trash()));
  // A folder holding only writable grants may go.
  EXPECT_EQ(outcome(h.del(h.g() / "box/open/free.txt")), "ok");
  // This takes the folder off the disk without revoking its grant. With no read-only folder left
  // to carry away, the delete of box goes through although box/open still has a grant of its own.
  fs::remove_all(h.g() / "box/locked");
  EXPECT_EQ(outcome(h.del(h.g() / "box", true)), "ok");
}

TEST(Undo, TokensRecordsAndOccupiedPaths) {
  Trash h;
  write_text(h.g() / "a.txt", "A");
  std::string token = h.token_of(h.del(h.g() / "a.txt"));
  std::string upper = token;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can have.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(outcome(h.undo("not-a-token")), "INVALID_UNDO_TOKEN: The undo token is invalid.");
  // This token is a well-formed UUID without a folder, so it gets a different code from text that
  // is no UUID at all.
  EXPECT_EQ(outcome(h.undo("00000000-0000-4000-8000-00000000ffff")),
            "UNDO_NOT_FOUND: The undo token was not found or was already used.");
  // Upper case reads as the same UUID, but the record names the token as given.
  EXPECT_EQ(outcome(h.undo(upper)), "UNDO_CORRUPT: The undo record is invalid.");
  EXPECT_EQ(outcome(h.exec("files_undo", Json{{"token", token}})), "INVALID_PAYLOAD: The command payload is invalid.");

  // An undo that meets an occupied path must leave both the newer file and the trashed item alone,
  // so the token can be used again after the path has been cleared.
  write_text(h.g() / "a.txt", "newer");
  EXPECT_EQ(outcome(h.undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  EXPECT_EQ(read_file(h.g() / "a.txt"), "newer");
  fs::remove(h.g() / "a.txt");
  EXPECT_EQ(outcome(h.undo(token)), "ok");  // still usable once the path is free
  EXPECT_EQ(read_file(h.g() / "a.txt"), "A");
}

TEST(Undo, ForgedOrBrokenRecordsAreRefused) {
  Trash h;
  write_text(h.outside() / "secret.txt", "outside");
  // The two messages part the cases. A record that decodes but holds values that do not fit is
  // "invalid", such as version 2 or a path elsewhere; one with a field of the wrong type cannot be
  // decoded and is "corrupt".
  struct Case {
    std::string key;
    Json value;
    std::string expected;
  } cases[] = {
      {"trashedPath", (h.outside() / "secret.txt").native(), "UNDO_CORRUPT: The undo record is invalid."},
      {"version", 2, "UNDO_CORRUPT: The undo record is invalid."},
      {"createdAt", "yesterday", "UNDO_CORRUPT: The undo record is corrupt."},
      {"token", 5, "UNDO_CORRUPT: The undo record is corrupt."},
  };
  for (const auto& c : cases) {
    // Each round needs a fresh file, because the refused undo leaves the previous one in the trash
    // under its own token.
    write_text(h.g() / "f.txt", "f");
    std::string token = h.token_of(h.del(h.g() / "f.txt"));
    h.forge(token, c.key, c.value);
    EXPECT_EQ(outcome(h.undo(token)), c.expected) << c.key;
    EXPECT_TRUE(fs::exists(h.trash() / token / "f.txt"));
  }
  // A record that climbs out of its folder with "..": the prefix looks right,
  // but the path leads outside the trash. Nothing is pulled into the grant.
  write_text(h.g() / "f.txt", "f");
  std::string token = h.token_of(h.del(h.g() / "f.txt"));
  // From the token's folder the three ".." steps lead to the trash, to its parent and to the
  // folder above that, where "outside" lies.
  fs::path climbing = h.trash() / token / ".." / ".." / ".." / "outside" / "secret.txt";
  // Without this check the undo could be refused merely because the path leads nowhere, and the
  // test would prove nothing.
  ASSERT_TRUE(fs::exists(climbing));
  h.forge(token, "trashedPath", climbing.native());
  // The original path points into the writable grant, so the grant check alone would let the
  // restore through. Only the check of the trashed path stands between the outside file and
  // stolen.txt.
  h.forge(token, "originalPath", (h.g() / "stolen.txt").native());
  EXPECT_EQ(outcome(h.undo(token)), "UNDO_CORRUPT: The undo record is invalid.");
  EXPECT_EQ(read_file(h.outside() / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(h.g() / "stolen.txt"));
  // All three begin with the token's folder, and the first two even reach the real item on disk.
  // They are refused all the same, so a record must spell the path exactly and not just resolve to
  // the right place.
  for (const char* odd : {"/./f.txt", "//f.txt", "/"}) {
    h.forge(token, "trashedPath", (h.trash() / token).native() + odd);
    EXPECT_EQ(outcome(h.undo(token)), "UNDO_CORRUPT: The undo record is invalid.") << odd;
  }
  write_text(h.manifest(token), "not json");
  EXPECT_EQ(outcome(h.undo(token)), "UNDO_CORRUPT: The undo record is corrupt.");
  // This is valid JSON with a good version and token but without the other fields, so the decoder
  // has to insist on every field it needs.
  write_text(h.manifest(token), R"({"version":1,"token":")" + token + R"("})");
  EXPECT_EQ(outcome(h.undo(token)), "UNDO_CORRUPT: The undo record is corrupt.");
}

TEST(Undo, AnItemNamedLikeItsRecordKeepsBoth) {
  Trash h;
  write_text(h.g() / "manifest.json", "{\"mine\": true}");
  write_text(h.outside() / "victim.txt", "untouched");
  fs::create_directories(h.g() / "links");
  fs::create_symlink(h.outside() / "victim.txt", h.g() / "links/manifest.json");

  // Each delete gets a token folder of its own, so the two items cannot collide with each other,
  // only with their records.
  std::string file = h.token_of(h.del(h.g() / "manifest.json"));
  std::string link = h.token_of(h.del(h.g() / "links/manifest.json"));
  // The record is never written over or through the item.
  EXPECT_EQ(read_file(h.outside() / "victim.txt"), "untouched");
  // The record is found at its usual path, which means the item of the same name is not lying
  // there.
  EXPECT_TRUE(decode_manifest(read_file(h.manifest(file))).has_value());
  EXPECT_TRUE(decode_manifest(read_file(h.manifest(link))).has_value());

  EXPECT_EQ(outcome(h.undo(file)), "ok");
  EXPECT_EQ(read_file(h.g() / "manifest.json"), "{\"mine\": true}");
  EXPECT_EQ(outcome(h.undo(link)), "ok");
  EXPECT_TRUE(fs::is_symlink(h.g() / "links/manifest.json"));
  // Comparing the text of the link shows that the link itself travelled, not a copy of the file it
  // names.
  EXPECT_EQ(fs::read_symlink(h.g() / "links/manifest.json"), h.outside() / "victim.txt");
  EXPECT_EQ(read_file(h.outside() / "victim.txt"), "untouched");
}

TEST(Undo, RevokedGrantKeepsTheItemInTheTrash) {
  Trash h;
  write_text(h.g() / "x.txt", "x");
  std::string token = h.token_of(h.del(h.g() / "x.txt"));
  // Undo goes by the grants in force when it is called, not by those that held at the time of the
  // delete.
  EXPECT_EQ(h.value("app_file_grant_revoke", Json{{"grantId", testing::kWritableGrantId}}), true);
  EXPECT_EQ(outcome(h.undo(token)), "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova.");
  EXPECT_TRUE(fs::exists(h.trash() / token / "x.txt"));
}

TEST(Move, RenamesOverwritesAndRefuses) {
  Trash h;
  write_text(h.g() / "a.txt", "A");
  write_text(h.g() / "b.txt", "B");
  fs::create_directories(h.g() / "dir/sub");

  Json e = h.move(h.g() / "a.txt", h.g() / "c.txt");
  // Nothing was displaced, so the token is present but null. A caller can read the key after any
  // successful move.
  EXPECT_EQ(e["data"], (Json{{"destinationPath", (h.g() / "c.txt").native()},
                             {"sourcePath", (h.g() / "a.txt").native()},
                             {"undoToken", nullptr}}));
  EXPECT_EQ(read_file(h.g() / "c.txt"), "A");

  // With overwrite set, a granted root as destination would have to be trashed, hence the
  // "deleted" message; without it the root simply exists. Moving dir into its own subfolder is
  // refused by rename itself and ends as a plain I/O error.
  struct Case {
    fs::path from, to;
    bool overwrite;
    std::string expected;
  } cases[] = {
      {h.g() / "c.txt", h.g() / "b.txt", false, "ALREADY_EXISTS: The destination already exists."},
      {h.g() / "missing", h.g() / "x", false, "NOT_FOUND: The source does not exist."},
      {h.g() / "c.txt", h.g() / "nope/x", false, "PARENT_NOT_FOUND: The destination parent does not exist."},
      {h.g(), h.g() / "dir/g2", false, "ROOT_MUTATION_DENIED: A granted root cannot be moved."},
      {h.g() / "c.txt", h.g(), true, "ROOT_MUTATION_DENIED: A granted root cannot be deleted."},
      {h.g() / "c.txt", h.g(), false, "ALREADY_EXISTS: The destination already exists."},
      {h.g() / "dir", h.g() / "dir/sub/inside", false, "FILE_IO_ERROR: Could not move the item."},
      {h.g() / "c.txt", h.ro() / "c.txt", false, "GRANT_READ_ONLY: The matching folder grant is read-only."},
      {h.g() / "c.txt", h.outside() / "c.txt", false,
       "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova."},
      {h.g() / "..", h.g() / "x", false, "INVALID_PATH: The path has no final component."},
  };
  // The rows share one tree and every row must fail, so no row changes what a later one relies on.
  // The checks after the loop confirm that c.txt and dir are still in place.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(h.move(c.from, c.to, c.overwrite)), c.expected) << c.from << " " << c.to;
  EXPECT_EQ(read_file(h.g() / "c.txt"), "A");
  EXPECT_TRUE(fs::is_directory(h.g() / "dir/sub"));

  // Overwrite: the old destination goes to the trash and its token undoes that.
  std::string token = h.token_of(h.move(h.g() / "c.txt", h.g() / "b.txt", true));
  EXPECT_EQ(read_file(h.g() / "b.txt"), "A");
  EXPECT_EQ(read_file(h.trash() / token / "b.txt"), "B");
  // The moved file now sits at b.txt, so the token for the old one cannot be used until that name
  // is free.
  EXPECT_EQ(outcome(h.undo(token)), "ALREADY_EXISTS: The original path is occupied.");
  // Onto its own path: trashed, rename fails, put back.
  EXPECT_EQ(outcome(h.move(h.g() / "b.txt", h.g() / "b.txt", true)), "FILE_IO_ERROR: Could not move the item.");
  // The file survives because the rollback brings it out of the trash again after the rename has
  // found no source.
  EXPECT_EQ(read_file(h.g() / "b.txt"), "A");
}

TEST(Move, RacingOverwritesKeepEveryDisplacedItem) {
  // Moves of different sources onto one name at once: each displaced item
  // must end at a name or under a token that some answer gave.
  Trash h;
  // This equals the number of command permits. With more moves at once some could be turned away
  // as TOO_MANY_COMMANDS, which the success check below would count as failures.
  constexpr int kMoves = 16;
  const fs::path dest = h.g() / "dest.txt";
  // A multiset also notices an item that turns up twice, which a set would hide.
  std::multiset<std::string> want = {"first"};
  write_text(dest, "first");
  for (int i = 0; i < kMoves; ++i) {
    write_text(h.g() / ("src" + std::to_string(i)), "item " + std::to_string(i));
    want.insert("item " + std::to_string(i));
  }
  // The vector has its full size before the threads start, so each one writes to its own slot and
  // no lock is needed.
  std::vector<Json> answers(kMoves);
  {
    // The jthreads join when this block closes, so the answers are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kMoves; ++i)
      threads.emplace_back([&, i] { answers[i] = h.move(h.g() / ("src" + std::to_string(i)), dest, true); });
  }
  // Sixteen moves and the first file make 17 contents. One ends at the destination, and the other
  // 16 must lie under 16 tokens.
  std::multiset<std::string> found = {read_file(dest)};
  std::set<std::string> tokens;
  const std::regex token_in_message("undo token ([0-9a-f-]{36})");
  for (int i = 0; i < kMoves; ++i) {
    const Json& a = answers[i];
    std::smatch m;
    const std::string message = a.value("message", "");
    // One after the other, each move finds the name taken and replaces it.
    EXPECT_EQ(a["success"], true) << a.dump();
    // A failed move may still have displaced an item, in which case its token stands in the
    // message text. Both places are searched, so an item counts as lost only if no answer leads to
    // it.
    if (a["success"] == true && a["data"]["undoToken"].is_string())
      tokens.insert(a["data"]["undoToken"].get<std::string>());
    else if (std::regex_search(message, m, token_in_message))
      tokens.insert(m[1]);
    if (a["success"] != true && exists_no_follow(h.g() / ("src" + std::to_string(i))))
      found.insert(read_file(h.g() / ("src" + std::to_string(i))));
  }
  for (const auto& t : tokens) found.insert(read_file(h.trash() / t / "dest.txt"));
  EXPECT_EQ(found, want);
  std::size_t folders = 0;
  // The bool adds 0 or 1 for each entry. More folders than tokens would mean a displaced item that
  // no caller can restore.
  for (const auto& e : fs::directory_iterator(h.trash())) folders += e.is_directory();
  EXPECT_EQ(folders, tokens.size()) << "a token folder that no answer named";
  EXPECT_TRUE(testing::names_with_prefix(h.g(), ".qova-").empty());
}

// What another program does at a step of an operation: for a move, between
// the trashing of its destination and its rename.
std::function<void()> another_program;
// The other steps pass through unchanged. The test for an empty callback is needed because calling
// an empty std::function throws.
void on_step(std::string_view step) {
  if (step == "move-trashed" && another_program) another_program();
}

TEST(Move, AFailedRenameAnswersWhereTheDisplacedItemIs) {
  Trash h;
  set_crash_handler(on_step);
  const fs::path src = h.g() / "src.txt", dest = h.g() / "dest.txt";
  struct Case {
    std::function<void()> meanwhile;
    std::string expected;  // the answer, up to a token
    std::string at_dest;   // what is at the destination after
  } cases[] = {
      // The name is taken again: the old item cannot go back, its token is the way.
      {[&] { write_text(dest, "intruder"); },
       "ALREADY_EXISTS: The destination already exists; the item it was to replace is kept in the restorable trash "
       "under the undo token ",
       "intruder"},
      // The source vanished: NOT_FOUND, and the old item is back.
      {[&] { fs::remove(src); }, "NOT_FOUND: The source does not exist.", "old"},
  };
  for (const auto& c : cases) {
    // Both files are written anew for each row, since the row before has removed the source and
    // changed or restored the destination.
    write_text(src, "new");
    write_text(dest, "old");
    // The callback is armed for this one move and cleared directly after it, so the undo further
    // down runs undisturbed.
    another_program = c.meanwhile;
    const std::string got = outcome(h.move(src, dest, true));
    another_program = nullptr;
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(read_file(dest), c.at_dest);
    // An answer of any other length goes to the else branch, where it must equal the expected text
    // completely.
    if (got.size() == c.expected.size() + 37) {  // a token and the final full stop
      const std::string token = got.substr(c.expected.size(), 36);
      EXPECT_EQ(read_file(h.trash() / token / "dest.txt"), "old");
      // Undo refuses an occupied path, so the intruder has to go before the token can bring the
      // old file back.
      fs::remove(dest);
      EXPECT_EQ(outcome(h.undo(token)), "ok");
      EXPECT_EQ(read_file(dest), "old");
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // In the second row the source is already gone; remove then just returns false and raises no
    // error.
    fs::remove(src);
  }
  // The handler outlives this test unless it is reset. The loop uses EXPECT and not ASSERT, so a
  // failed check does not skip this line.
  set_crash_handler(nullptr);
}

// Unlike on_step this calls the callback without testing it, so the callback must be set before
// the handler is installed and cleared only after the handler is gone.
void remove_item_when_recorded(std::string_view step) {
  if (step == "trash-recorded") another_program();
}

TEST(Delete, AnItemThatVanishesBeforeItIsStagedIsNotFound) {
  Trash h;
  const fs::path item = h.g() / "gone.txt";
  write_text(item, "x");
  another_program = [&] { fs::remove(item); };
  set_crash_handler(remove_item_when_recorded);
  EXPECT_EQ(outcome(h.del(item)), "NOT_FOUND: The path does not exist.");
  set_crash_handler(nullptr);
  another_program = nullptr;
  // The step fires once the record has been written, so a token folder exists by then and the
  // failed delete has to take it away again.
  EXPECT_TRUE(fs::is_empty(h.trash())) << "a token folder was left";
}

TEST(Relocate, NeverReplacesWhatIsAtTheDestination) {
  testing::TempDir t;
  write_text(t / "src", "moving");
  write_text(t / "dst", "already here");
  auto r = rename_no_replace(t / "src", t / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EEXIST);
  // The restorable variant must refuse in the same way, and without leaving its temporary copy
  // beside the destination.
  auto rr = relocate_restorably(t / "src", t / "dst");
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error(), EEXIST);
  EXPECT_EQ(read_file(t / "dst"), "already here");
  EXPECT_EQ(read_file(t / "src"), "moving");
  EXPECT_TRUE(testing::names_with_prefix(t.path(), ".qova-relocate-").empty());
  // A dangling link is something too.
  fs::create_symlink(t / "nowhere", t / "dangling");
  // A check that follows links would call this name free, because the target does not exist.
  EXPECT_EQ(rename_no_replace(t / "src", t / "dangling").error(), EEXIST);
  EXPECT_TRUE(relocate_restorably(t / "src", t / "free"));
  EXPECT_EQ(read_file(t / "free"), "moving");
}

TEST(Relocate, CopyTreeKeepsFilesAndRefusesLinks) {
  testing::TempDir t;
  write_text(t / "tree/a/one.txt", "1");
  write_text(t / "tree/two.sh", "#!/bin/sh");
  ::chmod((t / "tree/two.sh").c_str(), 0750);
  ASSERT_TRUE(copy_tree_without_following_links(t / "tree", t / "copy"));
  EXPECT_EQ(read_file(t / "copy/a/one.txt"), "1");
  // The execute bits have to survive, or a copied script could no longer be run.
  EXPECT_EQ(testing::mode_of(t / "copy/two.sh"), 0750u);

  // The link is added only now, so the copy above shows that the same tree is accepted without it.
  fs::create_symlink(t / "tree/a", t / "tree/link");
  auto r = copy_tree_without_following_links(t / "tree", t / "copy2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTSUP);
  // A FIFO is neither a file nor a folder, and opening one to read would wait for a writer. It has
  // to be refused by its type before it is opened.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(copy_tree_without_following_links(t / "fifo", t / "fifo2"));
  // The refused copy may have got part of the way before it met the link, so its remains are
  // cleared here.
  remove_tree(t / "copy2");
  EXPECT_FALSE(exists_no_follow(t / "copy2"));
  remove_tree(t / "tree/link");  // the link only
  EXPECT_TRUE(fs::exists(t / "tree/a/one.txt"));
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
