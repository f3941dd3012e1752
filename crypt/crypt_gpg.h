// The GnuPG driver: the GnuPG program and home settings with the version
// check that every start of the main program runs, and the operations on the
// public key kept beside the configuration: making sure it is imported,
// verifying a detached signature with it, and exporting it. Every command is
// an argument vector started without a shell.
#pragma once

#include "fwk/fwk_args.h"

#include <string>

inline constexpr const char* gpg_default_program = "gpg";
// The key files in the registration directory.
inline constexpr const char* gpg_public_key_file = "PublicKey.txt";
inline constexpr const char* gpg_public_key_trust_file = "PublicKeyTrust.txt";

// Expands a leading "<CFG>", runs the version check and stores the program.
u8 set_gpg_prog(global_context* ctx, const char* path, u8 show_output);
u8 set_gpg_prog_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_gpg_prog(global_context* ctx, std::string* out);

// Expands a leading "<CFG>", checks the directory and stores it; an empty
// value clears the setting.
u8 set_gpg_home(global_context* ctx, const char* dir);
u8 set_gpg_home_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_gpg_home(global_context* ctx, std::string* out);

// Runs "<program> --version"; the program must exit with 0.
u8 verify_gpg(global_context* ctx, const char* program, u8 show_output);

// In the three key operations `fingerprint` is the key's full fingerprint: 40
// or 64 hexadecimal digits, in either letter case. A shorter key ID is refused,
// since any key whose fingerprint ends in its digits would answer to it.

// Makes sure the key with `fingerprint` is known to GnuPG, importing it and its
// owner trust from the registration directory of `registration_module` when it
// is not. An empty `home` means GnuPG's own default home.
u8 setup_signature_verification(global_context* ctx, const char* program, const char* home,
                                const char* fingerprint, const char* registration_module,
                                u8 show_output);

// Verifies the detached signature `signature_file` of `signed_file`; the
// signature must come from the key with `fingerprint`.
u8 verify_signature(global_context* ctx, const char* program, const char* home,
                    const char* fingerprint, const char* registration_module,
                    const char* signature_file, const char* signed_file, u8 do_setup,
                    u8 show_output);

// Writes the key with `fingerprint` in armored form into `output_file`.
u8 export_public_key(global_context* ctx, const char* program, const char* home,
                     const char* fingerprint, const char* registration_module,
                     const char* output_file, u8 do_setup, u8 show_output);

// The configuration directory joined with the module name.
u8 get_registration_directory(global_context* ctx, const char* registration_module,
                              std::string* out);
