// Fuzz target of the reader of a derived data set's self-destruct recovery
// file: the input is "SR_<name>.txt", from which the self-destruct file is
// written again (its auth block, then the encrypted self-destruct data).
#include "fuzz_ki_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamro_fuzz;
    const ki_world& w = the_ki_world();
    ki_lay_out(w, "SR_" + w.derived_name + ".txt", false, data, size);
    auto ctx = fresh_context(true);
    const std::string pw = ki_data_password;
    write_sd_data_file(ctx.get(), w.base_dir.c_str(), reinterpret_cast<const u8*>(pw.data()),
                       static_cast<u32>(pw.size()), reinterpret_cast<const u8*>(pw.data()),
                       static_cast<u32>(pw.size()), 1);
    finish(ctx);
    return 0;
}
