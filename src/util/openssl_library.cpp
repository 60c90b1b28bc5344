// OpenSSL, loaded on first use: the program links these entry points in place of libcrypto and
// libssl, so that starting it loads neither before its first page, which needs neither. Each one
// looks up its counterpart once; without the libraries each fails as OpenSSL reports a failure
// (0, a null pointer). Only what the program calls is here: a new call needs its line below.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

// The libraries' run-time names for the OpenSSL 3 ABI.
void* crypto_library() {
  static void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

void* ssl_library() {
  static void* handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F resolve(void* (*library)(), const char* name) {
  void* handle = library();
  return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

}  // namespace

// Hidden: the program exports its symbols (GLib's modules ask for it), and OpenSSL's calls of its
// own entry points must stay OpenSSL's.
#define LH_HIDDEN __attribute__((visibility("hidden")))

#define LH_OPENSSL(library, ret, name, params, args, fail)           \
  extern "C" LH_HIDDEN ret name params {                             \
    static const auto real = resolve<ret(*) params>(library, #name); \
    if (!real) return fail;                                          \
    return real args;                                                \
  }
#define LH_OPENSSL_VOID(library, name, params, args)                  \
  extern "C" LH_HIDDEN void name params {                             \
    static const auto real = resolve<void(*) params>(library, #name); \
    if (real) real args;                                              \
  }

// ---- libcrypto ----
LH_OPENSSL(crypto_library, const EVP_MD*, EVP_sha256, (void), (), nullptr)
LH_OPENSSL(crypto_library, int, EVP_Digest,
           (const void* data, size_t count, unsigned char* md, unsigned int* size,
            const EVP_MD* type, ENGINE* impl),
           (data, count, md, size, type, impl), 0)
LH_OPENSSL(crypto_library, unsigned char*, HMAC,
           (const EVP_MD* md, const void* key, int key_len, const unsigned char* data,
            size_t data_len, unsigned char* out, unsigned int* out_len),
           (md, key, key_len, data, data_len, out, out_len), nullptr)
LH_OPENSSL(crypto_library, int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)
LH_OPENSSL(crypto_library, X509_STORE*, X509_STORE_new, (void), (), nullptr)
LH_OPENSSL_VOID(crypto_library, X509_STORE_free, (X509_STORE * store), (store))
LH_OPENSSL(crypto_library, int, X509_STORE_load_file, (X509_STORE * store, const char* file),
           (store, file), 0)
LH_OPENSSL(crypto_library, int, X509_STORE_load_path, (X509_STORE * store, const char* path),
           (store, path), 0)
LH_OPENSSL(crypto_library, int, X509_STORE_set_default_paths, (X509_STORE * store), (store), 0)
LH_OPENSSL(crypto_library, int, X509_STORE_add_cert, (X509_STORE * store, X509* cert),
           (store, cert), 0)
LH_OPENSSL_VOID(crypto_library, X509_free, (X509 * cert), (cert))
LH_OPENSSL(crypto_library, STACK_OF(X509_OBJECT) *, X509_STORE_get0_objects,
           (const X509_STORE* store), (store), nullptr)
LH_OPENSSL(crypto_library, X509*, X509_OBJECT_get0_X509, (const X509_OBJECT* object), (object),
           nullptr)
LH_OPENSSL(crypto_library, int, X509_check_purpose, (X509 * cert, int id, int ca), (cert, id, ca),
           -1)
LH_OPENSSL(crypto_library, int, OPENSSL_sk_num, (const OPENSSL_STACK* stack), (stack), -1)
LH_OPENSSL(crypto_library, void*, OPENSSL_sk_value, (const OPENSSL_STACK* stack, int i), (stack, i),
           nullptr)
LH_OPENSSL(crypto_library, X509*, PEM_read_bio_X509,
           (BIO * bio, X509** out, pem_password_cb* cb, void* u), (bio, out, cb, u), nullptr)
LH_OPENSSL(crypto_library, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len), nullptr)
LH_OPENSSL(crypto_library, int, BIO_free, (BIO * bio), (bio), 0)

// ---- libssl ----
LH_OPENSSL_VOID(ssl_library, SSL_CTX_set1_cert_store, (SSL_CTX * ctx, X509_STORE* store),
                (ctx, store))
