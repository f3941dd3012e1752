// Private working directories: made with mode 0700 under a given parent and
// removed with everything in them.
#pragma once

#include <string>

// Makes a new directory "<parent>/<prefix>XXXXXX" with mode 0700; returns 0 or
// the error number.
int make_private_dir(const std::string& parent, const char* prefix, std::string& out);

// Removes a directory and everything in it without following symbolic links;
// returns 0 or the error number of the first failure.
int remove_tree(const std::string& path);
