// tamro: encrypts or decrypts one file with a one-time pad made from the
// user's passphrase, keyfiles and key-indirection data.
#include "tamro/tamro_driver.h"

int main(int argc, char** argv) {
    return tamro_main_routine(argc, argv);
}
