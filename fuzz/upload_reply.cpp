// The meeting upload's reply: any body gives an audio key that is not
// empty, or one of the two sentences.
#include "fuzz/target.h"
#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace upload = qova_desktop_app_lib::meeting_audio_upload;
  auto key = upload::audio_key_of(qova::fuzz::as_text(data, size));
  if (!key) {
    QOVA_FUZZ_CHECK(key.error().message.starts_with("Meeting audio upload failed: "));
    return 0;
  }
  QOVA_FUZZ_CHECK(!key->empty());
  return 0;
}
