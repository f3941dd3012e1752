// tamro_sdgen: writes the self-destruct file of a key-indirection derived data
// set again from its recovery file, so that the next run of tamro can use the
// set once more.
#include "fwk/fwk_startup.h"
#include "utilities/utl_indir.h"

void show_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, tamro_sdgen_utility.title);
}

int main(int argc, char** argv) {
    end_runs_on_terminate();
    return run_ki_utility(tamro_sdgen_utility, show_banner, argc, argv);
}
