// Fuzz target of the reader of a master data set's base properties file: the
// input is the master's "BP_<name>.txt", from which a derived data set is made
// with the master password (its auth block, then every record in order).
#include "fuzz_ki_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamro_fuzz;
    const ki_world& w = the_ki_world();
    ki_lay_out(w, "BP_" + w.master_name + ".txt", true, data, size);
    // No derived set yet, so that one is made from the input.
    ki_reset_dir(w.base_dir, {});
    auto ctx = fresh_context(true);
    ki_seed_slots(ctx.get(), "fuzz");
    const std::string master = ki_master_password;
    const std::string other = "Other#Data33";
    char derived[16] = {};
    {
        ki_typed_input typed(ctx.get(), other + "\n" + other + "\n" + other + "\n" + other + "\n");
        create_ki_derived_data_set(ctx.get(), w.master_dir.c_str(), w.master_name.c_str(),
                                   reinterpret_cast<const u8*>(master.data()),
                                   static_cast<u32>(master.size()), w.base_dir.c_str(), derived, 1,
                                   2, 3);
    }
    finish(ctx);
    return 0;
}
