// linkpatch-tool: makes, inspects and applies patches for linkpatch.
#include <cstdio>
#include <cwchar>
#include <exception>

#include "platform/file.h"
#include "platform/module.h"
#include "tools/tool.h"

namespace tool {

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

std::filesystem::path PathOf(const std::wstring& text) { return std::filesystem::path(text); }

uint32_t ParseU32(const std::wstring& text, const char* what) {
  if (text.empty() || text.size() > 10) throw UsageError(std::string("bad ") + what + ": '" + Narrow(text) + "'");
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') throw UsageError(std::string("bad ") + what + ": '" + Narrow(text) + "'");
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value > UINT32_MAX) throw UsageError(std::string(what) + " does not fit in 32 bits: '" + Narrow(text) + "'");
  return static_cast<uint32_t>(value);
}

void ParseCounts(const std::wstring& text, uint32_t counts[5]) {
  size_t start = 0;
  for (int k = 0; k < 5; ++k) {
    size_t comma = text.find(L',', start);
    if ((k < 4) != (comma != std::wstring::npos))
      throw UsageError("record counts must be five comma-separated numbers: '" + Narrow(text) + "'");
    counts[k] = ParseU32(text.substr(start, comma - start), "record count");
    start = comma + 1;
  }
}

uint32_t ParseLayout(const std::wstring& text) {
  if (text == L"first") return 2;
  if (text == L"second") return 1;
  return ParseU32(text, "layout variant");
}

std::filesystem::path BesideTool(const std::string& baseName) {
  std::wstring self;
  if (!platform::GetModuleFileNameW(platform::GetModuleHandleW(nullptr), &self))
    throw UsageError("can't find this tool's own executable");
  std::filesystem::path path(self);
  return path.parent_path() / (baseName + path.extension().string());
}

}  // namespace tool

namespace {

const char kUsage[] =
    "usage: linkpatch-tool COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  build    make a patch executable from a patcher stub and data files\n"
    "  sample   make a sample game installation (and data for a sample patch)\n"
    "\n"
    "Run 'linkpatch-tool COMMAND --help' for a command's options.\n";

}  // namespace

int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::wstring command = argv[1];
  tool::Args args(argv + 2, argv + argc);
  try {
    if (command == L"--help" || command == L"-h" || command == L"help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == L"build") return tool::BuildCommand(args);
    if (command == L"sample") return tool::SampleCommand(args);
    throw tool::UsageError("unknown command '" + tool::Narrow(command) + "' (see --help)");
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "linkpatch-tool: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "linkpatch-tool: %s\n", e.what());
    return 2;
  }
}
