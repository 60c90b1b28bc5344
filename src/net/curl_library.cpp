// libcurl, loaded on first use. The program links these entry points in place of the library, so
// that starting it loads none of libcurl's dozen libraries (LDAP, SSH, RTMP, GnuTLS, ...) before
// its first page, which needs none of them. Each entry point looks up its counterpart in the
// library once; without the library, each fails as libcurl does when it cannot start (a failure
// code, a null handle). Callers include <curl/curl.h> and call libcurl as usual.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// The library's run-time name (its ABI has kept this name since 2006).
constexpr const char* kLibrary = "libcurl.so.4";

// The handle is a function-local static, so dlopen runs once even with several threads calling at
// once, and a failed dlopen stores null, which every later call returns without trying again.
// RTLD_NOW makes dlopen itself fail when one of libcurl's own dependencies cannot be resolved,
// instead of a later call failing partway through.
void* library() {
  static void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// Yields null when the library could not be opened or does not export `name`, for example an entry
// point that an older libcurl lacks. The wrappers treat null as the library being unavailable.
// dlsym's object pointer is cast to the function type F, which POSIX permits.
template <class F>
F resolve(const char* name) {
  void* handle = library();
  return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

// The text that the strerror wrappers and curl_version give back without the library, so a caller
// that prints the result still gets a non-null string. curl_version's signature needs a char*,
// hence the const_cast there, but the text is a literal and must not be written through.
constexpr const char* kUnavailable = "libcurl is not available";

}  // namespace

// Hidden: the program exports its symbols (GLib's modules ask for it), and libcurl's calls of its
// own entry points must stay libcurl's.
#define LH_HIDDEN __attribute__((visibility("hidden")))

// Defines a C-linkage function with libcurl's exact name and parameter list. `real` is a
// function-local static, so each entry point resolves only its own symbol, once, on its first
// call. For example, LH_CURL(CURL*, curl_easy_init, (void), (), nullptr) becomes a curl_easy_init
// that looks up "curl_easy_init", returns nullptr when it is absent and otherwise returns real().
// `params` and `args` must be parenthesized lists, and #name supplies the symbol text.
#define LH_CURL(ret, name, params, args, fail)              \
  extern "C" LH_HIDDEN ret name params {                    \
    static const auto real = resolve<ret(*) params>(#name); \
    if (!real) return fail;                                 \
    return real args;                                       \
  }
// For functions that return nothing: without the library the call does nothing. Frees such as
// curl_free and curl_slist_free_all then become no-ops, which fits because nothing they could be
// given was allocated by libcurl.
#define LH_CURL_VOID(name, params, args)                     \
  extern "C" LH_HIDDEN void name params {                    \
    static const auto real = resolve<void(*) params>(#name); \
    if (real) real args;                                     \
  }

// ---- curl.h ----
LH_CURL(int, curl_strequal, (const char* a, const char* b), (a, b), 0)
LH_CURL(int, curl_strnequal, (const char* a, const char* b, size_t n), (a, b, n), 0)
LH_CURL(curl_mime*, curl_mime_init, (CURL * easy), (easy), nullptr)
LH_CURL_VOID(curl_mime_free, (curl_mime * mime), (mime))
LH_CURL(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime), nullptr)
LH_CURL(CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name),
        CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_filename, (curl_mimepart * part, const char* name), (part, name),
        CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_type, (curl_mimepart * part, const char* type), (part, type),
        CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_encoder, (curl_mimepart * part, const char* encoding), (part, encoding),
        CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t size),
        (part, data, size), CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_filedata, (curl_mimepart * part, const char* file), (part, file),
        CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_data_cb,
        (curl_mimepart * part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
         curl_free_callback free, void* arg),
        (part, size, read, seek, free, arg), CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_subparts, (curl_mimepart * part, curl_mime* subparts), (part, subparts),
        CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_mime_headers, (curl_mimepart * part, curl_slist* headers, int take),
        (part, headers, take), CURLE_FAILED_INIT)
LH_CURL(char*, curl_getenv, (const char* variable), (variable), nullptr)
LH_CURL(char*, curl_version, (void), (), const_cast<char*>(kUnavailable))
LH_CURL(char*, curl_easy_escape, (CURL * handle, const char* text, int length),
        (handle, text, length), nullptr)
LH_CURL(char*, curl_easy_unescape, (CURL * handle, const char* text, int length, int* out),
        (handle, text, length, out), nullptr)
