// files_driver --data-dir DIR
//
// Reads one JSON object per line from standard input and writes one line of
// compact JSON per input line to standard output, in order:
//   {"command":"files_list","payload":{...}}  -> the envelope of app_files_execute
//   {"command":"app_file_grant_set_write","payload":{"grantId":..,"write":..}}
//        -> {"ok":true,"value":<result>} or {"ok":false,"message":<sentence>}
// Names beginning with "files_" go to app_files_execute; other names are
// command rows of the files module called with the payload as arguments.
// The grant store is loaded from DIR/app-file-grants.v1.json as at start-up.
// A line that is not such an object gives {"ok":false,"message":...}.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/base/json.h"
#include "src/commands/commands.h"
#include "src/files/commands.h"
#include "src/files/state.h"

namespace {

using qova_desktop_app_lib::commands::Json;
namespace commands = qova_desktop_app_lib::commands;
namespace files = qova_desktop_app_lib::files;

Json driver_failure(std::string message) {
  Json out = Json::object();
  out["ok"] = false;
  out["message"] = std::move(message);
  return out;
}

Json run_line(const commands::Table& table, const commands::StateRegistry& states, const std::string& line) {
  auto parsed = qova::base::read_json(line);
  if (!parsed) return driver_failure(parsed.error().message);
  if (!parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_string())
    return driver_failure("A line must be an object with a text \"command\".");
  std::string name = (*parsed)["command"].get<std::string>();
  Json payload = parsed->contains("payload") ? (*parsed)["payload"] : Json(nullptr);

  bool file_command = name.rfind("files_", 0) == 0;
  std::string row = file_command ? "app_files_execute" : name;
  const commands::Command* command = table.find(row);
  if (!command) return driver_failure("No such command row: " + row + ".");
  Json args = file_command ? Json{{"command", name}, {"payload", payload}} : payload;
  commands::Call call(row, std::move(args), "main", &states);
  auto answer = command->body(call);
  if (!answer) return driver_failure(answer.error().message);
  const Json* value = std::get_if<Json>(&answer->value);
  Json result = value ? *value : Json(nullptr);
  if (file_command) return result;
  Json out = Json::object();
  out["ok"] = true;
  out["value"] = std::move(result);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) data_dir = argv[++i];
  }
  if (data_dir.empty() || data_dir.front() != '/') {
    std::fprintf(stderr, "usage: files_driver --data-dir ABSOLUTE_DIR < commands.jsonl\n");
    return 2;
  }
  commands::Table table;
  files::register_commands(table);
  commands::StateRegistry states;
  states.manage<files::AppFilesState>(files::AppFilesState::load(data_dir));

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << qova::base::dump(run_line(table, states, line)) << '\n';
    std::cout.flush();
  }
  return 0;
}
