// The trash manifest: any text gives a manifest or nothing; a manifest
// read is written in the file's form and reads back the same.
#include "fuzz/target.h"
#include "src/files/trash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace files = qova_desktop_app_lib::files;
  auto manifest = files::decode_manifest(qova::fuzz::as_text(data, size));
  if (!manifest) return 0;
  auto text = files::encode_manifest(*manifest);
  auto back = files::decode_manifest(text);
  QOVA_FUZZ_CHECK(back.has_value());
  QOVA_FUZZ_CHECK(back->version == manifest->version && back->token == manifest->token &&
                  back->original_path == manifest->original_path && back->trashed_path == manifest->trashed_path &&
                  back->created_at == manifest->created_at);
  QOVA_FUZZ_CHECK(files::encode_manifest(*back) == text);
  return 0;
}