LH_CURL_VOID(curl_free, (void* p), (p))
LH_CURL(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_global_init_mem,
        (long flags, curl_malloc_callback m, curl_free_callback f, curl_realloc_callback r,
         curl_strdup_callback s, curl_calloc_callback c),
        (flags, m, f, r, s, c), CURLE_FAILED_INIT)
LH_CURL_VOID(curl_global_cleanup, (void), ())
LH_CURL(CURLsslset, curl_global_sslset,
        (curl_sslbackend id, const char* name, const curl_ssl_backend*** avail), (id, name, avail),
        CURLSSLSET_NO_BACKENDS)
LH_CURL(curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data),
        nullptr)
LH_CURL_VOID(curl_slist_free_all, (curl_slist * list), (list))
LH_CURL(time_t, curl_getdate, (const char* p, const time_t* unused), (p, unused), -1)
LH_CURL(CURLSH*, curl_share_init, (void), (), nullptr)
LH_CURL(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share), CURLSHE_NOT_BUILT_IN)
LH_CURL(curl_version_info_data*, curl_version_info, (CURLversion v), (v), nullptr)
LH_CURL(const char*, curl_easy_strerror, (CURLcode code), (code), kUnavailable)
LH_CURL(const char*, curl_share_strerror, (CURLSHcode code), (code), kUnavailable)
LH_CURL(CURLcode, curl_easy_pause, (CURL * handle, int bitmask), (handle, bitmask),
        CURLE_FAILED_INIT)

// ---- easy.h ----
LH_CURL(CURL*, curl_easy_init, (void), (), nullptr)
LH_CURL(CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
LH_CURL_VOID(curl_easy_cleanup, (CURL * curl), (curl))
LH_CURL(CURL*, curl_easy_duphandle, (CURL * curl), (curl), nullptr)
LH_CURL_VOID(curl_easy_reset, (CURL * curl), (curl))
LH_CURL(CURLcode, curl_easy_recv, (CURL * curl, void* buffer, size_t length, size_t* n),
        (curl, buffer, length, n), CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_easy_send, (CURL * curl, const void* buffer, size_t length, size_t* n),
        (curl, buffer, length, n), CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_easy_upkeep, (CURL * curl), (curl), CURLE_FAILED_INIT)

// ---- multi.h ----
LH_CURL(CURLM*, curl_multi_init, (void), (), nullptr)
LH_CURL(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy),
        CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy),
        CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_fdset,
        (CURLM * multi, fd_set* read, fd_set* write, fd_set* exc, int* max_fd),
        (multi, read, write, exc, max_fd), CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_wait,
        (CURLM * multi, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret),
        (multi, extra, n, timeout_ms, ret), CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_poll,
        (CURLM * multi, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret),
        (multi, extra, n, timeout_ms, ret), CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running),
        CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
LH_CURL(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* in_queue), (multi, in_queue), nullptr)
LH_CURL(const char*, curl_multi_strerror, (CURLMcode code), (code), kUnavailable)
LH_CURL(CURLMcode, curl_multi_socket_action,
        (CURLM * multi, curl_socket_t s, int events, int* running), (multi, s, events, running),
        CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_timeout, (CURLM * multi, long* ms), (multi, ms), CURLM_INTERNAL_ERROR)
LH_CURL(CURLMcode, curl_multi_assign, (CURLM * multi, curl_socket_t s, void* p), (multi, s, p),
        CURLM_INTERNAL_ERROR)
LH_CURL(char*, curl_pushheader_bynum, (curl_pushheaders * h, size_t num), (h, num), nullptr)
LH_CURL(char*, curl_pushheader_byname, (curl_pushheaders * h, const char* name), (h, name), nullptr)

// ---- urlapi.h ----
LH_CURL(CURLU*, curl_url, (void), (), nullptr)
LH_CURL_VOID(curl_url_cleanup, (CURLU * handle), (handle))
LH_CURL(CURLU*, curl_url_dup, (CURLU * in), (in), nullptr)
LH_CURL(CURLUcode, curl_url_get, (CURLU * handle, CURLUPart what, char** part, unsigned flags),
        (handle, what, part, flags), CURLUE_OUT_OF_MEMORY)
LH_CURL(CURLUcode, curl_url_set, (CURLU * handle, CURLUPart what, const char* part, unsigned flags),
        (handle, what, part, flags), CURLUE_OUT_OF_MEMORY)
LH_CURL(const char*, curl_url_strerror, (CURLUcode code), (code), kUnavailable)

