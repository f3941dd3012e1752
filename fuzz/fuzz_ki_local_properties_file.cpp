// Fuzz target of the key-indirection runtime's reader of a derived data set's
// local properties file: the input is "LP_<name>.txt", read by one key-indirection
// run with the data password (the self-destruct file present).
#include "fuzz_ki_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamro_fuzz;
    const ki_world& w = the_ki_world();
    ki_lay_out(w, "LP_" + w.derived_name + ".txt", false, data, size);
    ki_run_runtime(w);
    return 0;
}
