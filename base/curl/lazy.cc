// libcurl's functions that base/http calls, as stand-ins that load libcurl on their first call.
//
// A program links this package instead of libcurl when most of its runs never send a request:
// libcurl brings its TLS, Kerberos and PKCS#11 libraries, whose relocated data costs every process
// private memory at start-up even when it never touches the network. The program sets the target
// property DOVREL_CURL_ON_DEMAND (base/http picks this package then). Each stand-in forwards to
// libcurl's own function, resolved once; when libcurl cannot be loaded, the handles cannot be made
// and every request fails with the loader's reason.
#define CURL_DISABLE_TYPECHECK  // plain prototypes, defined here
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

// The soname that every libcurl 7 and 8 carries.
constexpr const char* kLibrary = "libcurl.so.4";

struct api {
  std::string error;  // why libcurl is not there
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*) = nullptr;
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(struct curl_slist*) = nullptr;
};

template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = std::string(kLibrary) + ": no " + name;
  return fn != nullptr;
}

api loadAPI() {
  api a;
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    a.error = why != nullptr ? why : std::string("cannot load ") + kLibrary;
    return a;
  }
  bool ok = resolve(lib, "curl_global_init", a.global_init, a.error) &&
            resolve(lib, "curl_easy_init", a.easy_init, a.error) &&
            resolve(lib, "curl_easy_cleanup", a.easy_cleanup, a.error) &&
            resolve(lib, "curl_easy_reset", a.easy_reset, a.error) &&
            resolve(lib, "curl_easy_setopt", a.easy_setopt, a.error) &&
            resolve(lib, "curl_easy_getinfo", a.easy_getinfo, a.error) &&
            resolve(lib, "curl_easy_strerror", a.easy_strerror, a.error) &&
            resolve(lib, "curl_multi_init", a.multi_init, a.error) &&
            resolve(lib, "curl_multi_cleanup", a.multi_cleanup, a.error) &&
            resolve(lib, "curl_multi_setopt", a.multi_setopt, a.error) &&
            resolve(lib, "curl_multi_add_handle", a.multi_add_handle, a.error) &&
            resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, a.error) &&
            resolve(lib, "curl_multi_info_read", a.multi_info_read, a.error) &&
            resolve(lib, "curl_multi_perform", a.multi_perform, a.error) &&
            resolve(lib, "curl_multi_poll", a.multi_poll, a.error) &&
            resolve(lib, "curl_multi_wakeup", a.multi_wakeup, a.error) &&
            resolve(lib, "curl_multi_socket_action", a.multi_socket_action, a.error) &&
            resolve(lib, "curl_slist_append", a.slist_append, a.error) &&
            resolve(lib, "curl_slist_free_all", a.slist_free_all, a.error);
  if (!ok) {
    std::string error = a.error;
    a = api{};  // all or nothing: no stand-in calls into a half-resolved library
    a.error = error;
  }
  return a;
}

// Loads libcurl on the first call, from whichever thread makes it.
const api& curl() {
  static const api a = loadAPI();
  return a;
}

// Forwards one option: its type follows from its number, as in libcurl's own setopt.
template <typename Code, typename Handle, typename Option>
Code forwardOption(Code (*fn)(Handle*, Option, ...), Handle* handle, Option option, va_list ap) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(ap, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(ap, curl_off_t));
  return fn(handle, option, va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().global_init != nullptr ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return curl().easy_init != nullptr ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (h != nullptr) curl().easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (h != nullptr) curl().easy_reset(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (curl().easy_setopt == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = forwardOption(curl().easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (curl().easy_getinfo == nullptr) return CURLE_FAILED_INIT;
  // Every query takes one pointer to where the answer goes.
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return curl().easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().easy_strerror != nullptr ? curl().easy_strerror(code) : curl().error.c_str();
}

CURLM* curl_multi_init() { return curl().multi_init != nullptr ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) {
  return m != nullptr ? curl().multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (curl().multi_setopt == nullptr) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = forwardOption(curl().multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return curl().multi_add_handle != nullptr ? curl().multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl().multi_remove_handle != nullptr ? curl().multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  if (curl().multi_info_read != nullptr) return curl().multi_info_read(m, left);
  *left = 0;
  return nullptr;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curl().multi_perform != nullptr ? curl().multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return curl().multi_poll != nullptr ? curl().multi_poll(m, extra, n, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  return curl().multi_wakeup != nullptr ? curl().multi_wakeup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int mask, int* running) {
  return curl().multi_socket_action != nullptr ? curl().multi_socket_action(m, s, mask, running) : CURLM_BAD_HANDLE;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return curl().slist_append != nullptr ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list != nullptr) curl().slist_free_all(list);
}

}  // extern "C"
