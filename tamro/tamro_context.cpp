#include "tamro/tamro_context.h"

tamro_context* get_tamro(global_context* ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    return static_cast<tamro_context*>(ctx->slots[tamro_slot].get());
}
