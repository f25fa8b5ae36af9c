// libcurl is opened when it is first called, not linked to the program:
// with the libraries it needs it is a tenth of the process's libraries,
// and every library the loader maps at exec delays the first window (its
// relocations, and every later symbol lookup, search them all). The first
// call comes when the first HTTP client is made, after the main window's
// load has begun.
//
// These definitions stand in for libcurl's own. They are hidden, so that
// the program does not export them and libcurl's calls to its own API stay
// inside libcurl. Without libcurl each call fails as libcurl would on a
// failed initialisation.
#include <atomic>
#include <cstdarg>
#include <type_traits>

#include "platform/base/shared_library.h"
#include "platform/net/http.h"

#pragma GCC visibility push(hidden)
// Plain declarations: the type-checking macros would rename the definitions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace {

struct Api {
  CURLsslset (*global_sslset)(curl_sslbackend, const char*, const curl_ssl_backend***);
  CURLcode (*global_init)(long);
  curl_version_info_data* (*version_info)(CURLversion);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filedata)(curl_mimepart*, const char*);
};

using qova::base::bind_symbol;

bool bind_functions(void* lib, Api& t) {
  return bind_symbol(lib, "curl_global_sslset", t.global_sslset) &&
         bind_symbol(lib, "curl_global_init", t.global_init) && bind_symbol(lib, "curl_version_info", t.version_info) &&
         bind_symbol(lib, "curl_easy_init", t.easy_init) && bind_symbol(lib, "curl_easy_cleanup", t.easy_cleanup) &&
         bind_symbol(lib, "curl_easy_setopt", t.easy_setopt) && bind_symbol(lib, "curl_easy_getinfo", t.easy_getinfo) &&
         bind_symbol(lib, "curl_easy_strerror", t.easy_strerror) &&
         bind_symbol(lib, "curl_slist_append", t.slist_append) &&
         bind_symbol(lib, "curl_slist_free_all", t.slist_free_all) &&
         bind_symbol(lib, "curl_share_init", t.share_init) && bind_symbol(lib, "curl_share_setopt", t.share_setopt) &&
         bind_symbol(lib, "curl_share_cleanup", t.share_cleanup) && bind_symbol(lib, "curl_multi_init", t.multi_init) &&
         bind_symbol(lib, "curl_multi_setopt", t.multi_setopt) &&
         bind_symbol(lib, "curl_multi_add_handle", t.multi_add_handle) &&
         bind_symbol(lib, "curl_multi_remove_handle", t.multi_remove_handle) &&
         bind_symbol(lib, "curl_multi_perform", t.multi_perform) && bind_symbol(lib, "curl_multi_poll", t.multi_poll) &&
         bind_symbol(lib, "curl_multi_wakeup", t.multi_wakeup) &&
         bind_symbol(lib, "curl_multi_info_read", t.multi_info_read) &&
         bind_symbol(lib, "curl_multi_cleanup", t.multi_cleanup) &&
         bind_symbol(lib, "curl_multi_strerror", t.multi_strerror) && bind_symbol(lib, "curl_mime_init", t.mime_init) &&
         bind_symbol(lib, "curl_mime_free", t.mime_free) && bind_symbol(lib, "curl_mime_addpart", t.mime_addpart) &&
         bind_symbol(lib, "curl_mime_name", t.mime_name) && bind_symbol(lib, "curl_mime_filename", t.mime_filename) &&
         bind_symbol(lib, "curl_mime_type", t.mime_type) && bind_symbol(lib, "curl_mime_data", t.mime_data) &&
         bind_symbol(lib, "curl_mime_filedata", t.mime_filedata);
}

// Every function, and a libcurl new enough for the options the requests
// rely on.
bool bind_all(void* lib, Api& t, std::string& why) {
  if (!bind_functions(lib, t)) return false;
  const curl_version_info_data* info = t.version_info(CURLVERSION_NOW);
  if (!info) {
    why = "does not say its version";
    return false;
  }
  if (auto refused = qova::net::curl_refusal(info->version_num, info->version ? info->version : "unknown")) {
    why = std::move(*refused);
    return false;
  }
  return true;
}

// Null when libcurl or one of its functions is missing, or it is too old
// (reported once).
const Api* api() { return qova::base::open_library<Api>("libcurl.so.4", "[net] libcurl", bind_all).api(); }