// ---- options.h, header.h, websockets.h ----
LH_CURL(const curl_easyoption*, curl_easy_option_by_name, (const char* name), (name), nullptr)
LH_CURL(const curl_easyoption*, curl_easy_option_by_id, (CURLoption id), (id), nullptr)
LH_CURL(const curl_easyoption*, curl_easy_option_next, (const curl_easyoption* prev), (prev),
        nullptr)
LH_CURL(CURLHcode, curl_easy_header,
        (CURL * easy, const char* name, size_t index, unsigned int origin, int request,
         curl_header** out),
        (easy, name, index, origin, request, out), CURLHE_NOT_BUILT_IN)
LH_CURL(curl_header*, curl_easy_nextheader,
        (CURL * easy, unsigned int origin, int request, curl_header* prev),
        (easy, origin, request, prev), nullptr)
LH_CURL(CURLcode, curl_ws_recv,
        (CURL * curl, void* buffer, size_t length, size_t* received, curl_ws_frame** meta),
        (curl, buffer, length, received, meta), CURLE_FAILED_INIT)
LH_CURL(CURLcode, curl_ws_send,
        (CURL * curl, const void* buffer, size_t length, size_t* sent, curl_off_t frame_size,
         unsigned int flags),
        (curl, buffer, length, sent, frame_size, flags), CURLE_FAILED_INIT)
LH_CURL(curl_ws_frame*, curl_ws_meta, (CURL * curl), (curl), nullptr)

// ---- the functions that take one more argument of a type their option decides ----
// Options are numbered by the type of their argument (CURLOPTTYPE_*): a long, an object or text
// pointer, a function pointer, a curl_off_t, a blob pointer. The argument is read as that type
// and passed on as such, as libcurl itself reads it.

// The last named argument is libcurl's option enumeration, as libcurl declares (and itself reads
// with va_start); clang would warn that it is promoted.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

// A `...` function cannot pass its va_list on to another `...` function, so the one extra argument
// is taken out with the type the option's number implies and passed explicitly. The bases are
// tested in ascending order, so the first base the option falls below picks the type. For example,
// CURLOPT_URL lies in the object/string range, so it is read as void*. curl_multi_setopt shares
// this code because its options are numbered on the same bases.
template <class Handle, class Option, class Code>
Code forward_option(Code (*real)(Handle, Option, ...), Handle handle, Option option, va_list ap) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(ap, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return real(handle, option, va_arg(ap, void*));
  // A function pointer is read through one generic function type, since the exact callback type
  // depends on the option. libcurl reads it back with its own type.
  if (kind < CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(ap, void (*)()));
  // curl_off_t gets its own branch because it can be wider than long: reading it as long would
  // take only part of the value where long is 32 bits.
  if (kind < CURLOPTTYPE_BLOB) return real(handle, option, va_arg(ap, curl_off_t));
  // Blob options, and any option numbered at or above the blob base, are read as pointers.
  return real(handle, option, va_arg(ap, void*));
}

}  // namespace

// Without the library this returns CURLE_FAILED_INIT, and the varargs are never read.
extern "C" LH_HIDDEN CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  static const auto real = resolve<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  // va_start needs the last named parameter. va_end follows on the single path out, after the
  // forwarded call has returned.
  va_start(ap, option);
  CURLcode code = forward_option(real, curl, option, ap);
  va_end(ap);
  return code;
}

// Same scheme as curl_easy_setopt, with the multi interface's own failure code.
extern "C" LH_HIDDEN CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  static const auto real = resolve<CURLMcode (*)(CURLM*, CURLMoption, ...)>("curl_multi_setopt");
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode code = forward_option(real, multi, option, ap);
  va_end(ap);
  return code;
}

// Every piece of information is written through a pointer.
extern "C" LH_HIDDEN CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  // Every CURLINFO writes its result through a caller-supplied pointer, so one void* covers all
  // types. va_end can come before the call because `out` has already been copied out of the list.
  static const auto real = resolve<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(curl, info, out);
}

// Sharing options take an int (what to share), a function pointer or a pointer.
extern "C" LH_HIDDEN CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  // Share options are not numbered by type, so the argument's type is chosen by naming the
  // options.
  static const auto real = resolve<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>("curl_share_setopt");
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  // Each branch of the switch assigns `code` before it is returned.
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      // The argument names what to share. It is an enum value, passed through `...` as an int.
      code = real(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      // The lock and unlock callbacks are read as a generic function pointer and passed on
      // unchanged.
      code = real(share, option, va_arg(ap, void (*)()));
      break;
    default:
      // Every other option, such as CURLSHOPT_USERDATA, is read as a pointer.
      code = real(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return code;
}
