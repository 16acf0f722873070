/*
 * Writes a byte vector over a file in place, truncating it first.
 */
#include "io/file_bytes.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tool {

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so a failure there reaches the test below.
  out.close();
  if (!out) {
    *error = path.u8string() + ": can't be written" + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }
  return true;
}

}  // namespace tool
