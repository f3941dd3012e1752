// tamro: encrypts or decrypts one file with a one-time pad made from the
// user's passphrase, keyfiles and key-indirection data.
#include "fwk/fwk_startup.h"
#include "tamro/tamro_driver.h"

int main(int argc, char** argv) {
    end_runs_on_terminate();
    // An exception that escapes the driver ends the run as any failure does.
    return run_main_guarded([&] { return tamro_main_routine(argc, argv); },
                            [](const char* text) { fwk_errorf(nullptr, "%s [main]", text); });
}
