// The minisign key and signature readers, and verification of what they
// read: a signature read from the input never verifies against a key that
// is not its own.
#include "platform/shell/plugins/minisign.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = qova::shell::plugins::minisign;
  auto text = qova::fuzz::as_text(data, size);
  auto key = ms::parse_public_key(text);
  if (key) (void)ms::key_id_hex(key->key_id);
  auto sig = ms::parse_signature(text);
  if (sig) {
    ms::PublicKey other;
    other.key_id = sig->key_id;
    other.key_id[0] ^= 1;
    static const std::uint8_t payload[] = {'q', 'o', 'v', 'a'};
    QOVA_FUZZ_CHECK(!ms::verify(other, *sig, payload).has_value());
    if (key) (void)ms::verify(*key, *sig, payload);
  }
  return 0;
}
