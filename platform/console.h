// Console streams of the platform layer: text to standard output, one
// character from standard input, and the framework's formatted wide print.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace platform {

// Writes n bytes of text to standard output, as a console program of the
// platform prints it (text mode: on Windows "\n" reaches the console as "\r\n").
void ConsoleWrite(const char* text, size_t n);
// Pushes everything written so far to the console.
void ConsoleFlush();
// Reads one character from standard input; -1 at end of input or on error.
int ConsoleReadChar();

}  // namespace platform

// Formats like the framework's wide print: %s takes a wide string (null prints
// "(null)"), %d a signed 32-bit integer, %u an unsigned one, %% a percent
// sign; any other conversion is copied as it stands. The result is UTF-8
// (ASCII for every text this system prints).
std::string FormatWide(const wchar_t* format, va_list args);
std::string FormatWideText(const wchar_t* format, ...);

// FormatWide, written to standard output through platform::ConsoleWrite.
void ConsolePrint(const wchar_t* format, ...);
