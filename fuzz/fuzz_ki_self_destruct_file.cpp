// Fuzz target of the key-indirection runtime's reader of the self-destruct
// file: the input is "SD.txt", read (and consumed) by one key-indirection run
// with the data password.
#include "fuzz_ki_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamro_fuzz;
    const ki_world& w = the_ki_world();
    ki_lay_out(w, ki_sd_file_name, false, data, size);
    ki_run_runtime(w);
    return 0;
}
