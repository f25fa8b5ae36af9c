/*
 * Answers save dialogs from a folder named in the environment, or offers no picker at all.
 */
#include "src/files/test_save_picker.h"

#include <cstdlib>
#include <string>

namespace qova_desktop_app_lib::files {

std::shared_ptr<SavePicker> test_save_picker_from_environment() {
#ifdef QOVA_TEST_BUILD
  const char* dir = std::getenv("QOVA_TEST_SAVE_DIR");
  // An empty value is refused here too, since its first character is the terminator.
  if (!dir || dir[0] != '/') return nullptr;
  Path folder(dir);
  return std::make_shared<FunctionSavePicker>(
      [folder](std::string_view name) -> SaveOutcome { return SavePath{join(folder, name)}; });
#else
  return nullptr;
#endif
}

}  // namespace qova_desktop_app_lib::files
