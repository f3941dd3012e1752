#include "crypt/crypt_context.h"

#include "fwk/fwk_secure.h"

crypt_context::~crypt_context() {
    // Generator states are key material.
    secure_wipe(rnd_gen.data(), sizeof rnd_gen);
}

crypt_context* get_crypt(global_context* ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    return static_cast<crypt_context*>(ctx->slots[crypt_slot].get());
}
