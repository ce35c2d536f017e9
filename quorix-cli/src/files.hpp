#pragma once

// Reading input files, standard input and files of the store, always with a
// bound on how much is read.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output.hpp"

namespace quorix::cli {

// The most a certificate, revocation or other document may hold: the
// admission limit.
std::size_t document_limit();

// The whole content of a file named on the command line, or of standard
// input for "-": pipes and devices are read to their end, but never more
// than `limit` bytes (a larger input is refused without being read whole).
// A failure names the file.
Outcome<std::string> read_input(const std::string& path, std::size_t limit = document_limit());

// A size for people: "20 MiB", "4 KiB", "100 bytes".
std::string size_text(std::size_t bytes);

// Whether a name exists in a directory at all (not following a symbolic
// link); any doubt answers true.
bool name_present(const std::filesystem::path& path);

// Writes bytes to the named file (created with mode 0644, or replaced), or
// to standard output when no file or "-" is given. A failure names the file.
Outcome<void> write_output(const std::optional<std::string>& path, std::string_view bytes);

}  // namespace quorix::cli
