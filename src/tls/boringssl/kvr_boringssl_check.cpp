// The OpenSSL 3 headers under /usr/include export the same names as
// BoringSSL; refuse to build against anything else.
#include <openssl/base.h>

#ifndef OPENSSL_IS_BORINGSSL
#error "kavri's TLS backend needs BoringSSL headers (found another TLS library first)"
#endif
