// The fork handlers through pthread_atfork, which glibc drops when the shared object that
// registered them is unloaded. OpenSSL registers its clean-up with atexit() at its first
// initialisation unless told not to. Must work on any POSIX system with OpenSSL 1.1 or later.
#include "platform/Fork.h"

#include <openssl/crypto.h>
#include <pthread.h>

namespace platform {

bool AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    return ::pthread_atfork(prepare, parent, child) == 0;
}

void SkipCipherCleanupAtExit() noexcept { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace platform
