/*
 * Moves whole files between disk and memory for the tools. Both functions report a failed open,
 * read or write by returning false with a message in *error that starts with the path, and leave
 * *error alone on success. Writing goes through a standard stream, reading through CFile, whose
 * exceptions become such a message.
 */
#include "tools/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>

#include "platform/file.h"

namespace tool {

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
  // Cleared so that an older error is not given as the reason.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, because buffered bytes may fail only when flushed.
  out.close();
  if (!out) {
    *error = path.u8string() + ": can't be written" + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }
  return true;
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>* bytes, std::string* error) {
  const std::wstring name = Utf8ToWide(path.u8string());
  CFile file;
  CFileException failure;
  if (!file.Open(name.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &failure)) {
    *error = path.u8string() + ": can't be opened: " + failure.Reason();
    return false;
  }
  try {
    const uint64_t length = file.GetLength();
    if (length > SIZE_MAX / 2) throw CFileException(name, "too large to read into memory");
    bytes->resize(static_cast<size_t>(length));
    for (size_t done = 0; done < bytes->size();) {
      // At most 1 GiB a call keeps the count within 32 bits: 2.5 GiB is read as 1, 1 and 0.5.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes->size() - done, size_t(1) << 30));
      if (file.Read(bytes->data() + done, n) != n) throw CFileException(name, "it became shorter while read");
      done += n;
    }
  } catch (const CFileException& e) {
    *error = path.u8string() + ": can't be read: " + e.Reason();
    return false;
  } catch (const std::exception& e) {
    *error = path.u8string() + ": can't be read: " + e.what();
    return false;
  }
  return true;
}

}  // namespace tool
