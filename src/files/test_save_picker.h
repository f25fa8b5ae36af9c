#pragma once
// A save dialog that the end-to-end tests and the benchmarks can answer
// without a person: in the build that scripts/test makes (QOVA_TEST_BUILD)
// and only there, when the environment variable QOVA_TEST_SAVE_DIR names an
// absolute folder, every dialog is answered at once with that folder joined
// with the proposed file name. Web content cannot set the variable.
#include <memory>

#include "src/files/save_picker.h"

namespace qova_desktop_app_lib::files {

// The picker above, or null (always null outside the test build).
std::shared_ptr<SavePicker> test_save_picker_from_environment();

}  // namespace qova_desktop_app_lib::files
