// Console streams and the formatted wide print. The streams are the C
// library's standard ones on every system: on Windows the C run-time keeps
// them in their default text mode, so "\n" reaches the console as "\r\n" as
// in every Windows console program; nothing here differs by system.
#include "platform/console.h"

#include <cstdint>
#include <cstdio>

#include "platform/file.h"

namespace platform {

void ConsoleWrite(const char* text, size_t n) { std::fwrite(text, 1, n, stdout); }

void ConsoleFlush() { std::fflush(stdout); }

int ConsoleReadChar() {
  int c = std::getchar();
  return c == EOF ? -1 : c;
}

}  // namespace platform

std::string FormatWide(const wchar_t* format, va_list args) {
  std::string out;
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      // A whole run of text at once, so that a surrogate pair stays together.
      const wchar_t* run = p;
      while (p[1] != L'\0' && p[1] != L'%') ++p;
      out += WideToUtf8(std::wstring(run, p + 1));
      continue;
    }
    ++p;
    switch (*p) {
      case L's': {
        const wchar_t* s = va_arg(args, const wchar_t*);
        out += s != nullptr ? WideToUtf8(s) : std::string("(null)");
        break;
      }
      case L'd':
        out += std::to_string(static_cast<int32_t>(va_arg(args, int)));
        break;
      case L'u':
        out += std::to_string(static_cast<uint32_t>(va_arg(args, unsigned)));
        break;
      case L'%':
        out += '%';
        break;
      case L'\0':
        return out;
      default:
        out += '%';
        out += WideToUtf8(std::wstring(1, *p));
        break;
    }
  }
  return out;
}

std::string FormatWideText(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatWide(format, args);
  va_end(args);
  return text;
}

void ConsolePrint(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatWide(format, args);
  va_end(args);
  platform::ConsoleWrite(text.data(), text.size());
}
