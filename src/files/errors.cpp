/*
 * Pairs the FILE_IO_ERROR code with whatever sentence the caller gives.
 */
#include "src/files/errors.h"

namespace qova_desktop_app_lib::files {

FileError io_error(std::string_view sentence) { return file_error(code::kFileIoError, sentence); }

}  // namespace qova_desktop_app_lib::files
