// The chat stream's answer: any body of newline-delimited JSON gives an
// output, an error status any body gives an error of its class, and the
// clarification check takes any text.
#include "fuzz/target.h"
#include "platform/base/utf8.h"
#include "src/scheduler/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sched = qova_desktop_app_lib::scheduler;
  auto body = qova::fuzz::as_text(data, size);
  auto out = sched::extract_run_output(body);
  if (out.needs_approval) QOVA_FUZZ_CHECK(out.activity);
  (void)sched::needs_clarification(out.text, out.activity);
  (void)sched::needs_clarification(body, false);
  (void)sched::needs_clarification(body, true);
  // The status from the first two bytes: 401 is Auth; 408, 429 and 5xx are
  // Transient and carry no body text.
  const std::uint16_t status = size >= 2 ? static_cast<std::uint16_t>(data[0] | data[1] << 8) : 400;
  auto error = sched::classify(status, body);
  QOVA_FUZZ_CHECK(qova::base::is_valid_utf8(error.message));
  if (status == 401) QOVA_FUZZ_CHECK(error.kind == sched::RunErrorKind::Auth);
  if (status >= 500 && status <= 599) QOVA_FUZZ_CHECK(error.kind == sched::RunErrorKind::Transient);
  auto head = sched::first_chars(body, 200);
  QOVA_FUZZ_CHECK(qova::base::is_valid_utf8(head));
  return 0;
}
