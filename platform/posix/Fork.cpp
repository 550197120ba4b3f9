// OpenSSL registers its clean-up with atexit() at its first initialisation unless told not to.
#include "platform/Fork.h"

#include <openssl/crypto.h>

namespace platform {

void SkipCipherCleanupAtExit() noexcept { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace platform
