// Running a set-up transfer on its private multi handle, and the kind of
// failure its libcurl code stands for.
#include <cstdio>
#include <optional>

#include "platform/net/http.h"
#include "platform/net/http_internal.h"
#include "platform/net/url.h"

namespace qova::net::http_detail {

using K = TransferError::Kind;

Outcome run_transfer(CURLM* multi, const rt::CancelToken& cancel, char* errbuf) {
  Outcome o;
  // Ends a poll in progress as soon as another thread cancels, instead of letting it wait out its
  // second. A wake-up that comes between two polls is not lost: libcurl makes the next
  // curl_multi_poll return at once, and the loop then sees the cancel.
  rt::CancelRegistration wake = cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
  while (true) {
    if (cancel.cancelled()) {
      o.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // An error of the multi handle has no CURLcode, so this one is reported; failure_kind maps
      // it to Network through its default branch. errbuf must hold CURL_ERROR_SIZE bytes.
      o.done = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      o.finished = true;
      break;
    }
    int queued = 0;
    // curl_multi_perform only counts running transfers; how one ended is known from its message
    // alone, so the queue is drained before the loop may stop.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        o.done = msg->data.result;
        o.finished = true;
      }
    }
    if (o.finished || running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      o.done = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      o.finished = true;
      break;
    }
  }
  return o;  // the wake-up callback is gone before the multi handle is
}

std::optional<K> failure_kind(CURLcode done, CURL* e, const Url& url) {
  switch (done) {
    case CURLE_OK: return std::nullopt;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return K::Dns;
    case CURLE_COULDNT_CONNECT: return K::Connect;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connect_us = 0, app_us = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app_us);
      // A timeout counts as connected once TCP is up and, for https, the TLS handshake is done
      // too. With connect_us 20000 and app_us 0, an http URL gives Timeout and an https URL gives
      // ConnectTimeout.
      bool connected = connect_us > 0 && (url.scheme != "https" || app_us > 0);
      return connected ? K::Timeout : K::ConnectTimeout;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return K::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return K::InvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR: return K::Aborted;
    default: return K::Network;
  }
}

}  // namespace qova::net::http_detail
