// The four generator slots: seeding, clearing and drawing words, bits and bytes.
#pragma once

#include "crypt/crypt_context.h"

// Seeding.
u8 init_rnd_gen(global_context* ctx, u32 id, const u32* seed, u32 count);
u8 initialize_random_generator(global_context* ctx, u32 id, const u32* seed, u32 count);
u8 init_rnd_gen_from_array(global_context* ctx, u32 id, const u8* data, u32 len);
u8 init_rnd_gen_from_keyspace(global_context* ctx, u32 id, const u8* keyspace);

// Clearing.
u8 clr_rnd_gen(global_context* ctx, u32 id);
u8 clear_random_generator(global_context* ctx, u32 id, u8 full);
u8 clear_rnd_bits_cache(global_context* ctx, u32 id);

// Drawing.
u8 get_random_number(global_context* ctx, u32 id, u32* out);
u8 get_rnd_num(global_context* ctx, u32 id, u32* out);
u8 fill_random_array(global_context* ctx, u32 id, u32* array, u32 count);
u8 get_random_bits(global_context* ctx, u32 id, u32 nbits, u32* out);
u8 required_bits_for_value(global_context* ctx, u32 value, u32* bits, u32* top, u32* bottom);
u8 get_rndnums_for_scramble(global_context* ctx, u32 id, u32* out, u32 n);
u8 get_random_bytes(global_context* ctx, u32 id, u8* data, u32 n, u8 plain);

// Draws `count` numbers of slot `id` in the draw order of fill_random_array
// and hands them to `use` a run at a time where they lie (isaac_draw_runs):
// no copy, nothing to wipe. A slot that was never seeded warns for every
// number, as fill_random_array does. An ID above the last slot is reported
// under `routine`'s name and gives 0.
namespace random_detail {
rnd_gen_slot* slot_for_draws(global_context* ctx, u32 id, const char* routine);
u32 draw_unseeded(global_context* ctx, u32 id, rnd_gen_slot& slot);
} // namespace random_detail

template <class Use>
u8 draw_random_runs(global_context* ctx, u32 id, const char* routine, u64 count, Use&& use) {
    rnd_gen_slot* slot = random_detail::slot_for_draws(ctx, id, routine);
    if (slot == nullptr) {
        return 0;
    }
    if (slot->state != 1) {
        for (u64 i = 0; i < count; ++i) {
            const u32 w[1] = {random_detail::draw_unseeded(ctx, id, *slot)};
            use(w + 1, 1);
        }
        return 1;
    }
    isaac_draw_runs(&slot->generator, count, use);
    return 1;
}

// The rounds source of generator `id` that work drawing nothing may advance
// between its steps (isaac_ahead), or null.
isaac_ahead* generator_ahead(global_context* ctx, u32 id);