#if defined(QOVA_TEST_BUILD) && QOVA_TEST_BUILD
std::atomic<int> g_refused_option{0};
#endif

// Whether a test made this easy option fail (never in the app).
template <class Option>
bool refused_in_tests([[maybe_unused]] Option option) {
#if defined(QOVA_TEST_BUILD) && QOVA_TEST_BUILD
  if constexpr (std::is_same_v<Option, CURLoption>) {
    const int refused = g_refused_option.load(std::memory_order_relaxed);
    return refused != 0 && option == refused;
  }
#endif
  return false;
}

}  // namespace

#if defined(QOVA_TEST_BUILD) && QOVA_TEST_BUILD
void qova::net::testing::refuse_curl_option(int option) { g_refused_option.store(option); }
#endif

namespace {}  // namespace

// The variadic calls take one value after the option: a long, a curl_off_t,
// a pointer or a function pointer, each one machine word passed the same
// way, so it is handed on as one.
#define QOVA_CURL_ONE_VALUE(ret, name, member, handle_type, option_type, failed) \
  ret name(handle_type handle, option_type option, ...) {                        \
    auto* a = api();                                                             \
    if (!a || refused_in_tests(option)) return failed;                           \
    va_list ap;                                                                  \
    va_start(ap, option);                                                        \
    void* value = va_arg(ap, void*);                                             \
    va_end(ap);                                                                  \
    return a->member(handle, option, value);                                     \
  }

extern "C" {

QOVA_CURL_ONE_VALUE(CURLcode, curl_easy_setopt, easy_setopt, CURL*, CURLoption, CURLE_FAILED_INIT)
QOVA_CURL_ONE_VALUE(CURLcode, curl_easy_getinfo, easy_getinfo, CURL*, CURLINFO, CURLE_FAILED_INIT)
QOVA_CURL_ONE_VALUE(CURLSHcode, curl_share_setopt, share_setopt, CURLSH*, CURLSHoption, CURLSHE_NOT_BUILT_IN)
QOVA_CURL_ONE_VALUE(CURLMcode, curl_multi_setopt, multi_setopt, CURLM*, CURLMoption, CURLM_INTERNAL_ERROR)

CURLsslset curl_global_sslset(curl_sslbackend id, const char* name, const curl_ssl_backend*** avail) {
  auto* a = api();
  return a ? a->global_sslset(id, name, avail) : CURLSSLSET_NO_BACKENDS;
}

CURLcode curl_global_init(long flags) {
  auto* a = api();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data* curl_version_info(CURLversion v) {
  if (auto* a = api()) return a->version_info(v);
  static curl_version_info_data none{};
  none.version = "none";
  return &none;
}

CURL* curl_easy_init() {
  auto* a = api();
  return a ? a->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* e) {
  if (auto* a = api()) a->easy_cleanup(e);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* a = api();
  return a ? a->easy_strerror(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  auto* a = api();
  return a ? a->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (!list) return;
  if (auto* a = api()) a->slist_free_all(list);
}

CURLSH* curl_share_init() {
  auto* a = api();
  return a ? a->share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto* a = api();
  return a ? a->share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init() {
  auto* a = api();
  return a ? a->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* e) {
  auto* a = api();
  return a ? a->multi_add_handle(multi, e) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* e) {
  auto* a = api();
  return a ? a->multi_remove_handle(multi, e) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* a = api();
  return a ? a->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* numfds) {
  auto* a = api();
  return a ? a->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto* a = api();
  return a ? a->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto* a = api();
  return a ? a->multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto* a = api();
  return a ? a->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto* a = api();
  return a ? a->multi_strerror(code) : "libcurl is not available";
}

curl_mime* curl_mime_init(CURL* e) {
  auto* a = api();
  return a ? a->mime_init(e) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
  if (!mime) return;
  if (auto* a = api()) a->mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  auto* a = api();
  return a ? a->mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  auto* a = api();
  return a ? a->mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  auto* a = api();
  return a ? a->mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  auto* a = api();
  return a ? a->mime_type(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  auto* a = api();
  return a ? a->mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* path) {
  auto* a = api();
  return a ? a->mime_filedata(part, path) : CURLE_FAILED_INIT;
}

}  // extern "C"

#undef QOVA_CURL_ONE_VALUE

#pragma GCC visibility pop
