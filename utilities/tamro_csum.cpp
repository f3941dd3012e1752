// tamro_csum: computes the checksums of a file into a checksums properties
// file, or verifies a file against one.
#include "fwk/fwk_startup.h"
#include "utilities/utl_csum.h"

void show_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, tamro_csum_utility.title);
}

namespace {

int tamro_csum_main(utility_run& run, int argc, char** argv) {
    if (utility_start(&run, tamro_csum_utility, show_banner, argc, argv) == 0) {
        return 1;
    }
    build_tamro_csum_table(&run);
    u8 usage_shown = 0;
    if (utility_command_line(&run, &usage_shown) == 0) {
        return 1;
    }
    if (usage_shown != 0) {
        return utility_usage_exit(run);
    }
    if (tamro_csum_check_settings(run) == 0) {
        return 1;
    }
    if (utility_open_log(run) == 0) {
        return 1;
    }
    utility_show_start(run);
    const csum_outcome outcome = tamro_csum_work(run);
    if (outcome != csum_outcome::done) {
        // A mismatch ends the run as a failure does: at once, without teardown.
        return csum_exit_code(run, outcome);
    }
    return utility_teardown(&run);
}

} // namespace

int main(int argc, char** argv) {
    end_runs_on_terminate();
    utility_run run;
    return utility_main_guarded(run, tamro_csum_utility,
                                [&] { return tamro_csum_main(run, argc, argv); });
}
