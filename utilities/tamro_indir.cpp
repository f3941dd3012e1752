// tamro_indir: creates or finds a key-indirection master data set and, unless
// GenerateDerivedDS is off, a derived data set from it, and prints both names.
#include "fwk/fwk_startup.h"
#include "utilities/utl_indir.h"

void show_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, tamro_indir_utility.title);
}

int main(int argc, char** argv) {
    end_runs_on_terminate();
    return run_ki_utility(tamro_indir_utility, show_banner, argc, argv);
}
