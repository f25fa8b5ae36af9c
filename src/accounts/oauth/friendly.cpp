/*
 * Picks the sentence for a failed status: 503 gives the server-trouble text, 404 hands back the
 * caller's message.
 */
#include "src/accounts/oauth/friendly.h"

namespace qova_desktop_app_lib::oauth {

std::string friendly(std::uint16_t status, std::string_view message) {
  if (status == 429) return std::string(kRateLimitedSentence);
  if (status >= 500 && status <= 599) return std::string(kServerTroubleSentence);
  return std::string(message);
}

}  // namespace qova_desktop_app_lib::oauth
